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
    return runAll(
        int(files.size()),
        [files, destDir](int i, const std::atomic<bool>* cancelled) {
            return fileInstalledAt(files.at(i), destDir, cancelled);
        },
        [](int, bool) { return false; });
}

bool anyMissing(const QVector<VelFile>& files, const QString& destDir)
{
    bool missing = false;
    runAll(
        int(files.size()),
        [files, destDir](int i, const std::atomic<bool>* cancelled) {
            return fileInstalledAt(files.at(i), destDir, cancelled);
        },
        [&missing](int, bool installed) {
            missing = missing || !installed;
            return missing;
        });
    return missing;
}

} // namespace InstalledFiles
