// The launcher killed with SIGKILL while it updates: the real executable, started with --patch
// against a CDN in this process. Half the kills come at a random moment of a whole update's
// length; the other half are aimed at the work on one file, a random delay after the CDN was
// asked for it, where the moments that could tear a file lie. After every kill each file must
// be its old or its new self; a later run must finish the update.
//
// ZEPHYN_SOAK_KILLS sets the number of kills (default 30; scripts/soak runs more),
// ZEPHYN_SOAK_SEED the random seed (default: a new one, printed).
#include "launcherfixture.h"
#include "releasefixture.h"
#include "testcdn.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

constexpr int kPackageFiles = 120;
constexpr int kAssetFiles = 8;

// Sizes from empty to about a megabyte: many small files, some large ones.
qsizetype sizeFor(int index)
{
    const qsizetype spread = QRandomGenerator(quint32(index) * 7919u).generate();
    const int kind = index % 10;
    if (index == 10)
        return 0;
    if (kind < 4)
        return spread % 2000;
    if (kind < 7)
        return 2000 + spread % 38000;
    if (kind < 9)
        return 40000 + spread % 160000;
    return 200000 + spread % 800000;
}

// Text-like bytes for most files, random bytes (which do not pack) for some.
QByteArray contentFor(int index, int version, qsizetype size)
{
    const int seed = index * 10 + version;
    if (index % 7 != 3)
        return sampleContent(seed, size);
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random { quint32(seed) };
    for (char& byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

// Version 2 changes most files, keeps some, drops two and adds two.
Release manyFiles(int version)
{
    Release r;
    r.version = u"soak-%1"_s.arg(version);
    r.package.append({ u"bin/vanor"_s, markingClient(r.version, 0) });
    for (int i = 1; i < kPackageFiles; ++i) {
        const bool unchanged = i % 11 == 5;
        const bool onlyInOne = i == 17 || i == 60;
        const bool onlyInTwo = i == 33 || i == 90;
        if ((onlyInOne && version != 1) || (onlyInTwo && version != 2))
            continue;
        const QString name = u"data/%1/file-%2.bin"_s.arg(i % 6).arg(i, 3, 10, QChar(u'0'));
        r.package.append({ name, contentFor(i, unchanged ? 1 : version, sizeFor(i)) });
    }
    r.assetsVersion = u"soak-assets-%1"_s.arg(version);
    for (int i = 0; i < kAssetFiles; ++i)
        r.assets.append(
            { u"assets/asset-%1.pak"_s.arg(i), contentFor(1000 + i, version, sizeFor(i + 7)) });
    return r;
}

int envInt(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

// How far an update had come when it was killed.
enum class Stage
{
    NotStarted, // no file of version 2 written yet
    Files, // some files new
    AllFiles, // every package file new, markers not yet
    Package, // package markers written, assets under way or not begun
    Done, // package and assets complete: killed during the client's start
};

// When to kill a run.
struct KillPlan
{
    int afterMs = -1; // -1: let it end by itself
    int fileRequest = -1; // count `afterMs` from this request for a packed file (0-based)
};

enum class RunEnd
{
    Ended, // by itself; see the exit code
    Killed, // as planned
    Hung, // did not end within the time limit
};

const char* stageName(Stage stage)
{
    switch (stage) {
    case Stage::NotStarted:
        return "before any new file";
    case Stage::Files:
        return "while files were replaced";
    case Stage::AllFiles:
        return "all files new, before the markers";
    case Stage::Package:
        return "package complete, during the assets";
    case Stage::Done:
        return "everything complete, starting the client";
    }
    return "";
}

} // namespace

class tst_CrashSoak : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void killedUpdatesLeaveOldOrNewFiles();

private:
    QString dataHome() const { return m_work.filePath(u"data"_s); }
    QString launcherData() const { return dataHome() + u"/Zephyn/Launcher"_s; }
    QString packageDir() const { return launcherData() + u"/packages/Vanor"_s; }
    // A kill after the package's markers leaves the new version beside old files or assets:
    // with --patch the launcher then waits for the player's click instead of updating.
    bool waitsForClick() const;
    QString clientMark() const { return m_work.filePath(u"client-started"_s); }
    void restoreVersion1();
    // Runs the launcher, killing it as planned unless it ends before; `exitCode` gets its code
    // when it ended by itself.
    RunEnd runLauncher(const KillPlan& plan, int* exitCode, qint64* elapsedMs = nullptr);
    // A run that must end by itself, successfully, having started the client.
    void runToEnd(qint64* elapsedMs = nullptr);
    // A run that must complete the update to version 2.
    void rerunCompletes();
    Stage stageOf() const;

    QTemporaryDir m_work;
    TestCdn m_cdn;
    Release m_v1;
    Release m_v2;
    QString m_pristine;
    QByteArray m_output; // what the last launcher run wrote
    int m_clicks = 0; // reruns that needed the player's click first
    qsizetype m_changedFiles = 0; // package files version 2 writes
    int m_timeoutMs = 120000;
};

void tst_CrashSoak::initTestCase()
{
    QVERIFY(m_work.isValid());
    isolateLauncherSettings(m_work.filePath(u"settings"_s));
    QVERIFY(QFile::exists(QStringLiteral(LAUNCHER)));
    m_v1 = manyFiles(1);
    m_v2 = manyFiles(2);
    QDir().mkpath(m_work.filePath(u"config"_s));
    QDir().mkpath(m_work.filePath(u"home"_s));
    QDir().mkpath(m_work.filePath(u"runtime"_s));
    QFile::setPermissions(m_work.filePath(u"runtime"_s),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // Version 1, installed by the launcher itself; its folder is kept to start every update from.
    publishRelease(m_cdn, m_v1);
    runToEnd();
    if (QTest::currentTestFailed())
        return;
    QVERIFY_NO_PROBLEMS(problemsComplete(packageDir(), m_v1, m_v1));
    m_pristine = m_work.filePath(u"pristine"_s);
    QVERIFY(copyTree(dataHome(), m_pristine));
    publishRelease(m_cdn, m_v2);
    m_changedFiles = filesNotAt(packageDir(), m_v2.package).size();
}

void tst_CrashSoak::restoreVersion1()
{
    QVERIFY(QDir(dataHome()).removeRecursively());
    QVERIFY(copyTree(m_pristine, dataHome()));
}

RunEnd tst_CrashSoak::runLauncher(const KillPlan& plan, int* exitCode, qint64* elapsedMs)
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
    launcher.setProcessEnvironment(env);
    launcher.setProcessChannelMode(QProcess::MergedChannels);
    // Kept for a failure's message; read as it comes, so the pipe never fills.
    m_output.clear();
    connect(&launcher, &QProcess::readyRead, this,
            [this, &launcher] { m_output += launcher.readAll(); });

    QEventLoop loop;
    QTimer kill;
    QTimer limit;
    kill.setSingleShot(true);
    limit.setSingleShot(true);
    connect(&launcher, &QProcess::finished, &loop, &QEventLoop::quit);
    connect(&kill, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    int packedRequests = 0;
    if (plan.fileRequest >= 0) {
        connect(&m_cdn.server(), &HttpTestServer::requestArrived, &kill,
                [&](const QByteArray& path) {
                    if (path.contains("/files/") && packedRequests++ == plan.fileRequest)
                        kill.start(plan.afterMs);
                });
    }
    QElapsedTimer clock;
    clock.start();
    launcher.start(QStringLiteral(LAUNCHER), { u"--patch"_s });
    limit.start(m_timeoutMs);
    if (plan.afterMs >= 0 && plan.fileRequest < 0)
        kill.start(plan.afterMs);
    // The CDN lives in this process: the loop serves it while the launcher runs.
    if (launcher.state() != QProcess::NotRunning)
        loop.exec();
    if (elapsedMs)
        *elapsedMs = clock.elapsed();
    if (launcher.state() == QProcess::NotRunning) {
        *exitCode = launcher.exitStatus() == QProcess::NormalExit ? launcher.exitCode() : -1;
        return RunEnd::Ended;
    }
    const bool planned = limit.isActive(); // the kill came first
    launcher.kill(); // SIGKILL
    launcher.waitForFinished(10000);
    *exitCode = -1;
    return planned ? RunEnd::Killed : RunEnd::Hung;
}

void tst_CrashSoak::runToEnd(qint64* elapsedMs)
{
    QFile::remove(clientMark());
    int exitCode = -1;
    const RunEnd end = runLauncher({}, &exitCode, elapsedMs);
    QVERIFY2(end == RunEnd::Ended && exitCode == 0,
             qPrintable(u"the launcher did not finish (exit code %1): %2"_s.arg(exitCode).arg(
                 QString::fromLocal8Bit(m_output))));
    QVERIFY2(QFile::exists(clientMark()), "the client was not started");
}

bool tst_CrashSoak::waitsForClick() const
{
    const QString version
        = QString::fromUtf8(readFile(QDir(packageDir()).filePath(kVersionMarker)));
    return version == m_v2.version && !problemsComplete(packageDir(), m_v2, m_v1).isEmpty();
}

void tst_CrashSoak::rerunCompletes()
{
    if (waitsForClick()) {
        // The player's click in the window, which the window offers as Update.
        QSettings().setValue(u"eulaAccepted"_s, true);
        Launcher window(m_cdn, launcherData());
        LauncherWindowTestAccess::start(*window.window);
        QCOMPARE(window.skin(), u"Orange/Update"_s);
        window.click();
        QCOMPARE(window.status(), QString());
        ++m_clicks;
    }
    runToEnd();
    if (QTest::currentTestFailed())
        return;
    QVERIFY_NO_PROBLEMS(problemsComplete(packageDir(), m_v2, m_v1));
}

Stage tst_CrashSoak::stageOf() const
{
    const QString dir = packageDir();
    const QString version = QString::fromUtf8(readFile(QDir(dir).filePath(kVersionMarker)));
    if (version == m_v2.version && !QFile::exists(QDir(dir).filePath(kPartialMarker)))
        return filesNotAt(dir, m_v2.assets).isEmpty()
                && readFile(QDir(dir).filePath(kAssetStamp)) == m_v2.assetsVersion.toUtf8()
            ? Stage::Done
            : Stage::Package;
    const qsizetype lagging = filesNotAt(dir, m_v2.package).size();
    if (lagging == 0)
        return Stage::AllFiles;
    return lagging == m_changedFiles ? Stage::NotStarted : Stage::Files;
}

void tst_CrashSoak::killedUpdatesLeaveOldOrNewFiles()
{
    const int kills = envInt("ZEPHYN_SOAK_KILLS", 30);
    const quint32 seed
        = quint32(envInt("ZEPHYN_SOAK_SEED", int(QRandomGenerator::global()->bounded(1 << 30))));
    QRandomGenerator random(seed);

    // One whole update, to spread the kills over its length.
    restoreVersion1();
    qint64 fullMs = 0;
    runToEnd(&fullMs);
    if (QTest::currentTestFailed())
        return;
    QVERIFY_NO_PROBLEMS(problemsComplete(packageDir(), m_v2, m_v1));
    m_timeoutMs = int(qMax<qint64>(60000, fullMs * 20));
    const int downloads = int(m_changedFiles + m_v2.assets.size());
    const int perFileMs = int(qMax<qint64>(1, fullMs / downloads));

    int killed = 0;
    int endedFirst = 0;
    int reruns = 0;
    int temporaries = 0;
    int chained = 0;
    QMap<Stage, int> stages[2]; // by timed and aimed kills
    int timedQuarters[4] = {}; // timed kills by the quarter of an update's length they came in
    bool fresh = true; // the folder holds a completed update: start again from version 1
    while (killed < kills) {
        if (fresh || waitsForClick() || random.bounded(4) != 0) {
            restoreVersion1();
            fresh = false;
        } else {
            ++chained; // killed again while repairing what the last kill left
        }
        const bool aimed = killed % 2 == 1;
        KillPlan plan;
        if (aimed) {
            plan.fileRequest = int(random.bounded(downloads));
            plan.afterMs = int(random.bounded(2 * perFileMs + 1));
        } else {
            plan.afterMs = int(random.bounded(int(fullMs) + 1));
        }
        int exitCode = -1;
        const RunEnd end = runLauncher(plan, &exitCode);
        QVERIFY2(end != RunEnd::Hung, qPrintable(QString::fromLocal8Bit(m_output)));
        if (end == RunEnd::Ended) {
            ++endedFirst; // finished before its moment came
            QCOMPARE(exitCode, 0);
            fresh = true;
            continue;
        }
        ++killed;
        int found = 0;
        const QStringList problems = problemsBetween(packageDir(), m_v1, m_v2, &found);
        QVERIFY2(problems.isEmpty(),
                 qPrintable(u"kill %1 (seed %2, %3 ms after %4): %5"_s.arg(killed)
                                .arg(seed)
                                .arg(plan.afterMs)
                                .arg(aimed ? u"packed file request %1"_s.arg(plan.fileRequest)
                                           : u"the start"_s)
                                .arg(problems.join(u"; "))));
        temporaries += found;
        ++stages[aimed ? 1 : 0][stageOf()];
        if (!aimed)
            ++timedQuarters[qMin<qint64>(3, 4 * plan.afterMs / qMax<qint64>(fullMs, 1))];
        if (random.bounded(5) == 0 || killed == kills) {
            rerunCompletes();
            if (QTest::currentTestFailed())
                return;
            ++reruns;
            fresh = true;
        }
    }

    qint64 bytes = 0;
    for (const TestFile& file : m_v2.package + m_v2.assets)
        bytes += file.content.size();
    qInfo("soak: seed %u; one update: %lld ms, %d of %lld files to download, %lld bytes in all",
          seed, fullMs, downloads, qlonglong(m_v2.package.size() + m_v2.assets.size()), bytes);
    qInfo("soak: %d kills (%d on a folder a kill had left), %d runs ended before their kill, "
          "%d reruns completed the update (%d after a click in the window), %d temporaries "
          "found",
          killed, chained, endedFirst, reruns, m_clicks, temporaries);
    qInfo("soak: timed kills by quarter of an update's length: %d, %d, %d, %d", timedQuarters[0],
          timedQuarters[1], timedQuarters[2], timedQuarters[3]);
    for (const int mode : { 0, 1 }) {
        for (auto it = stages[mode].cbegin(); it != stages[mode].cend(); ++it)
            qInfo("soak: %s kills %s: %d", mode == 0 ? "timed" : "aimed", stageName(it.key()),
                  it.value());
    }
}

QTEST_MAIN(tst_CrashSoak)
#include "tst_crashsoak.moc"
