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
// ZEPHYN_KILLPOINT_STRIDE: kill at every STRIDE-th call (1: every call, as scripts/soak runs it);
// by default the stride gives about kShortPoints kill points per case.
// ZEPHYN_KILLPOINT_FIRST: the first call to kill at (default: the stride's middle).
#include "launcherfixture.h"
#include "releasefixture.h"
#include "testcdn.h"

#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

constexpr int kShortPoints = 24;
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
    return r;
}

int envInt(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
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
    // Bytes of packed files the CDN served since its requests were last cleared, and the files
    // of `release` they were for.
    qint64 servedFileBytes(const Release& release, QSet<QString>* files);

    QTemporaryDir m_work;
    TestCdn m_cdn;
    Release m_releases[3];
    QString m_pristine; // the data folder with version 1 installed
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

    publishRelease(m_cdn, m_releases[1]);
    runToEnd();
    if (QTest::currentTestFailed())
        return;
    QVERIFY_NO_PROBLEMS(problemsComplete(packageDir(), m_releases[1], m_releases[0]));
    m_pristine = m_work.filePath(u"pristine"_s);
    QVERIFY(copyTree(dataHome(), m_pristine));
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

qint64 tst_KillPoints::servedFileBytes(const Release& release, QSet<QString>* files)
{
    QHash<QByteArray, QStringList> byPath;
    for (const TestFile& file : release.package)
        byPath[m_cdn.packedPath(file.localfile)].append(file.localfile);
    qint64 bytes = 0;
    for (const HttpTestRequest& request : m_cdn.server().requests()) {
        const QByteArray path = request.path();
        if (!path.contains("/files/"))
            continue;
        bytes += m_cdn.served(path).size(); // the server answers every request whole
        for (const QString& name : byPath.value(path))
            files->insert(name);
    }
    return bytes;
}

void tst_KillPoints::everyCallRecovers_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::newRow("first installation") << 0 << 1;
    QTest::newRow("update") << 1 << 2;
}

void tst_KillPoints::everyCallRecovers()
{
    QFETCH(int, from);
    QFETCH(int, to);
    const Release& old = m_releases[from];
    const Release& next = m_releases[to];
    publishRelease(m_cdn, next);

    // A clean run, to count its calls and what it fetches.
    restore(from);
    m_cdn.server().clearRequests();
    runToEnd();
    if (QTest::currentTestFailed())
        return;
    QVERIFY_NO_PROBLEMS(problemsComplete(packageDir(), next, old));
    QVERIFY_NO_PROBLEMS(leftovers(next));
    const int calls = int(readFile(callLog()).count('\n'));
    QVERIFY(calls > 0);
    QSet<QString> cleanFetched;
    const qint64 cleanBytes = servedFileBytes(next, &cleanFetched);

    const int stride = qMax(1, envInt("ZEPHYN_KILLPOINT_STRIDE", calls / kShortPoints));
    const int first = qBound(1, envInt("ZEPHYN_KILLPOINT_FIRST", (stride + 1) / 2), stride);
    int kills = 0;
    int reused = 0; // files in place after a kill, which the recovering run did not fetch again
    qint64 recoveredBytes = 0;
    QMap<QByteArray, int> kinds;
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
        const QString where = u"killed before call %1 (%2)"_s.arg(n).arg(QString::fromUtf8(call));

        const QStringList torn = problemsBetween(packageDir(), old, next);
        QVERIFY2(torn.isEmpty(), qPrintable(where + u": "_s + torn.join(u"; "_s)));
        QSet<QString> inPlace; // an empty file too only when it exists
        for (const TestFile& file : next.package) {
            const QByteArray onDisk = readFile(QDir(packageDir()).filePath(file.localfile));
            if (!onDisk.isNull() && onDisk == file.content)
                inPlace.insert(file.localfile);
        }
        qint64 need = 0;
        QSet<QByteArray> needed;
        for (const TestFile& file : next.package) {
            const QByteArray path = m_cdn.packedPath(file.localfile);
            if (!inPlace.contains(file.localfile) && !needed.contains(path)) {
                needed.insert(path);
                need += m_cdn.served(path).size();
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
        QSet<QString> fetched;
        const qint64 bytes = servedFileBytes(next, &fetched);
        const QSet<QString> again = fetched & inPlace;
        QVERIFY2(again.isEmpty(),
                 qPrintable(where + u": fetched again though in place: "_s
                            + QStringList(again.cbegin(), again.cend()).join(u", "_s)));
        QVERIFY2(
            bytes <= need,
            qPrintable(where
                       + u": %1 bytes of packed files served, %2 needed"_s.arg(bytes).arg(need)));
        reused += int((inPlace & cleanFetched).size());
        recoveredBytes += bytes;
    }
    QStringList byKind;
    for (auto it = kinds.cbegin(); it != kinds.cend(); ++it)
        byKind.append(u"%1 %2"_s.arg(QString::fromLatin1(it.key())).arg(it.value()));
    qInfo("killpoints: %s: %d calls in a clean run (%lld bytes of packed files); %d kills at "
          "every %d from call %d (%s), all recovered; %d files in place after a kill not fetched "
          "again; %lld bytes served to the recovering runs",
          QTest::currentDataTag(), calls, qlonglong(cleanBytes), kills, stride, first,
          qPrintable(byKind.join(u", "_s)), reused, qlonglong(recoveredBytes));
}

QTEST_MAIN(tst_KillPoints)
#include "tst_killpoints.moc"
