// The real zephyn-launcher executable, offscreen, against a small CDN on the test server.
#include "launcher/session/instancelock.h"
#include "launcherfixture.h"
#include "zephyn/buildconfig.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

// Runs the built launcher as a child process and judges it from outside: by its exit code, its
// output, the files below a temporary home and the requests that reach the CDN. The CDN answers
// from this process's event loop, so a wait that depends on its answers has to go through the QTRY
// macros or qWaitFor(); QProcess::waitForFinished() blocks that loop.
class tst_LauncherProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void patchInstallsStartsAndEnds();
    void clientOutlivesTheLauncher();
    void versionAndHelp_data();
    void versionAndHelp();
    void withoutDisplay();
    void twoLaunchersRace_data();
    void twoLaunchersRace();
    void secondStartShowsTheFirst();
    void developerShortcutTakesNoLock();
    void launcherPathIsReplacedWhole_data();
    void launcherPathIsReplacedWhole();
    void killedLaunchersLockIsTakenOver();
    void handOverWaitsForTheOldLauncher();
    void hostileCdnCannotReachTheDisk();

private:
    // Redirects the home, data and config folders below `home` and the CDN address to `cdn`, so
    // both must outlive the process started with it. Tests adjust single variables afterwards; a
    // later insert() replaces the value set here.
    QProcessEnvironment launcherEnvironment(const QTemporaryDir& home, const TestCdn& cdn) const;
    // Runs the launcher's developer shortcut with the descriptor's "desktop" object until it
    // ends; its exit code.
    int runDeveloperShortcut(const QTemporaryDir& home, const TestCdn& cdn,
                             const QJsonObject& desktop) const;
    // Follows from the XDG_DATA_HOME that launcherEnvironment() sets. It builds the path and
    // creates nothing, so tests that lock or plant something in the folder call mkpath() first.
    static QString dataDirIn(const QTemporaryDir& home)
    {
        return home.filePath(u"data/Zephyn/Launcher"_s);
    }
};

namespace {

// Two minutes, in milliseconds. A wait ends as soon as its condition holds, so the full time
// passes only when the condition is not met.
constexpr int kLauncherWaitMs = 120000;

// Whether this test, and so the launcher it built beside it, runs under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

} // namespace

QProcessEnvironment tst_LauncherProcess::launcherEnvironment(const QTemporaryDir& home,
                                                             const TestCdn& cdn) const
{
    QProcessEnvironment env = launcherProcessEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    env.insert(u"HOME"_s, home.path());
    env.insert(u"XDG_DATA_HOME"_s, home.filePath(u"data"_s));
    env.insert(u"XDG_CONFIG_HOME"_s, home.filePath(u"config"_s));
    env.insert(u"ZEPHYN_CDN_URL"_s, cdn.base());
    env.insert(u"ENVPROBE_OUT"_s, home.filePath(u"client.json"_s));
    return env;
}

// The result -1 covers a descriptor that cannot be written, a launcher still running after the
// wait and one that crashed, so a caller comparing with 0 catches them all. The wait blocks the
// event loop the CDN answers from: the shortcut has to end without an answer from there.
int tst_LauncherProcess::runDeveloperShortcut(const QTemporaryDir& home, const TestCdn& cdn,
                                              const QJsonObject& desktop) const
{
    const QString descriptor = home.filePath(u"dev.json"_s);
    if (!writeFile(descriptor, QJsonDocument(QJsonObject { { u"desktop"_s, desktop } }).toJson()))
        return -1;
    QProcessEnvironment env = launcherEnvironment(home, cdn);
    env.insert(u"ZEPHYN_AUTOPLAY"_s, u"1"_s);
    env.insert(u"ZEPHYN_DEV_JSON"_s, descriptor);
    QProcess shortcut;
    shortcut.setProcessEnvironment(env);
    shortcut.start(QStringLiteral(LAUNCHER));
    if (!shortcut.waitForFinished(kLauncherWaitMs) || shortcut.exitStatus() != QProcess::NormalExit)
        return -1;
    return shortcut.exitCode();
}

// One run takes the whole way: read the CDN, install three files, write the markers, start the
// client and end with 0 after it. The checks then read what the run left on disk and what the
// client reported about itself.
void tst_LauncherProcess::patchInstallsStartsAndEnds()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    // Three kinds of content: an executable, 23 bytes of text repeated 1000 times to 23000, and an
    // empty file, which has to be listed in the local package document like the others.
    const QList<TestFile> files = {
        { u"bin/vanor"_s, probeBinary() },
        { u"data/realms.txt"_s, QByteArray("Iron Coast\nAshen Reach\n").repeated(1000) },
        { u"data/empty.bin"_s, QByteArray() },
    };
    TestCdn cdn;
    cdn.publishPackage(u"1.2.3"_s, files);

    QProcessEnvironment env = launcherEnvironment(home, cdn);
    const QString cdnBase = cdn.base() + u"//"_s; // logged as given, used without the slashes
    env.insert(u"ZEPHYN_CDN_URL"_s, cdnBase);
    // The probe plays the game and ends with this code. It has to be a success, since the launcher
    // is expected to end by itself after the game.
    env.insert(u"ENVPROBE_EXIT"_s, u"0"_s);

    QProcess launcher;
    launcher.setProcessEnvironment(env);
    // Arguments the launcher does not know are ignored.
    launcher.start(QStringLiteral(LAUNCHER), { u"--patch"_s, u"--no-such-option"_s });
    QVERIFY(launcher.waitForStarted());
    // The CDN lives in this process: keep its event loop turning while the launcher works.
    QTRY_VERIFY_WITH_TIMEOUT(launcher.state() == QProcess::NotRunning, 120000);
    // Reading drains the channel, so the text is kept for the failure messages as well as for the
    // check of the logged address.
    const QString log = QString::fromUtf8(launcher.readAllStandardError());
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QVERIFY2(launcher.exitCode() == 0, qPrintable(log));

    QVERIFY2(log.contains(u"launcher CDN: "_s + cdnBase + u'\n'), qPrintable(log));

    const QString dataDir = home.filePath(u"data/Zephyn/Launcher"_s);
    const QString packageDir = dataDir + u"/packages/Vanor"_s;
    for (const TestFile& file : files)
        QCOMPARE(readFile(packageDir + u'/' + file.localfile), file.content);
    // The content comparison above says nothing about permissions, and without the executable bit
    // the client could not be started.
    QVERIFY(QFileInfo(packageDir + u"/bin/vanor"_s).isExecutable());
    // The final marker holds the bare version text and the partial one must be gone; together they
    // say that the installation was carried through to its end.
    QCOMPARE(readFile(packageDir + u"/package.json.version"_s), QByteArray("1.2.3"));
    QVERIFY(!QFile::exists(packageDir + u"/partial.package.json.version"_s));
    QVERIFY(QFile::exists(dataDir + u"/launchermetadata.json"_s));

    // The local copy of the package document is checked in two ways: as plain JSON for version and
    // executable, and through PackageClient, whose parser must find all three files again.
    const QJsonObject local = readJson(packageDir + u"/package.json"_s);
    QCOMPARE(local.value(u"version"_s).toString(), u"1.2.3"_s);
    QCOMPARE(local.value(u"executable"_s).toString(), u"bin/vanor"_s);
    QCOMPARE(PackageClient()
                 .parsePackage(readFile(packageDir + u"/package.json"_s), nullptr)
                 .files.size(),
             files.size());

    // The path file lies one level above the launcher's data folder and holds the absolute path
    // alone; a line break at its end would fail the comparison.
    QCOMPARE(QString::fromUtf8(readFile(home.filePath(u"data/Zephyn/launcher.path"_s))),
             QFileInfo(QStringLiteral(LAUNCHER)).absoluteFilePath());

    // The client was started from its folder with the launcher's environment.
    const QJsonObject client = readJson(home.filePath(u"client.json"_s));
    // Both sides are made canonical because the temporary folder may itself be reached through a
    // symbolic link, which the client's own report of its folder need not show.
    QCOMPARE(QDir(client.value(u"cwd"_s).toString()).canonicalPath(),
             QDir(packageDir).canonicalPath());
    const QJsonObject clientEnv = client.value(u"env"_s).toObject();
    QCOMPARE(clientEnv.value(u"ZEPHYN_LAUNCHER"_s).toString(), u"1"_s);
    QCOMPARE(clientEnv.value(u"ZEPHYN_CLIENT_REVISION"_s).toString(), u"1.2.3"_s);
    // Compared with cdn.base() and not with `cdnBase`: the two slashes appended above must be gone
    // from what the client receives, although the log shows them.
    QCOMPARE(clientEnv.value(u"ZEPHYN_ASSET_BASE"_s).toString(), cdn.base());
    QCOMPARE(clientEnv.value(u"ZEPHYN_RESTART_FILE"_s).toString(), dataDir + u"/.restart"_s);
}

// The order matters: the client's report proves that it runs, then the launcher is killed, and
// after its sleep the client must still be able to print and leave its last file.
void tst_LauncherProcess::clientOutlivesTheLauncher()
{
    // The game keeps running, and keeps writing its log, when the launcher goes first.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, { { u"bin/vanor"_s, probeBinary() } });
    QProcessEnvironment env = launcherEnvironment(home, cdn);
    const QString done = home.filePath(u"client-done"_s);
    // Keeps the client alive for 1.5 s, so that the launcher can be killed while it still runs and
    // the printing comes after that.
    env.insert(u"ENVPROBE_SLEEP_MS"_s, u"1500"_s);
    env.insert(u"ENVPROBE_PRINT"_s, u"still running"_s);
    env.insert(u"ENVPROBE_DONE"_s, done);

    QProcess launcher;
    launcher.setProcessEnvironment(env);
    // Files instead of pipes to this test, so the output can be read however long the client
    // writes. If the client's output went through a pipe held by the launcher, the text printed
    // after the kill would be lost.
    launcher.setStandardOutputFile(home.filePath(u"out.log"_s));
    launcher.setStandardErrorFile(home.filePath(u"err.log"_s));
    launcher.start(QStringLiteral(LAUNCHER), { u"--patch"_s });
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(home.filePath(u"client.json"_s)), 120000);
    // kill() sends SIGKILL on Unix, so the launcher gets no chance to tidy up or to pass anything
    // on to the client.
    launcher.kill();
    QVERIFY(launcher.waitForFinished());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(done), 30000);
    QVERIFY(readFile(home.filePath(u"out.log"_s)).contains("still running"));
}

void tst_LauncherProcess::versionAndHelp_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("output"); // how standard output begins

    // Adjacent string literals are joined by the compiler, so the version macro has to be a
    // literal itself. The line break belongs to the expectation: nothing may follow the version on
    // its line.
    const QByteArray version = "zephyn-launcher " ZEPHYN_LAUNCHER_VERSION "\n";
    const QByteArray usage = "Usage: zephyn-launcher [--patch] [--verify]\n";
    QTest::newRow("--version") << QStringList { u"--version"_s } << version;
    QTest::newRow("--help") << QStringList { u"--help"_s } << usage;
    QTest::newRow("-h") << QStringList { u"-h"_s } << usage;
    QTest::newRow("after --patch") << QStringList { u"--patch"_s, u"--version"_s } << version;
    // With both options given, their order on the command line decides: `--help` comes first, so
    // the usage text is printed and the version is not asked for.
    QTest::newRow("the first one answers") << QStringList { u"--help"_s, u"--version"_s } << usage;
}

// The answer must come before the launcher touches anything else: no platform plugin, no file in
// the home folder, no request. A package is published all the same, so a launcher that went on
// would find something to fetch.
void tst_LauncherProcess::versionAndHelp()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, output);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, { { u"bin/vanor"_s, probeBinary() } });
    QProcessEnvironment env = launcherEnvironment(home, cdn);
    // No window can be made here: an answer that needed one would fail.
    env.insert(u"QT_QPA_PLATFORM"_s, u"no-such-platform"_s);

    QProcess launcher;
    launcher.setProcessEnvironment(env);
    launcher.start(QStringLiteral(LAUNCHER), arguments);
    QTRY_VERIFY_WITH_TIMEOUT(launcher.state() == QProcess::NotRunning, 60000);
    const QByteArray out = launcher.readAllStandardOutput();
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 0);
    // Only the beginning is compared, as the usage row names the first line and more may follow
    // it. The next check makes sure that the output still ends with a full line.
    QVERIFY2(out.startsWith(output), out.constData());
    QVERIFY(out.endsWith('\n'));
    // Compared as empty and not searched for a certain message, so even a harmless warning from Qt
    // would fail here.
    QCOMPARE(launcher.readAllStandardError(), QByteArray());
    // Nothing written, not even the launcher path file, and nothing asked of the CDN.
    QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QCOMPARE(cdn.requestCount({}), 0);
}

void tst_LauncherProcess::withoutDisplay()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    TestCdn cdn;
    QProcessEnvironment env = launcherEnvironment(home, cdn);
    // The platform set by launcherEnvironment() has to go as well: with "offscreen" left in place
    // Qt would start without a display, and the case would not arise.
    for (const QString& name : { u"QT_QPA_PLATFORM"_s, u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s })
        env.remove(name);
    QProcess launcher;
    launcher.setProcessEnvironment(env);
    launcher.start(QStringLiteral(LAUNCHER), QStringList {});
    QTRY_VERIFY_WITH_TIMEOUT(launcher.state() == QProcess::NotRunning, 60000);
    // One line, and an ordinary failure instead of Qt's abort.
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 1);
    const QByteArray error = launcher.readAllStandardError();
    // Counting the line breaks rules out further output from Qt after the launcher's own message.
    QVERIFY2(error.startsWith("zephyn-launcher: no display") && error.count('\n') == 1,
             error.constData());
    QCOMPARE(cdn.requestCount({}), 0);
}

void tst_LauncherProcess::twoLaunchersRace_data()
{
    QTest::addColumn<bool>("sameCdn"); // otherwise each sees a version of its own
    // What keeps both from taking the lock: "folder" or "FIFO" at its name, a "read-only" data
    // folder (its packages folder writable), a lock file of "another user". Then neither may
    // install or start anything.
    QTest::addColumn<QString>("obstacle");
    // The rows without an obstacle end in one installation and one start. With an obstacle, both
    // launchers are expected to stay open and idle, and each has a CDN of its own.
    QTest::newRow("one CDN") << true << QString();
    QTest::newRow("two CDNs, two versions") << false << QString();
    QTest::newRow("a folder at the lock's name") << false << u"folder"_s;
    QTest::newRow("a FIFO at the lock's name") << false << u"FIFO"_s;
    QTest::newRow("a read-only data folder") << false << u"read-only"_s;
    QTest::newRow("the lock file of another user") << false << u"another user"_s;
}

void tst_LauncherProcess::twoLaunchersRace()
{
    // Two starts on one data folder at once, both to install and play: one launcher does, the
    // other shows it and ends, and the folder holds one version whole.
    QFETCH(bool, sameCdn);
    QFETCH(QString, obstacle);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    // Root opens every file: the launchers run as another user then.
    const bool asNobody
        = ::geteuid() == 0 && (obstacle == u"read-only" || obstacle == u"another user");
    // The file is created by this process and belongs to its user. Only as root can the launchers
    // then be run under a different one.
    if (obstacle == u"another user" && ::geteuid() != 0)
        QSKIP("only root can leave a file of another user");
    const QString data = dataDirIn(home);
    const QString lock = data + u"/launcher.lock"_s;
    QVERIFY(QDir().mkpath(data + u"/packages"_s) && QDir().mkpath(home.filePath(u"config"_s)));
    // QTemporaryDir keeps its folder private to its owner, and the launchers may run as user
    // 65534. Each folder on the way is therefore opened to all, so that the obstacle is the one
    // thing that can stop them.
    const QStringList folders {
        home.path(), home.filePath(u"data"_s), home.filePath(u"data/Zephyn"_s),
        data,        data + u"/packages"_s,    home.filePath(u"config"_s)
    };
    for (const QString& folder : folders)
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
    if (obstacle == u"folder")
        QVERIFY(QDir().mkpath(lock));
    // Opening a FIFO can block until the other end is opened, so this row also shows that the
    // launcher reports the obstacle instead of hanging on it.
    if (obstacle == u"FIFO")
        QCOMPARE(::mkfifo(QFile::encodeName(lock).constData(), 0600), 0);
    // Mode 0555 lets the folder be entered and listed but no file be created in it. The packages
    // folder inside stays at 0777, so a launcher that went on without its lock could install.
    if (obstacle == u"read-only")
        QCOMPARE(::chmod(QFile::encodeName(data).constData(), 0555), 0);
    // The mode becomes 0600 with root as the owner, so a launcher running as user 65534 can open
    // the file neither for reading nor for writing.
    if (obstacle == u"another user")
        QVERIFY(writeFile(lock, {})
                && QFile::setPermissions(lock, QFile::ReadOwner | QFile::WriteOwner));
    // Builds a version whose files betray a mixture: world.txt has the same path and length in
    // both (3 bytes times 5000 is 15000) but other content, and the last file is named after its
    // version.
    const auto release = [](const char* version) {
        return QList<TestFile> { { u"bin/vanor"_s, probeBinary() },
                                 { u"data/world.txt"_s, QByteArray(version).repeated(5000) },
                                 { u"data/"_s + QLatin1String(version) + u".txt"_s, version } };
    };
    TestCdn first;
    first.publishPackage(u"1.0"_s, release("1.0"));
    TestCdn second;
    second.publishPackage(u"2.0"_s, release("2.0"));
    // Both clients append to this one file, so the number of its lines is the number of starts,
    // whichever launcher made them.
    const QString starts = home.filePath(u"starts.log"_s);

    // A QProcess can be neither copied nor moved, so the array holds pointers to them.
    std::unique_ptr<QProcess> launchers[2];
    for (int i = 0; i < 2; ++i) {
        QProcessEnvironment env = launcherEnvironment(home, i == 0 || sameCdn ? first : second);
        env.insert(u"ENVPROBE_APPEND"_s, starts);
        // Keeps the first client running for a second, so that the slower launcher arrives while
        // the faster one is still busy with its game.
        env.insert(u"ENVPROBE_SLEEP_MS"_s, u"1000"_s);
        env.insert(u"ENVPROBE_EXIT"_s, u"0"_s);
        launchers[i] = std::make_unique<QProcess>();
        launchers[i]->setProcessEnvironment(env);
    }
    // Started one right after the other with no wait between, as the two are meant to compete.
    // setpriv replaces user, group and supplementary groups before it runs the launcher, so no
    // right of root remains by way of a group.
    for (auto& launcher : launchers) {
        if (asNobody)
            launcher->start(u"setpriv"_s,
                            { u"--reuid=65534"_s, u"--regid=65534"_s, u"--clear-groups"_s, u"--"_s,
                              QStringLiteral(LAUNCHER), u"--patch"_s });
        else
            launcher->start(QStringLiteral(LAUNCHER), { u"--patch"_s });
    }

    if (!obstacle.isEmpty()) {
        // Each says why in its window and in the log, and stands still: no request, no file.
        const QString why = u"Cannot lock "_s + lock + u": "_s;
        // Each read takes only what has arrived since the last one, and the message may come in
        // pieces. The text is therefore collected over the repeated tries.
        for (auto& launcher : launchers) {
            QString log;
            QTRY_VERIFY2_WITH_TIMEOUT(
                (log += QString::fromLocal8Bit(launcher->readAllStandardError())).contains(why),
                qPrintable(log), kLauncherWaitMs);
        }
        // A timeout is the expected outcome, so this line passes after the full 1.5 s. It watches
        // the first launcher; the loop after it checks that both are still running.
        QVERIFY(!launchers[0]->waitForFinished(1500));
        for (auto& launcher : launchers)
            QCOMPARE(launcher->state(), QProcess::Running);
        QCOMPARE(first.server().requestCount() + second.server().requestCount(), 0);
        QVERIFY(!QFile::exists(starts));
        QVERIFY(QDir(data + u"/packages"_s).isEmpty());
        for (auto& launcher : launchers) {
            launcher->kill();
            QVERIFY(launcher->waitForFinished());
        }
        ::chmod(QFile::encodeName(data).constData(), 0777); // so that the folder can go
        return;
    }
    // The launcher that found the lock taken must also end with 0: showing the other one is a
    // success, not an error.
    for (auto& launcher : launchers) {
        QTRY_VERIFY_WITH_TIMEOUT(launcher->state() == QProcess::NotRunning, kLauncherWaitMs);
        QVERIFY2(launcher->exitStatus() == QProcess::NormalExit && launcher->exitCode() == 0,
                 launcher->readAllStandardError().constData());
    }

    // One line means one start. Two lines would mean that the launchers played one after the other
    // or side by side.
    QCOMPARE(readFile(starts).count('\n'), 1);
    const QString packageDir = dataDirIn(home) + u"/packages/Vanor"_s;
    // Which launcher wins is left open. The marker names the winner's version, and the expected
    // files are built from it: with "2.0" the folder must hold data/2.0.txt and the world.txt of
    // 2.0.
    const QByteArray version = readFile(packageDir + u"/package.json.version"_s);
    QVERIFY2(version == "1.0" || version == "2.0", version.constData());
    for (const TestFile& file : release(version.constData()))
        QCOMPARE(readFile(packageDir + u'/' + file.localfile), file.content);
    QVERIFY(!QFile::exists(packageDir + u"/partial.package.json.version"_s));
}

void tst_LauncherProcess::secondStartShowsTheFirst()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, { { u"bin/vanor"_s, probeBinary() } });
    // The lock lives in this folder, and no launcher has run yet that could have made it.
    QVERIFY(QDir().mkpath(dataDirIn(home)));
    InstanceLock running(dataDirIn(home)); // as the running launcher holds it
    QCOMPARE(running.acquire(), InstanceLock::Outcome::Held);
    // Connected before the second launcher starts, so that its request cannot be missed.
    QSignalSpy shown(&running, &InstanceLock::activationRequested);

    QProcess second;
    second.setProcessEnvironment(launcherEnvironment(home, cdn));
    second.start(QStringLiteral(LAUNCHER), { u"--patch"_s });
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, kLauncherWaitMs);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(second.readAllStandardError().contains("already running"));
    // Tried repeatedly, because the request may still be waiting in this process's event loop when
    // the second launcher has already ended.
    QTRY_COMPARE(shown.count(), 1);
    // It touched nothing: no CDN, no installation.
    QCOMPARE(cdn.server().requestCount(), 0);
    QVERIFY(!QDir(dataDirIn(home) + u"/packages"_s).exists());
}

void tst_LauncherProcess::developerShortcutTakesNoLock()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    TestCdn cdn;
    QVERIFY(QDir().mkpath(dataDirIn(home)));
    InstanceLock running(dataDirIn(home));
    QCOMPARE(running.acquire(), InstanceLock::Outcome::Held);
    QSignalSpy shown(&running, &InstanceLock::activationRequested);
    // Runs while this process holds the lock. A launcher that wanted the lock would stop at it and
    // leave no client.json; the revision read back shows that the client started and got the
    // descriptor's value.
    QCOMPARE(
        runDeveloperShortcut(
            home, cdn, { { u"exe"_s, QStringLiteral(ENVPROBE) }, { u"revision"_s, u"local-1"_s } }),
        0);
    QCOMPARE(readJson(home.filePath(u"client.json"_s))
                 .value(u"env"_s)
                 .toObject()
                 .value(u"ZEPHYN_CLIENT_REVISION"_s),
             u"local-1"_s);
    QCOMPARE(shown.count(), 0);
}

void tst_LauncherProcess::launcherPathIsReplacedWhole_data()
{
    // What a careless local user left at "launcher.path"; "victim.txt" lies outside.
    QTest::addColumn<QString>("planted");
    QTest::newRow("a link to a file outside") << u"link"_s;
    QTest::newRow("a dangling link") << u"dangling link"_s;
    QTest::newRow("a FIFO") << u"fifo"_s; // before, the launcher waited for a reader at every start
}

void tst_LauncherProcess::launcherPathIsReplacedWhole()
{
    QFETCH(QString, planted);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString pathFile = home.filePath(u"data/Zephyn/launcher.path"_s);
    const QString victim = home.filePath(u"victim.txt"_s);
    // Creates the parent folder alone: the name launcher.path must stay free for what is planted
    // there.
    QVERIFY(QDir().mkpath(QFileInfo(pathFile).path()));
    if (planted == u"link")
        QVERIFY(writeFile(victim, "a player's own file"));
    // The two link rows share the else branch. They differ in whether the target was written
    // above, which makes the link valid or dangling.
    if (planted == u"fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(pathFile).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(victim, pathFile));
    // The developer shortcut ends the launcher right after the file is written.
    TestCdn cdn;
    QCOMPARE(runDeveloperShortcut(home, cdn, { { u"exe"_s, QStringLiteral(ENVPROBE) } }), 0);

    // The planted entry itself has to be replaced by a regular file. Writing through the link
    // would leave it in place and change or create victim.txt, which the last checks rule out.
    QVERIFY(!QFileInfo(pathFile).isSymLink());
    QVERIFY(QFileInfo(pathFile).isFile());
    QCOMPARE(readFile(pathFile), QFile::encodeName(QStringLiteral(LAUNCHER)));
    if (planted == u"link")
        QCOMPARE(readFile(victim), "a player's own file");
    else
        QVERIFY(!QFileInfo::exists(victim));
}

// The lock must not outlast its holder. The launcher is first shown to hold it, then killed
// without a chance to release it, and the next one must get it at once.
void tst_LauncherProcess::killedLaunchersLockIsTakenOver()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, { { u"bin/vanor"_s, probeBinary() } });
    QProcess launcher;
    launcher.setProcessEnvironment(launcherEnvironment(home, cdn));
    launcher.start(QStringLiteral(LAUNCHER)); // waits for a click
    // Its flow runs once it holds the lock.
    QTRY_VERIFY_WITH_TIMEOUT(cdn.requestCount(TestCdn::kMetadataPath) >= 1, kLauncherWaitMs);
    {
        // The block ends this second lock object before the launcher is killed, so it cannot get
        // in the way of the last one.
        InstanceLock later(dataDirIn(home));
        QCOMPARE(later.acquire(), InstanceLock::Outcome::Shown);
    }
    launcher.kill();
    QVERIFY(launcher.waitForFinished());

    InstanceLock next(dataDirIn(home));
    QCOMPARE(next.acquire(), InstanceLock::Outcome::Held);
}

// Ordinarily a second launcher shows the first and ends, as in secondStartShowsTheFirst(). After a
// hand-over it has to wait for the lock instead and then go on as the only one.
void tst_LauncherProcess::handOverWaitsForTheOldLauncher()
{
    // This process plays the old launcher that has just started the new one and is ending.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, { { u"bin/vanor"_s, probeBinary() } });
    QVERIFY(QDir().mkpath(dataDirIn(home)));
    InstanceLock old(dataDirIn(home));
    QCOMPARE(old.acquire(), InstanceLock::Outcome::Held);
    QSignalSpy shown(&old, &InstanceLock::activationRequested);

    QProcessEnvironment env = launcherEnvironment(home, cdn);
    // Marks the environment in place, so it must be called before the environment is given to the
    // process.
    InstanceLock::handOverTo(env);
    QProcess next;
    next.setProcessEnvironment(env);
    next.start(QStringLiteral(LAUNCHER));
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT((log += QString::fromLocal8Bit(next.readAllStandardError()))
                                 .contains(u"waiting for launcher"_s),
                             kLauncherWaitMs);
    // The new launcher may announce its wait, but must not begin its work while the old one holds
    // the lock.
    QCOMPARE(cdn.server().requestCount(), 0);

    old.release(); // the old launcher ends
    // The request for the metadata shows that the lock was passed on, since the flow starts after
    // it is held. The next check makes sure that the launcher stayed open.
    QTRY_VERIFY_WITH_TIMEOUT(cdn.requestCount(TestCdn::kMetadataPath) >= 1, kLauncherWaitMs);
    QCOMPARE(next.state(), QProcess::Running);
    QCOMPARE(shown.count(), 0);
    next.kill();
    QVERIFY(next.waitForFinished());
}

void tst_LauncherProcess::hostileCdnCannotReachTheDisk()
{
    // Hint HTML naming /dev/zero as a style sheet and a FIFO as an image, and an asset version at
    // file:///dev/zero: before, every start read until memory ran out, or hung on the FIFO.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString fifo = home.filePath(u"fifo"_s);
    QVERIFY(mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, { { u"bin/vanor"_s, probeBinary() } });
    // The last image has a relative name, which leads to the same FIFO only because the launcher's
    // working directory is set to the home folder below.
    const QString richText = u"<link rel=\"stylesheet\" href=\"/dev/zero\"><table><tr><td>"
                             u"<img src=\"%1\"><img src=\"file:///dev/zero\"><img src=\"fifo\">"
                             u"</td></tr></table>"_s.arg(fifo);
    cdn.setHints(QJsonDocument(QJsonArray { QJsonObject { { u"title"_s, u"Tides"_s },
                                                          { u"richText"_s, richText } } })
                     .toJson());
    // Qt's JSON values are copies, so changing `build` leaves `metadata` as it was. Each level is
    // taken out, changed and put back into the one around it, from the innermost outwards.
    QJsonObject metadata = QJsonDocument::fromJson(cdn.served(TestCdn::kMetadataPath)).object();
    QJsonArray packages = metadata.value(u"packages"_s).toArray();
    QJsonObject package = packages.first().toObject();
    QJsonArray builds = package.value(u"builds"_s).toArray();
    QJsonObject build = builds.first().toObject();
    build.insert(u"assetsversionurl"_s, u"file:///dev/zero"_s);
    builds.replace(0, build);
    package.insert(u"builds"_s, builds);
    packages.replace(0, package);
    metadata.insert(u"packages"_s, packages);
    cdn.override(TestCdn::kMetadataPath, HttpTestReply::ok(QJsonDocument(metadata).toJson()));

    QProcessEnvironment env = launcherEnvironment(home, cdn);
    env.insert(u"ENVPROBE_EXIT"_s, u"0"_s);
    // A launcher that reads /dev/zero is stopped at 2 GiB instead of taking the machine's memory.
    if (kAddressSanitizer) {
        // Options in this variable are separated by colons, so the limit is appended and what the
        // fixture may have set is kept.
        env.insert(u"ASAN_OPTIONS"_s, env.value(u"ASAN_OPTIONS"_s) + u":hard_rss_limit_mb=2048"_s);
    }
    QProcess launcher;
    launcher.setProcessEnvironment(env);
    launcher.setWorkingDirectory(home.path());
    // Runs in the child between fork and exec, so the limit holds for the launcher and for the
    // processes it starts, but not for this test.
    launcher.setChildProcessModifier([] {
        if (!kAddressSanitizer) {
            // This limits address space, 4 << 30 or 4294967296 bytes, soft and hard limit alike.
            // AddressSanitizer reserves far more than that for its shadow memory, so its build
            // uses the limit on resident memory instead.
            const rlimit limit { rlim_t(4) << 30, rlim_t(4) << 30 };
            setrlimit(RLIMIT_AS, &limit);
        }
    });
    launcher.start(QStringLiteral(LAUNCHER), { u"--patch"_s });
    // The result is kept instead of failing at once, so that a launcher that hangs can be killed
    // and its log read before the checks report it.
    const bool ended = QTest::qWaitFor([&] { return launcher.state() == QProcess::NotRunning; },
                                       kLauncherWaitMs);
    if (!ended) {
        launcher.kill();
        launcher.waitForFinished();
    }
    const QByteArray log = launcher.readAllStandardError();
    QVERIFY2(ended, "the launcher hangs");
    QVERIFY2(launcher.exitStatus() == QProcess::NormalExit && launcher.exitCode() == 0,
             log.constData());
    // It installed and played as if the hint had no pictures.
    QVERIFY(QFile::exists(home.filePath(u"client.json"_s)));
    // The asset version address was refused by its scheme before it was opened. The run still
    // succeeded, so assets that cannot be had do not keep the game from being installed and
    // started.
    QVERIFY2(log.contains("Download failed: file:///dev/zero Only http and https locations are "
                          "downloaded, not 'file:///dev/zero'"),
             log.constData());
}

// Creates a QCoreApplication, which gives the CDN its event loop without needing a display; the
// windows belong to the launchers in their own processes.
QTEST_GUILESS_MAIN(tst_LauncherProcess)
#include "tst_launcherprocess.moc"
