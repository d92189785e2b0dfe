// The launcher killed with SIGKILL just before each call that changes the disk: the real
// executable, started with --patch against a CDN in this process, with the killpoint library
// preloaded (tests/helpers/killpoint.cpp). It counts the creations, writes, flushes,
// truncations, renames, links, removals and closes of written files below the data folder, and
// kills the launcher before the N-th. For N = 1, 2, ... until a run ends by itself:
//   - after the kill, every file is its old or its new self and no marker is ahead of the files;
//   - a run without the kill then completes the installation and starts the client;
//   - it asks the CDN for no file whose new bytes already stood in place after the kill, and is
//     served no more bytes of packed files than a clean run needs for the files that did not;
//   - it leaves nothing of the interrupted run: no temporary, no staging folder or kept bytes,
//     no partial marker.
//
// The same with the package published as chunks: the installer assembles the files from chunks
// (and from the old files' chunks in an update); the recovering run is also asked for no chunk
// that only files in place hold, and for each chunk at most once.
//
// And as a power cut at each of those moments may leave the disk: every file written and not
// flushed since (fsync, fdatasync) keeps its name and size but holds zeros, as ext4 with
// noauto_da_alloc can leave a file renamed before its data reached the disk. Every name
// operation is taken to have reached it.
//
// The order of names is checked from the call log of every run: when the version marker is
// renamed into place, every name the installation made in the package folder (files, folders)
// must have been flushed with its folder, or a power cut could keep the marker and lose them.
//
// ZEPHYN_KILLPOINT_STRIDE: kill at every STRIDE-th call (1: every call, as scripts/soak runs it);
// by default the stride gives about kShortPoints kill points per case.
// ZEPHYN_KILLPOINT_FIRST: the first call to kill at (default: a random one up to the stride,
// printed, so that short runs cover other calls each time).
#include "launcherfixture.h"
#include "releasefixture.h"
#include "testcdn.h"

#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

constexpr int kShortPoints = 8;
constexpr char kPackageFolder[] = "/launcher/vanor/linux/";
constexpr int kFiles = 10;

// Sizes from empty to several writes' worth; some files stay, one goes, one comes.
Release smallRelease(int version)
{
    static const qsizetype sizes[kFiles]
        = { 0, 300, 5000, 40000, 1200, 150000, 9000, 700000, 64, 3000 };
    Release r;
    if (version == 0)
        return r; // nothing installed
    r.version = u"kill-%1"_s.arg(version);
    r.package.append({ u"bin/vanor"_s, markingClient(r.version, 0) });
    for (int i = 0; i < kFiles; ++i) {
        const bool unchanged = i == 3 || i == 8;
        if ((i == 6 && version != 1) || (i == 9 && version != 2))
            continue;
        r.package.append({ u"data/%1/file-%2.bin"_s.arg(i % 3).arg(i),
                           sampleContent(i * 10 + (unchanged ? 1 : version), sizes[i]) });
    }
    // In the order a chunked document lists them, so that both give the same local copy.
    std::sort(r.package.begin(), r.package.end(),
              [](const TestFile& a, const TestFile& b) { return a.localfile < b.localfile; });
    return r;
}

int envInt(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

// Zero-fills, keeping its size, every file below `root` whose device and inode the log names as
// written since its last flush. Returns how many it changed.
int loseUnflushedData(const QString& root, const QByteArray& log)
{
    QSet<std::pair<quint64, quint64>> dirty;
    for (const QByteArray& line : log.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 3 && fields[0] == "dirty")
            dirty.insert({ fields[1].toULongLong(), fields[2].toULongLong() });
    }
    int lost = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat status = {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)
            || !dirty.contains({ quint64(status.st_dev), quint64(status.st_ino) }))
            continue;
        QFile file(path);
        if (file.open(QIODevice::ReadWrite)
            && file.write(QByteArray(qsizetype(status.st_size), '\0')) == status.st_size)
            ++lost;
    }
    return lost;
}

// The order in which names reach the disk, read from a call log: a name a rename, link, mkdir or
// named creation made is on the disk only once its folder was flushed (fsync). Returns, for the
// moment the version marker in `packageDir` was renamed into place, every name made below that
// folder and not flushed yet, outside the staging folder: a power cut then could keep the
// marker and lose the name it vouches for.
QStringList namesBehindTheMarker(const QByteArray& log, const QString& packageDir)
{
    const QString marker = packageDir + u'/' + kVersionMarker;
    QHash<QString, QSet<QString>> pending; // by folder
    QStringList behind;
    const auto made = [&](const QString& path) {
        pending[QFileInfo(path).path()].insert(path);
    };
    for (const QByteArray& line : log.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 3 || fields[0].toLong() <= 0)
            continue;
        const QByteArray& kind = fields[1];
        const QString path = QString::fromUtf8(fields[2]);
        const QString target = fields.size() >= 5 ? QString::fromUtf8(fields[4]) : QString();
        if (kind == "fsync") {
            pending.remove(path);
        } else if (kind == "mkdir") {
            made(path);
        } else if (kind == "create" && !QFileInfo(path).isDir()) {
            made(path); // not an unnamed file made in a folder
        } else if (kind == "link" || kind == "rename") {
            if (target == marker) {
                for (const QSet<QString>& names : std::as_const(pending)) {
                    for (const QString& name : names) {
                        if (name.startsWith(packageDir + u'/')
                            && !name.startsWith(packageDir + u"/.zephyn-staging"_s)
                            && name != path) // the marker's own temporary
                            behind.append(name.mid(packageDir.size() + 1));
                    }
                }
            }
            made(target);
        }
    }
    behind.sort();
    return behind;
}

QSet<QString> namesOf(const QList<TestFile>& files)
{
    QSet<QString> names;
    for (const TestFile& file : files)
        names.insert(file.localfile);
    return names;
}

} // namespace

class tst_KillPoints : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void everyCallRecovers_data();
    void everyCallRecovers();

private:
    QString dataHome() const { return m_work.filePath(u"data"_s); }
    QString launcherData() const { return dataHome() + u"/Zephyn/Launcher"_s; }
    QString packageDir() const { return launcherData() + u"/packages/Vanor"_s; }
    QString clientMark() const { return m_work.filePath(u"client-started"_s); }
    QString callLog() const { return m_work.filePath(u"calls.log"_s); }
    // Puts the data folder back as it was before the case's first run.
    void restore(int from);
    // Runs the launcher, killed before the call numbered `killAt` (0: never). True when it was
    // killed; otherwise `exitCode` holds how it ended (-1: it crashed or hung).
    bool runLauncher(int killAt, int* exitCode);
    // A run without a kill that must end successfully, having started the client.
    void runToEnd();
    // What an interrupted run may leave and a complete one must not.
    QStringList leftovers(const Release& release) const;
    // What the CDN served of the files of `release` since its requests were last cleared.
    struct Served
    {
        qint64 packedBytes = 0;
        qint64 chunkBytes = 0;
        QSet<QString> files; // whose packed file was asked for
        QHash<QByteArray, int> chunks; // requests by chunk path
    };
    Served served(const Release& release);
    // Publishes `release` on the CDN, as packed files only or with chunks beside them.
    void publish(const Release& release, bool chunks);

    QTemporaryDir m_work;
    TestCdn m_cdn;
    Release m_releases[3];
    QString m_pristine; // the data folder with version 1 installed
    // The published release's packed file and chunks by local file, and the bodies of paths the
    // chunked publication serves.
    QHash<QString, QByteArray> m_packedPaths;
    QHash<QString, QList<QByteArray>> m_chunksOf;
    QHash<QByteArray, QByteArray> m_bodies;
    QList<QByteArray> m_overridden;
    QByteArray m_output; // what the last launcher run wrote
};

void tst_KillPoints::initTestCase()
{
    QVERIFY(m_work.isValid());
    QVERIFY(QFile::exists(QStringLiteral(LAUNCHER)));
    QVERIFY(QFile::exists(QStringLiteral(KILLPOINT)));
    isolateLauncherSettings(m_work.filePath(u"settings"_s));
    for (int i = 0; i < 3; ++i)
        m_releases[i] = smallRelease(i);
    for (const char* folder : { "config", "home", "runtime", "data" })
        QVERIFY(QDir().mkpath(m_work.filePath(QLatin1String(folder))));
    QFile::setPermissions(m_work.filePath(u"runtime"_s),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    m_pristine = m_work.filePath(u"pristine"_s);
}

void tst_KillPoints::restore(int from)
{
    QVERIFY(QDir(dataHome()).removeRecursively());
    QVERIFY(QDir().mkpath(dataHome()));
    if (from == 1)
        QVERIFY(copyTree(m_pristine, dataHome()));
}

bool tst_KillPoints::runLauncher(int killAt, int* exitCode)
{
    QProcess launcher;
    QProcessEnvironment env = launcherProcessEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    env.insert(u"ZEPHYN_CDN_URL"_s, m_cdn.base());
    env.insert(u"XDG_DATA_HOME"_s, dataHome());
    env.insert(u"XDG_CONFIG_HOME"_s, m_work.filePath(u"config"_s));
    env.insert(u"HOME"_s, m_work.filePath(u"home"_s));
    env.insert(u"XDG_RUNTIME_DIR"_s, m_work.filePath(u"runtime"_s));
    env.insert(u"ZEPHYN_TEST_CLIENT_MARK"_s, clientMark());
    env.insert(u"LD_PRELOAD"_s, QStringLiteral(KILLPOINT));
    // The library is not built with the sanitizers: it comes before their runtime.
    const QString asan = env.value(u"ASAN_OPTIONS"_s);
    env.insert(u"ASAN_OPTIONS"_s,
               (asan.isEmpty() ? QString() : asan + u':') + u"verify_asan_link_order=0"_s);
    env.insert(u"ZEPHYN_KILLPOINT_UNDER"_s, QFileInfo(dataHome()).canonicalFilePath());
    env.insert(u"ZEPHYN_KILLPOINT_LOG"_s, callLog());
    if (killAt > 0)
        env.insert(u"ZEPHYN_KILLPOINT_AT"_s, QString::number(killAt));
    QFile::remove(callLog());
    launcher.setProcessEnvironment(env);
    launcher.setProcessChannelMode(QProcess::MergedChannels);
    m_output.clear();
    connect(&launcher, &QProcess::readyRead, this,
            [this, &launcher] { m_output += launcher.readAll(); });

    // The CDN lives in this process: the loop serves it while the launcher runs.
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&launcher, &QProcess::finished, &loop, &QEventLoop::quit);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    launcher.start(QStringLiteral(LAUNCHER), { u"--patch"_s });
    limit.start(120000);
    if (launcher.state() != QProcess::NotRunning)
        loop.exec();
    if (launcher.state() != QProcess::NotRunning) {
        launcher.kill();
        launcher.waitForFinished(10000);
        *exitCode = -1;
        return false;
    }
    const bool killed = launcher.exitStatus() == QProcess::CrashExit
        && readFile(callLog()).contains(QByteArray("\nkill " + QByteArray::number(killAt) + '\n'));
    *exitCode = launcher.exitStatus() == QProcess::NormalExit ? launcher.exitCode() : -1;
    return killed;
}

void tst_KillPoints::runToEnd()
{
    QFile::remove(clientMark());
    int exitCode = -1;
    const bool killed = runLauncher(0, &exitCode);
    QVERIFY2(!killed && exitCode == 0,
             qPrintable(u"the launcher did not finish (exit code %1): %2"_s.arg(exitCode).arg(
                 QString::fromLocal8Bit(m_output))));
    QVERIFY2(QFile::exists(clientMark()), "the client was not started");
}

QStringList tst_KillPoints::leftovers(const Release& release) const
{
    QStringList found;
    const QDir package(packageDir());
    const QSet<QString> allowed
        = namesOf(release.package) + QSet<QString> { kLocalCopy, kVersionMarker };
    QDirIterator files(packageDir(), QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString name = package.relativeFilePath(files.next());
        if (!allowed.contains(name))
            found.append(name);
    }
    if (package.exists(u".zephyn-staging"_s))
        found.append(u".zephyn-staging/"_s);
    // The launcher's own files: no temporary of an atomic save beside them.
    static const QRegularExpression temporary(u"\\.[A-Za-z0-9]{6}$"_s);
    const QDir data(launcherData());
    QDirIterator own(launcherData(), QDir::Files | QDir::Hidden | QDir::System,
                     QDirIterator::Subdirectories);
    while (own.hasNext()) {
        const QString name = data.relativeFilePath(own.next());
        if (!name.startsWith(u"packages/"_s) && temporary.match(name).hasMatch())
            found.append(name);
    }
    return found;
}

tst_KillPoints::Served tst_KillPoints::served(const Release& release)
{
    QHash<QByteArray, QStringList> byPath;
    for (const TestFile& file : release.package)
        byPath[m_packedPaths.value(file.localfile)].append(file.localfile);
    Served served;
    for (const HttpTestRequest& request : m_cdn.server().requests()) {
        const QByteArray path = request.path();
        // The server answers every request whole.
        const qint64 size = m_bodies.value(path, m_cdn.served(path)).size();
        if (path.startsWith("/launcher/chunks/files/"))
            continue; // a chunk stream, which this CDN does not serve: single chunks follow
        if (path.startsWith("/launcher/chunks/")) {
            served.chunkBytes += size;
            ++served.chunks[path];
        } else if (path.contains("/files/")) {
            served.packedBytes += size;
            for (const QString& name : byPath.value(path))
                served.files.insert(name);
        }
    }
    return served;
}

void tst_KillPoints::publish(const Release& release, bool chunks)
{
    for (const QByteArray& path : std::as_const(m_overridden))
        m_cdn.clearOverride(path);
    m_overridden.clear();
    m_bodies.clear();
    m_packedPaths.clear();
    m_chunksOf.clear();
    if (!chunks) {
        publishRelease(m_cdn, release);
        for (const TestFile& file : release.package)
            m_packedPaths.insert(file.localfile, m_cdn.packedPath(file.localfile));
        return;
    }
    publishRelease(m_cdn, release); // the metadata and the version text
    QHash<QString, QByteArray> contents;
    for (const TestFile& file : release.package)
        contents.insert(file.localfile, file.content);
    const ChunkedRelease chunked = chunkedRelease(release.version, contents);
    const auto placed = [](QByteArray path) {
        return path.startsWith(kDocumentFolder)
            ? QByteArray(kPackageFolder + path.mid(kDocumentFolder.size()))
            : path;
    };
    for (auto it = chunked.replies.cbegin(); it != chunked.replies.cend(); ++it) {
        m_cdn.override(placed(it.key()), it.value());
        m_overridden.append(placed(it.key()));
        m_bodies.insert(placed(it.key()), it.value().body);
    }
    for (const VelFile& file : chunked.doc.files)
        m_packedPaths.insert(file.localfile, placed(kDocumentFolder + file.url.toUtf8()));
    m_chunksOf = chunked.chunksOf;
}

void tst_KillPoints::everyCallRecovers_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("chunks");
    QTest::addColumn<bool>("powerCut"); // unflushed bytes lost at each kill point
    QTest::newRow("first installation") << 0 << 1 << false << false;
    QTest::newRow("update") << 1 << 2 << false << false;
    QTest::newRow("first installation from chunks") << 0 << 1 << true << false;
    QTest::newRow("update from chunks") << 1 << 2 << true << false;
    QTest::newRow("update, power cut") << 1 << 2 << false << true;
    QTest::newRow("update from chunks, power cut") << 1 << 2 << true << true;
}

void tst_KillPoints::everyCallRecovers()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(bool, chunks);
    QFETCH(bool, powerCut);
    const Release& old = m_releases[from];
    const Release& next = m_releases[to];
    if (from == 1) {
        // Version 1 installed the same way, its folder kept to start every run from.
        publish(old, chunks);
        restore(0);
        runToEnd();
        if (QTest::currentTestFailed())
            return;
        QVERIFY_NO_PROBLEMS(problemsComplete(packageDir(), old, m_releases[0]));
        QVERIFY(QDir(m_pristine).removeRecursively());
        QVERIFY(copyTree(dataHome(), m_pristine));
    }
    publish(next, chunks);

    // A clean run, to count its calls and what it fetches.
    restore(from);
    m_cdn.server().clearRequests();
    runToEnd();
    if (QTest::currentTestFailed())
        return;
    QVERIFY_NO_PROBLEMS(problemsComplete(packageDir(), next, old));
    QVERIFY_NO_PROBLEMS(leftovers(next));
    const int calls = int(readFile(callLog()).count('\n'));
    const QString realPackageDir = QFileInfo(packageDir()).canonicalFilePath();
    QVERIFY(
        readFile(callLog()).contains(QFile::encodeName(realPackageDir + u'/' + kVersionMarker)));
    const QStringList unflushed = namesBehindTheMarker(readFile(callLog()), realPackageDir);
    QVERIFY2(
        unflushed.isEmpty(),
        qPrintable(u"the version marker may reach the disk before "_s + unflushed.join(u", "_s)));
    QVERIFY(calls > 0);
    const Served clean = served(next);
    QCOMPARE(clean.chunks.isEmpty(), !chunks);

    const int stride = qMax(1, envInt("ZEPHYN_KILLPOINT_STRIDE", calls / kShortPoints));
    const int first = qBound(
        1, envInt("ZEPHYN_KILLPOINT_FIRST", 1 + int(QRandomGenerator::global()->bounded(stride))),
        stride);
    int kills = 0;
    int reused = 0; // files in place after a kill, which the recovering run did not fetch again
    qint64 recoveredBytes = 0;
    QMap<QByteArray, int> kinds;
    int statesWithLoss = 0; // power cuts that left some file without its bytes
    int filesLost = 0;
    for (int n = first;; n += stride) {
        restore(from);
        if (QTest::currentTestFailed())
            return;
        int exitCode = -1;
        QFile::remove(clientMark());
        if (!runLauncher(n, &exitCode)) {
            // The run made fewer calls than n: it must have ended as a clean one.
            QVERIFY2(
                exitCode == 0,
                qPrintable(u"call %1: the launcher ended with %2 and was not killed: %3"_s.arg(n)
                               .arg(exitCode)
                               .arg(QString::fromLocal8Bit(m_output))));
            QVERIFY_NO_PROBLEMS(problemsComplete(packageDir(), next, old));
            QVERIFY_NO_PROBLEMS(leftovers(next));
            break;
        }
        ++kills;
        const QByteArray log = '\n' + readFile(callLog());
        const qsizetype at = log.indexOf(QByteArray('\n' + QByteArray::number(n) + ' '));
        const QByteArray call = log.mid(at + 1, log.indexOf('\n', at + 1) - at - 1);
        ++kinds[call.split(' ').value(1)];
        QString where
            = u"killed before call %1 (%2; ZEPHYN_KILLPOINT_FIRST=%1 repeats it)"_s.arg(n).arg(
                QString::fromUtf8(call));
        if (powerCut) {
            const int lost = loseUnflushedData(dataHome(), log);
            statesWithLoss += lost > 0 ? 1 : 0;
            filesLost += lost;
            where += u", %1 unflushed files zeroed"_s.arg(lost);
        }

        const QStringList behind = namesBehindTheMarker(log, realPackageDir);
        QVERIFY2(behind.isEmpty(),
                 qPrintable(where + u": the version marker may reach the disk before "_s
                            + behind.join(u", "_s)));
        const QStringList torn = problemsBetween(packageDir(), old, next);
        QVERIFY2(torn.isEmpty(), qPrintable(where + u": "_s + torn.join(u"; "_s)));
        QSet<QString> inPlace; // an empty file too only when it exists
        for (const TestFile& file : next.package) {
            const QByteArray onDisk = readFile(QDir(packageDir()).filePath(file.localfile));
            if (!onDisk.isNull() && onDisk == file.content)
                inPlace.insert(file.localfile);
        }
        // What a run needs for the files not in place: each packed file, or each chunk, once.
        qint64 packedNeed = 0;
        qint64 chunkNeed = 0;
        QSet<QByteArray> needed;
        for (const TestFile& file : next.package) {
            if (inPlace.contains(file.localfile))
                continue;
            QList<QByteArray> paths = m_chunksOf.value(file.localfile);
            paths.append(m_packedPaths.value(file.localfile));
            for (const QByteArray& path : std::as_const(paths)) {
                if (!needed.contains(path)) {
                    needed.insert(path);
                    const qint64 size = m_bodies.value(path, m_cdn.served(path)).size();
                    (path.startsWith("/launcher/chunks/") ? chunkNeed : packedNeed) += size;
                }
            }
        }

        m_cdn.server().clearRequests();
        runToEnd();
        if (QTest::currentTestFailed()) {
            qWarning("%s", qPrintable(where));
            return;
        }
        const QStringList wrong = problemsComplete(packageDir(), next, old);
        QVERIFY2(wrong.isEmpty(),
                 qPrintable(where + u", then a full run: "_s + wrong.join(u"; "_s)));
        const QStringList left = leftovers(next);
        QVERIFY2(left.isEmpty(),
                 qPrintable(where + u", then a full run left "_s + left.join(u", "_s)));
        const Served recovery = served(next);
        const QSet<QString> again = recovery.files & inPlace;
        QVERIFY2(again.isEmpty(),
                 qPrintable(where + u": fetched again though in place: "_s
                            + QStringList(again.cbegin(), again.cend()).join(u", "_s)));
        for (auto it = recovery.chunks.cbegin(); it != recovery.chunks.cend(); ++it) {
            QVERIFY2(it.value() == 1 && needed.contains(it.key()),
                     qPrintable(where
                                + u": chunk %1 asked for %2 times, needed: %3"_s
                                      .arg(QString::fromLatin1(it.key()))
                                      .arg(it.value())
                                      .arg(needed.contains(it.key()))));
        }
        QVERIFY2(
            recovery.packedBytes <= packedNeed,
            qPrintable(where
                       + u": %1 bytes of packed files served, %2 needed"_s.arg(recovery.packedBytes)
                             .arg(packedNeed)));
        QVERIFY2(recovery.chunkBytes <= chunkNeed,
                 qPrintable(where
                            + u": %1 bytes of chunks served, %2 needed"_s.arg(recovery.chunkBytes)
                                  .arg(chunkNeed)));
        reused += int(inPlace.size());
        recoveredBytes += recovery.packedBytes + recovery.chunkBytes;
    }
    QVERIFY2(kills > 0, "no run was killed: the preloaded library did not act");
    QStringList byKind;
    for (auto it = kinds.cbegin(); it != kinds.cend(); ++it)
        byKind.append(u"%1 %2"_s.arg(QString::fromLatin1(it.key())).arg(it.value()));
    qInfo("killpoints: %s: %d calls in a clean run (%lld bytes served); %d kills at every %d "
          "from call %d (%s), all recovered; %d files in place after a kill, none fetched "
          "again; %lld bytes served to the recovering runs; %d states lost unflushed bytes "
          "(%d files)",
          QTest::currentDataTag(), calls, qlonglong(clean.packedBytes + clean.chunkBytes), kills,
          stride, first, qPrintable(byKind.join(u", "_s)), reused, qlonglong(recoveredBytes),
          statesWithLoss, filesLost);
}

QTEST_MAIN(tst_KillPoints)
#include "tst_killpoints.moc"
