#include "launcher/install/installedfiles.h"

#include "launcher/base/containedpath.h"
#include "launcher/base/digest.h"
#include "launcher/base/fileplacement.h"
#include "launcher/base/workergate.h"
#include "launcher/install/installindex.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kHashChunk = 1048576; // installed files are hashed 1 MiB at a time

using Test = std::function<bool(int, const std::atomic<bool>*)>;
using Enough = std::function<bool(int, bool)>;

// What the workers share with the thread that waits for them; it outlives whichever goes first.
struct Shared
{
    std::atomic<bool> cancelled = false;
    WorkerGate gate;
};

// Collects the answers on the waiting thread. It belongs to the caller's context object: when
// that goes first, the answers still on their way are dropped and the work left undone is skipped.
class Collector : public QObject
{
public:
    Collector(int count, Enough enough, InstalledFiles::Answers done, QObject* context)
        : QObject(context)
        , shared(std::make_shared<Shared>())
        , m_answers(count, false)
        , m_pending(count)
        , m_enough(std::move(enough))
        , m_done(std::move(done))
    { }
    ~Collector() override { stop(); }

    void answer(int i, bool installed)
    {
        if (m_finished)
            return;
        m_answers[i] = installed;
        --m_pending;
        if (m_enough(i, installed) || m_pending == 0)
            finish();
    }
    void finish()
    {
        m_finished = true;
        stop();
        const InstalledFiles::Answers done = std::move(m_done);
        const QVector<bool> answers = m_answers;
        deleteLater();
        if (done)
            done(answers);
    }

    const std::shared_ptr<Shared> shared;

private:
    // Results that are still on their way are no longer wanted.
    void stop()
    {
        shared->cancelled = true;
        shared->gate.close();
    }

    QVector<bool> m_answers;
    int m_pending;
    bool m_finished = false;
    Enough m_enough;
    InstalledFiles::Answers m_done;
};

// Runs `test(i)` for every file on the thread pool and hands the answers to `done` on the thread
// of `context`; `enough(i, answer)` ends the run early, and tests not yet begun are then skipped.
void runAllAsync(int count, const Test& test, const Enough& enough, QObject* context,
                 InstalledFiles::Answers done)
{
    auto* collector = new Collector(count, enough, std::move(done), context);
    if (count == 0) {
        QMetaObject::invokeMethod(
            collector, [collector] { collector->finish(); }, Qt::QueuedConnection);
        return;
    }
    for (int i = 0; i < count; ++i) {
        QThreadPool::globalInstance()->start([shared = collector->shared, test, i, collector] {
            const bool answer = shared->cancelled ? false : test(i, &shared->cancelled);
            shared->gate.post(collector, [collector, i, answer] { collector->answer(i, answer); });
        });
    }
}

struct Descriptor
{
    explicit Descriptor(int descriptor)
        : fd(descriptor)
    { }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

// The digest text of what `fd` holds from its current position; empty when reading fails or is
// cancelled. A read that fails is logged with the file `path` and the system's reason: the file
// counts as missing, and the disk may need the player's attention.
QString hashOf(int fd, const std::atomic<bool>* cancelled, const QString& path)
{
    Sha256 hash;
    QByteArray chunk(kHashChunk, Qt::Uninitialized);
    for (;;) {
        if (cancelled && *cancelled)
            return {};
        const ssize_t read = ::read(fd, chunk.data(), size_t(kHashChunk));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0) {
            const int cause = errno;
            qWarning("Cannot read %s: %s", qUtf8Printable(path), std::strerror(cause));
            return {};
        }
        if (read == 0)
            break;
        hash.add(chunk.constData(), read);
    }
    return hash.hex();
}

} // namespace

bool fileInstalledAt(const VelFile& file, const QString& destDir,
                     const std::atomic<bool>* cancelled, const IndexUse& use)
{
    const QString destination = destinationPath(destDir, file.localfile);
    if (destination.isEmpty())
        return false;
    // Cleaned, so that "sub/../a" needs no folder "sub".
    const QString path = QDir::cleanPath(destination);
    InstallIndex* const index = use.index && use.index->isKept() ? use.index.get() : nullptr;
    const QString key = InstallIndex::keyOf(file.localfile);
    // Only a file reached without a link has an entry: a link may lead elsewhere at any time.
    if (index) {
        const Descriptor plain(openFileBelow(destDir, path));
        if (plain.fd < 0) {
            index->forget(key);
        } else {
            struct stat before = {};
            if (::fstat(plain.fd, &before) != 0)
                return false;
            const FileStamp stamp = FileStamp::of(before);
            if (stamp.size != file.unpackedsize) {
                index->forgetChanged(key, stamp);
                return false;
            }
            if (use.trusted && index->trusts(key, stamp, file.unpackedhash))
                return true;
            const QString read = hashOf(plain.fd, cancelled, path);
            const bool installed = digestMatches(read, file.unpackedhash);
            if (cancelled && *cancelled)
                return false; // not read to the end: nothing learnt
            struct stat after = {};
            // Changed while it was read: what was read says nothing about the file now.
            const bool unchanged = ::fstat(plain.fd, &after) == 0 && FileStamp::of(after) == stamp;
            if (installed && unchanged)
                index->record(key, stamp, file.unpackedhash);
            else if (unchanged)
                index->forgetChanged(key, stamp, read.isNull() ? QStringLiteral("-") : read);
            else
                index->forget(key);
            return installed;
        }
    }
    // A link planted in the folder may lead to a copy of the right bytes outside it.
    if (!resolvesInside(destDir, path))
        return false;
    const QFileInfo info(path);
    if (!info.isFile() || info.size() != file.unpackedsize)
        return false;
    const Descriptor installed(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return installed.fd >= 0
        && digestMatches(hashOf(installed.fd, cancelled, path), file.unpackedhash);
}

namespace InstalledFiles {

namespace {

// Whether the index vouches for `file` as it stands: reached without a link, with the stamp and
// digest of its entry. Nothing is read.
bool vouchedFor(const VelFile& file, const QString& destDir, const InstallIndex& index)
{
    const QString destination = destinationPath(destDir, file.localfile);
    if (destination.isEmpty())
        return false;
    const Descriptor plain(openFileBelow(destDir, QDir::cleanPath(destination)));
    struct stat status = {};
    if (plain.fd < 0 || ::fstat(plain.fd, &status) != 0)
        return false;
    const FileStamp stamp = FileStamp::of(status);
    return stamp.size == file.unpackedsize
        && index.trusts(InstallIndex::keyOf(file.localfile), stamp, file.unpackedhash);
}

// Runs the tests of a check on workers, for a context object.
using Runner = std::function<void(int count, const Test&, const Enough&, Answers)>;

Runner runnerFor(QObject* context)
{
    return [context](int count, const Test& test, const Enough& enough, Answers done) {
        runAllAsync(count, test, enough, context, std::move(done));
    };
}

// For each of `files`, whether it is installed. What the index vouches for is settled first, all
// in one task on a worker: a file at a time would cost more in hand-overs than the test itself.
// The rest is read; `stopAtMissing` ends the reading at the first file that is not installed.
void checkWith(const Runner& run, const QVector<VelFile>& files, const QString& destDir,
               const IndexUse& use, bool stopAtMissing, Answers done)
{
    const auto answers = std::make_shared<QVector<bool>>(files.size(), false);
    auto readRest = [run, files, destDir, use, stopAtMissing, answers,
                     done = std::move(done)](const QVector<bool>&) {
        QVector<VelFile> rest;
        QVector<qsizetype> at;
        for (qsizetype i = 0; i < files.size(); ++i) {
            if (!answers->at(i)) {
                rest.append(files.at(i));
                at.append(i);
            }
        }
        run(
            int(rest.size()),
            [rest, destDir, use](int i, const std::atomic<bool>* cancelled) {
                return fileInstalledAt(rest.at(i), destDir, cancelled, use);
            },
            [stopAtMissing](int, bool installed) { return stopAtMissing && !installed; },
            [answers, at, done](const QVector<bool>& read) {
                for (qsizetype i = 0; i < at.size(); ++i)
                    (*answers)[at.at(i)] = read.at(i);
                if (done)
                    done(*answers);
            });
    };
    if (!use.index || !use.index->isKept() || use.index->size() == 0)
        return readRest({});
    run(
        1,
        [files, destDir, use, answers](int, const std::atomic<bool>* cancelled) {
            QSet<QString> listed;
            for (const VelFile& file : files)
                listed.insert(InstallIndex::keyOf(file.localfile));
            use.index->forgetGoneUnlisted(listed);
            for (qsizetype i = 0; use.trusted && i < files.size() && !(cancelled && *cancelled);
                 ++i)
                (*answers)[i] = vouchedFor(files.at(i), destDir, *use.index);
            return true;
        },
        [](int, bool) { return false; }, std::move(readRest));
}

} // namespace

void checkAsync(const QVector<VelFile>& files, const QString& destDir, const IndexUse& use,
                QObject* context, Answers done)
{
    checkWith(runnerFor(context), files, destDir, use, false, std::move(done));
}

void anyMissingAsync(const QVector<VelFile>& files, const QString& destDir, const IndexUse& use,
                     QObject* context, std::function<void(bool missing)> done)
{
    checkWith(runnerFor(context), files, destDir, use, true,
              [done = std::move(done)](const QVector<bool>& answers) {
                  if (done)
                      done(answers.contains(false));
              });
}

} // namespace InstalledFiles
