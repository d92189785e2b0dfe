// The real zephyn-launcher executable, offscreen, against a small CDN on the test server.
#include "launcherfixture.h"
#include "zephyn/buildconfig.h"

#include <QDir>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class tst_LauncherProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void patchInstallsStartsAndEnds();
    void clientOutlivesTheLauncher();
    void versionAndHelp_data();
    void versionAndHelp();

private:
    QProcessEnvironment launcherEnvironment(const QTemporaryDir& home, const TestCdn& cdn) const;
};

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

void tst_LauncherProcess::patchInstallsStartsAndEnds()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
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
    env.insert(u"ENVPROBE_EXIT"_s, u"0"_s);

    QProcess launcher;
    launcher.setProcessEnvironment(env);
    // Arguments the launcher does not know are ignored.
    launcher.start(QStringLiteral(LAUNCHER), { u"--patch"_s, u"--no-such-option"_s });
    QVERIFY(launcher.waitForStarted());
    // The CDN lives in this process: keep its event loop turning while the launcher works.
    QTRY_VERIFY_WITH_TIMEOUT(launcher.state() == QProcess::NotRunning, 120000);
    const QString log = QString::fromUtf8(launcher.readAllStandardError());
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QVERIFY2(launcher.exitCode() == 0, qPrintable(log));

    QVERIFY2(log.contains(u"launcher CDN: "_s + cdnBase + u'\n'), qPrintable(log));

    const QString dataDir = home.filePath(u"data/Zephyn/Launcher"_s);
    const QString packageDir = dataDir + u"/packages/Vanor"_s;
    for (const TestFile& file : files)
        QCOMPARE(readFile(packageDir + u'/' + file.localfile), file.content);
    QVERIFY(QFileInfo(packageDir + u"/bin/vanor"_s).isExecutable());
    QCOMPARE(readFile(packageDir + u"/package.json.version"_s), QByteArray("1.2.3"));
    QVERIFY(!QFile::exists(packageDir + u"/partial.package.json.version"_s));
    QVERIFY(QFile::exists(dataDir + u"/launchermetadata.json"_s));

    const QJsonObject local = readJson(packageDir + u"/package.json"_s);
    QCOMPARE(local.value(u"version"_s).toString(), u"1.2.3"_s);
    QCOMPARE(local.value(u"executable"_s).toString(), u"bin/vanor"_s);
    QCOMPARE(PackageClient()
                 .parsePackage(readFile(packageDir + u"/package.json"_s), nullptr)
                 .files.size(),
             files.size());

    QCOMPARE(QString::fromUtf8(readFile(home.filePath(u"data/Zephyn/launcher.path"_s))),
             QFileInfo(QStringLiteral(LAUNCHER)).absoluteFilePath());

    // The client was started from its folder with the launcher's environment.
    const QJsonObject client = readJson(home.filePath(u"client.json"_s));
    QCOMPARE(QDir(client.value(u"cwd"_s).toString()).canonicalPath(),
             QDir(packageDir).canonicalPath());
    const QJsonObject clientEnv = client.value(u"env"_s).toObject();
    QCOMPARE(clientEnv.value(u"ZEPHYN_LAUNCHER"_s).toString(), u"1"_s);
    QCOMPARE(clientEnv.value(u"ZEPHYN_CLIENT_REVISION"_s).toString(), u"1.2.3"_s);
    QCOMPARE(clientEnv.value(u"ZEPHYN_ASSET_BASE"_s).toString(), cdn.base());
    QCOMPARE(clientEnv.value(u"ZEPHYN_RESTART_FILE"_s).toString(), dataDir + u"/.restart"_s);
}

void tst_LauncherProcess::clientOutlivesTheLauncher()
{
    // The game keeps running, and keeps writing its log, when the launcher goes first.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, { { u"bin/vanor"_s, probeBinary() } });
    QProcessEnvironment env = launcherEnvironment(home, cdn);
    const QString done = home.filePath(u"client-done"_s);
    env.insert(u"ENVPROBE_SLEEP_MS"_s, u"1500"_s);
    env.insert(u"ENVPROBE_PRINT"_s, u"still running"_s);
    env.insert(u"ENVPROBE_DONE"_s, done);

    QProcess launcher;
    launcher.setProcessEnvironment(env);
    launcher.setStandardOutputFile(home.filePath(u"out.log"_s));
    launcher.setStandardErrorFile(home.filePath(u"err.log"_s));
    launcher.start(QStringLiteral(LAUNCHER), { u"--patch"_s });
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(home.filePath(u"client.json"_s)), 120000);
    launcher.kill();
    QVERIFY(launcher.waitForFinished());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(done), 30000);
    QVERIFY(readFile(home.filePath(u"out.log"_s)).contains("still running"));
}

void tst_LauncherProcess::versionAndHelp_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("output"); // how standard output begins

    const QByteArray version = "zephyn-launcher " ZEPHYN_LAUNCHER_VERSION "\n";
    const QByteArray usage = "Usage: zephyn-launcher [--patch]\n";
    QTest::newRow("--version") << QStringList { u"--version"_s } << version;
    QTest::newRow("--help") << QStringList { u"--help"_s } << usage;
    QTest::newRow("after --patch") << QStringList { u"--patch"_s, u"--version"_s } << version;
    QTest::newRow("the first one answers") << QStringList { u"--help"_s, u"--version"_s } << usage;
}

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
    QVERIFY2(out.startsWith(output), out.constData());
    QVERIFY(out.endsWith('\n'));
    QCOMPARE(launcher.readAllStandardError(), QByteArray());
    // Nothing written, not even the launcher path file, and nothing asked of the CDN.
    QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QCOMPARE(cdn.requestCount({}), 0);
}

QTEST_GUILESS_MAIN(tst_LauncherProcess)
#include "tst_launcherprocess.moc"
