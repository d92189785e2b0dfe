#include "installedfiles.h"

#include "containedpath.h"
#include "digest.h"
#include "workergate.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QThreadPool>
#include <functional>
#include <memory>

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

// The same, waited for while this thread's events keep flowing.
QVector<bool> runAll(int count, const Test& test, const Enough& enough)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        // Nobody to keep responsive: just do the work.
        QVector<bool> answers(count, false);
        for (int i = 0; i < count; ++i) {
            answers[i] = test(i, nullptr);
            if (enough(i, answers[i]))
                break;
        }
        return answers;
    }
    QVector<bool> answers;
    QEventLoop loop;
    QObject context;
    bool finished = false;
    runAllAsync(count, test, enough, &context, [&](const QVector<bool>& result) {
        answers = result;
        finished = true;
        loop.quit();
    });
    if (!finished)
        loop.exec();
    return answers;
}

Test installedTest(const QVector<VelFile>& files, const QString& destDir)
{
    return [files, destDir](int i, const std::atomic<bool>* cancelled) {
        return fileInstalledAt(files.at(i), destDir, cancelled);
    };
}

} // namespace

bool fileInstalledAt(const VelFile& file, const QString& destDir,
                     const std::atomic<bool>* cancelled)
{
    const QString destination = destinationPath(destDir, file.localfile);
    if (destination.isEmpty())
        return false;
    // Cleaned, so that "sub/../a" needs no folder "sub".
    const QString path = QDir::cleanPath(destination);
    // A link planted in the folder may lead to a copy of the right bytes outside it.
    if (!resolvesInside(destDir, path))
        return false;
    const QFileInfo info(path);
    if (!info.isFile() || info.size() != file.unpackedsize)
        return false;
    QFile installed(path);
    if (!installed.open(QIODevice::ReadOnly))
        return false;
    Sha256 hash;
    QByteArray chunk(kHashChunk, Qt::Uninitialized);
    while (!installed.atEnd()) {
        if (cancelled && *cancelled)
            return false;
        const qint64 read = installed.read(chunk.data(), kHashChunk);
        if (read <= 0)
            break;
        hash.add(chunk.constData(), read);
    }
    return digestMatches(hash.hex(), file.unpackedhash);
}

namespace InstalledFiles {

QVector<bool> check(const QVector<VelFile>& files, const QString& destDir)
{
    return runAll(int(files.size()), installedTest(files, destDir),
                  [](int, bool) { return false; });
}

bool anyMissing(const QVector<VelFile>& files, const QString& destDir)
{
    const QVector<bool> answers = runAll(int(files.size()), installedTest(files, destDir),
                                         [](int, bool installed) { return !installed; });
    return answers.contains(false);
}

void checkAsync(const QVector<VelFile>& files, const QString& destDir, QObject* context,
                Answers done)
{
    runAllAsync(
        int(files.size()), installedTest(files, destDir), [](int, bool) { return false; }, context,
        std::move(done));
}

void anyMissingAsync(const QVector<VelFile>& files, const QString& destDir, QObject* context,
                     std::function<void(bool missing)> done)
{
    runAllAsync(
        int(files.size()), installedTest(files, destDir),
        [](int, bool installed) { return !installed; }, context,
        [done = std::move(done)](const QVector<bool>& answers) {
            if (done)
                done(answers.contains(false));
        });
}

} // namespace InstalledFiles
