#include "installedfiles.h"

#include "containedpath.h"
#include "digest.h"
#include "fileplacement.h"
#include "installindex.h"
#include "workergate.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QThreadPool>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kHashChunk = 1048576; // installed files are hashed 1 MiB at a time

// Runs `test(i)` for every file on the thread pool while this thread's events keep flowing;
// `enough(i, answer)` ends the wait early, and tests not yet begun are then skipped.
QVector<bool> runAll(int count, const std::function<bool(int, const std::atomic<bool>*)>& test,
                     const std::function<bool(int, bool)>& enough)
{
    QVector<bool> answers(count, false);
    if (count == 0)
        return answers;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        // Nobody to keep responsive: just do the work.
        for (int i = 0; i < count; ++i) {
            answers[i] = test(i, nullptr);
            if (enough(i, answers[i]))
                break;
        }
        return answers;
    }

    struct Shared
    {
        std::atomic<bool> cancelled = false;
        WorkerGate gate;
    };
    const auto shared = std::make_shared<Shared>();
    QEventLoop loop;
    int pending = count;
    bool stopped = false;
    QObject receiver;
    for (int i = 0; i < count; ++i) {
        QThreadPool::globalInstance()->start(
            [shared, test, i, receiver = &receiver, &answers, &pending, &stopped, &enough, &loop] {
                const bool answer = shared->cancelled ? false : test(i, &shared->cancelled);
                shared->gate.post(receiver, [&, i, answer] {
                    answers[i] = answer;
                    --pending;
                    if (!stopped && enough(i, answer))
                        stopped = true;
                    if (stopped || pending == 0)
                        loop.quit();
                });
            });
    }
    loop.exec();
    // Results that are still on their way are no longer wanted.
    shared->cancelled = true;
    shared->gate.close();
    return answers;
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
// cancelled.
QString hashOf(int fd, const std::atomic<bool>* cancelled)
{
    Sha256 hash;
    QByteArray chunk(kHashChunk, Qt::Uninitialized);
    for (;;) {
        if (cancelled && *cancelled)
            return {};
        const ssize_t read = ::read(fd, chunk.data(), size_t(kHashChunk));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return {};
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
            const QString read = hashOf(plain.fd, cancelled);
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
    return installed.fd >= 0 && digestMatches(hashOf(installed.fd, cancelled), file.unpackedhash);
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

// The files the index vouches for, all in one task on a worker: a file at a time would cost
// more in hand-overs than the test itself. Empty answers when no index is trusted.
QVector<bool> vouched(const QVector<VelFile>& files, const QString& destDir, const IndexUse& use)
{
    const auto answers = std::make_shared<QVector<bool>>(files.size(), false);
    if (!use.trusted || !use.index || !use.index->isKept() || use.index->size() == 0)
        return *answers;
    runAll(
        1,
        [files, destDir, use, answers](int, const std::atomic<bool>* cancelled) {
            for (qsizetype i = 0; i < files.size() && !(cancelled && *cancelled); ++i)
                (*answers)[i] = vouchedFor(files.at(i), destDir, *use.index);
            return true;
        },
        [](int, bool) { return false; });
    return *answers;
}

} // namespace

QVector<bool> check(const QVector<VelFile>& files, const QString& destDir, const IndexUse& use)
{
    QVector<bool> answers = vouched(files, destDir, use);
    QVector<VelFile> rest;
    QVector<qsizetype> at;
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (!answers.at(i)) {
            rest.append(files.at(i));
            at.append(i);
        }
    }
    const QVector<bool> read = runAll(
        int(rest.size()),
        [rest, destDir, use](int i, const std::atomic<bool>* cancelled) {
            return fileInstalledAt(rest.at(i), destDir, cancelled, use);
        },
        [](int, bool) { return false; });
    for (qsizetype i = 0; i < at.size(); ++i)
        answers[at.at(i)] = read.at(i);
    return answers;
}

bool anyMissing(const QVector<VelFile>& files, const QString& destDir, const IndexUse& use)
{
    const QVector<bool> known = vouched(files, destDir, use);
    QVector<VelFile> rest;
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (!known.at(i))
            rest.append(files.at(i));
    }
    bool missing = false;
    runAll(
        int(rest.size()),
        [rest, destDir, use](int i, const std::atomic<bool>* cancelled) {
            return fileInstalledAt(rest.at(i), destDir, cancelled, use);
        },
        [&missing](int, bool installed) {
            missing = missing || !installed;
            return missing;
        });
    return missing;
}

} // namespace InstalledFiles
