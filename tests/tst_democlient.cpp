/*
 * Runs the demo client as a separate process and checks how it ends, which marker files it leaves
 * behind and what it reports about its surroundings. Each test builds an environment that starts
 * from a stripped copy of the machine's, adds the launcher variables it needs and hands it to a
 * helper that returns exit code, exit status and output. Marker files and the JSON report go to a
 * temporary directory made for that one run, so no result carries over to the next.
 */
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The defaults describe a failed run, so a Run that was never filled in cannot pass for a clean
// exit with code 0.
struct Run
{
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QByteArray output; // standard output and error
};

// Blocks until the client ends or 60 seconds pass. The channels are merged so that one readAll()
// returns both streams, which lets a test search everything the client printed. An empty
// workingDirectory leaves the client in the test's own directory.
Run runClient(const QStringList& arguments, const QProcessEnvironment& env,
              const QString& workingDirectory = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workingDirectory);
    // DEMO_CLIENT must expand to a string literal, because QStringLiteral works at compile time.
    // The arguments go over as a list without a shell, so spaces inside one need no quoting.
    process.start(QStringLiteral(DEMO_CLIENT), arguments);
    process.waitForFinished(60000);
    return { process.exitCode(), process.exitStatus(), process.readAll() };
}

// The machine's environment without anything a launcher hands over.
QProcessEnvironment cleanEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // keys() returns a separate list, so removing entries does not disturb the loop. Without the
    // removal, variables inherited from the calling shell could reach the row that expects no
    // launcher.
    for (const QString& key : env.keys()) {
        if (key.startsWith(u"ZEPHYN_") || key.startsWith(u"XLC_"))
            env.remove(key);
    }
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    return env;
}

} // namespace

class tst_DemoClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void automaticEnd_data();
    void automaticEnd();
    void dumpsWhatItWasGiven();
};

// Qt Test pairs this with automaticEnd() by name and runs that once per row. Values are streamed
// in the order of the addColumn() calls and must match their types.
void tst_DemoClient::automaticEnd_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("startedByLauncher");
    QTest::addColumn<bool>("crashes");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("restartMarker");
    QTest::addColumn<bool>("showMarker");

    QTest::newRow("quit") << QStringList { u"--auto-quit"_s } << true << false << 0 << false
                          << false;
    QTest::newRow("exit code alone")
        << QStringList { u"--exit-code"_s, u"7"_s } << true << false << 7 << false << false;
    QTest::newRow("stay, then quit")
        << QStringList { u"--stay"_s, u"100"_s } << true << false << 0 << false << false;
    QTest::newRow("restart") << QStringList { u"--auto-restart"_s } << true << false << 0 << true
                             << false;
    QTest::newRow("restart with an exit code")
        << QStringList { u"--auto-restart"_s, u"--exit-code"_s, u"5"_s } << true << false << 5
        << true << false;
    // The exit code 0 here only fills the column; automaticEnd() does not compare it when a crash
    // is expected.
    QTest::newRow("crash") << QStringList { u"--auto-crash"_s } << true << true << 0 << false
                           << false;
    QTest::newRow("show the launcher, then quit")
        << QStringList { u"--show-launcher-after"_s, u"0"_s, u"--stay"_s, u"200"_s } << true
        << false << 0 << false << true;
    // No launcher variables are set for this row, so the client has no restart path to write to:
    // it must exit with 3 and leave no marker.
    QTest::newRow("restart without a launcher")
        << QStringList { u"--auto-restart"_s } << false << false << 3 << false << false;
    QTest::newRow("exit code that is no number")
        << QStringList { u"--exit-code"_s, u"x"_s } << true << false << 2 << false << false;
}

void tst_DemoClient::automaticEnd()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, startedByLauncher);
    QFETCH(bool, crashes);
    QFETCH(int, exitCode);
    QFETCH(bool, restartMarker);
    QFETCH(bool, showMarker);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString restart = dir.filePath(u".restart"_s);
    const QString show = dir.filePath(u".show-launcher"_s);
    QProcessEnvironment env = cleanEnvironment();
    if (startedByLauncher) {
        env.insert(u"ZEPHYN_LAUNCHER"_s, u"1"_s);
        env.insert(u"ZEPHYN_RESTART_FILE"_s, restart);
        env.insert(u"ZEPHYN_SHOW_FILE"_s, show);
    }

    const Run run = runClient(arguments, env);
    QCOMPARE(run.status, crashes ? QProcess::CrashExit : QProcess::NormalExit);
    // QProcess gives a meaningful exit code only after a normal exit.
    if (!crashes)
        QCOMPARE(run.exitCode, exitCode);
    // Both markers are compared in every row, so one that appears unasked fails the test just as a
    // missing one does.
    QCOMPARE(QFile::exists(restart), restartMarker);
    QCOMPARE(QFile::exists(show), showMarker);
}

void tst_DemoClient::dumpsWhatItWasGiven()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString secret = u"bootstrap-9f2c-secret"_s;
    QProcessEnvironment env = cleanEnvironment();
    const QList<std::pair<QString, QString>> given = {
        { u"ZEPHYN_LAUNCHER"_s, u"1"_s },
        { u"ZEPHYN_CLIENT_REVISION"_s, u"1.4.2.9f3c1"_s },
        { u"ZEPHYN_RESTART_FILE"_s, dir.filePath(u".restart"_s) },
        { u"ZEPHYN_SHOW_FILE"_s, dir.filePath(u".show-launcher"_s) },
        { u"ZEPHYN_SSO_SWITCH_FILE"_s, dir.filePath(u".sso-switch"_s) },
        { u"ZEPHYN_LAUNCHER_BIN"_s, u"/opt/zephyn/zephyn-launcher"_s },
        { u"XLC_LOGIN_SCHEME"_s, u"https"_s },
        { u"XLC_LOGIN_HOST"_s, u"login.vanor.example"_s },
        { u"XLC_LOGIN_PORT"_s, QString() }, // present and empty: the portal named no port
    };
    for (const auto& [name, value] : given)
        env.insert(name, value);
    // Kept out of the given list because its value must not come back: the report may only say
    // "set".
    env.insert(u"ZEPHYN_PLAY_BOOTSTRAP_CODE"_s, secret);

    const QString dump = dir.filePath(u"env.json"_s);
    const Run run = runClient(
        { u"--dump-env"_s, dump, u"--auto-quit"_s, u"--realm"_s, u"eu west"_s }, env, dir.path());
    QCOMPARE(run.status, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);

    QFile file(dump);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // Searches the raw bytes rather than the parsed object, so a leak under any key, or among the
    // arguments, is caught too.
    QVERIFY(!bytes.contains(secret.toUtf8()));
    QVERIFY(!run.output.contains(secret.toUtf8()));
    const QJsonObject report = QJsonDocument::fromJson(bytes).object();
    const QJsonObject environment = report.value(u"environment"_s).toObject();
    // An absent key yields an undefined value, which differs from an empty string, so the empty
    // port must really be in the report.
    for (const auto& [name, value] : given)
        QCOMPARE(environment.value(name), QJsonValue(value));
    // isNull() is false for a missing key, so the client has to list this variable with an
    // explicit JSON null.
    QVERIFY(environment.value(u"ZEPHYN_ASSET_BASE"_s).isNull()); // not handed over
    QCOMPARE(environment.value(u"ZEPHYN_PLAY_BOOTSTRAP_CODE"_s), QJsonValue(u"set"_s));
    // The space shows that the argument arrived whole: split in two, the last entry would be
    // "west".
    QCOMPARE(report.value(u"arguments"_s).toArray().last(), QJsonValue(u"eu west"_s));
    // Canonical paths are compared because the temporary directory may be reached through a
    // symbolic link.
    QCOMPARE(QDir(report.value(u"workingDirectory"_s).toString()).canonicalPath(),
             QDir(dir.path()).canonicalPath());
}

QTEST_GUILESS_MAIN(tst_DemoClient)
#include "tst_democlient.moc"
