/*
 * Checks the environment that clientEnvironment() builds for the game client out of the launcher's
 * own environment, a revision, the marker file paths, a program path and an asset base. Each test
 * fills a QProcessEnvironment by hand, passes it in and inspects the returned one. The tests start
 * no process and leave the variables of the test process itself alone. The portal and bootstrap
 * code tests run once for each row of their data slot.
 */
#include "launcher/session/clientenvironment.h"

#include <QTest>

using namespace Qt::StringLiterals;

class tst_ClientEnvironment : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void launcherVariables();
    void portal_data();
    void portal();
    void bootstrapCode_data();
    void bootstrapCode();
};

void tst_ClientEnvironment::launcherVariables()
{
    QProcessEnvironment launcher;
    launcher.insert(u"PATH"_s, u"/usr/bin"_s);
    // An old value in the input tells replacing from merely filling a gap: the result must hold
    // 1.4.2, not stale.
    launcher.insert(u"ZEPHYN_CLIENT_REVISION"_s, u"stale"_s);
    const ClientMarkers markers = ClientMarkers::in(u"/home/p/.local/share/Zephyn/Launcher"_s);
    const QProcessEnvironment env = clientEnvironment(
        launcher, u"1.4.2"_s, markers, u"/opt/zephyn/zephyn-launcher"_s, u"https://cdn.example"_s);
    QCOMPARE(env.value(u"PATH"_s), u"/usr/bin"_s); // inherited
    QCOMPARE(env.value(u"ZEPHYN_LAUNCHER"_s), u"1"_s);
    QCOMPARE(env.value(u"ZEPHYN_CLIENT_REVISION"_s), u"1.4.2"_s); // replaced
    QCOMPARE(env.value(u"ZEPHYN_RESTART_FILE"_s),
             u"/home/p/.local/share/Zephyn/Launcher/.restart"_s);
    QCOMPARE(env.value(u"ZEPHYN_SHOW_FILE"_s),
             u"/home/p/.local/share/Zephyn/Launcher/.show-launcher"_s);
    QCOMPARE(env.value(u"ZEPHYN_SSO_SWITCH_FILE"_s),
             u"/home/p/.local/share/Zephyn/Launcher/.sso-switch"_s);
    QCOMPARE(env.value(u"ZEPHYN_LAUNCHER_BIN"_s), u"/opt/zephyn/zephyn-launcher"_s);
    QCOMPARE(env.value(u"ZEPHYN_ASSET_BASE"_s), u"https://cdn.example"_s);
}

void tst_ClientEnvironment::portal_data()
{
    QTest::addColumn<QString>("portal"); // null: unset
    QTest::addColumn<bool>("set");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");

    QTest::newRow("scheme, host and port") << u"https://login.vanor.example:8443/portal"_s << true
                                           << u"https"_s << u"login.vanor.example"_s << u"8443"_s;
    QTest::newRow("no port: present and empty")
        << u"http://login.vanor.example/"_s << true << u"http"_s << u"login.vanor.example"_s
        << QString();
    // Scheme and host are expected in lower case, and port 443 is passed on although it is the
    // default of https.
    QTest::newRow("host in capitals") << u"HTTPS://Login.Vanor.Example:443"_s << true << u"https"_s
                                      << u"login.vanor.example"_s << u"443"_s;
    QTest::newRow("unset") << QString() << false << QString() << QString() << QString();
    // This string is empty but not null, so the test does set the variable; the outcome must equal
    // that of the unset row.
    QTest::newRow("empty") << u""_s << false << QString() << QString() << QString();
}

void tst_ClientEnvironment::portal()
{
    QFETCH(QString, portal);
    QFETCH(bool, set);
    QFETCH(QString, scheme);
    QFETCH(QString, host);
    QFETCH(QString, port);

    QProcessEnvironment launcher;
    // Tests for null, not for empty, or the rows "unset" and "empty" would be the same case.
    if (!portal.isNull())
        launcher.insert(u"ZEPHYN_PORTAL_URL"_s, portal);
    // The host is preset in every row: a usable portal must overwrite it, otherwise it must come
    // through untouched.
    launcher.insert(u"XLC_LOGIN_HOST"_s, u"inherited.example"_s);
    const QProcessEnvironment env
        = clientEnvironment(launcher, {}, ClientMarkers::in(u"/d"_s), {}, {});
    if (!set) {
        // Nothing set by the launcher: inherited values pass through.
        QVERIFY(!env.contains(u"XLC_LOGIN_SCHEME"_s));
        QVERIFY(!env.contains(u"XLC_LOGIN_PORT"_s));
        QCOMPARE(env.value(u"XLC_LOGIN_HOST"_s), u"inherited.example"_s);
        return;
    }
    QCOMPARE(env.value(u"XLC_LOGIN_SCHEME"_s), scheme);
    QCOMPARE(env.value(u"XLC_LOGIN_HOST"_s), host);
    // An absent variable also reads as an empty string, so only contains() shows that the port is
    // present and empty.
    QVERIFY(env.contains(u"XLC_LOGIN_PORT"_s));
    QCOMPARE(env.value(u"XLC_LOGIN_PORT"_s), port);
}

void tst_ClientEnvironment::bootstrapCode_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("present");
    QTest::newRow("handed on") << u"a1b2c3"_s << true;
    QTest::newRow("empty is not set") << u""_s << false;
}

void tst_ClientEnvironment::bootstrapCode()
{
    QFETCH(QString, code);
    QFETCH(bool, present);
    QProcessEnvironment launcher;
    launcher.insert(u"ZEPHYN_PLAY_BOOTSTRAP_CODE"_s, code);
    const QProcessEnvironment env
        = clientEnvironment(QProcessEnvironment(), {}, ClientMarkers::in(u"/d"_s), {}, {});
    // Without a code in the input the variable must be missing altogether, not present and empty.
    QVERIFY(!env.contains(u"ZEPHYN_PLAY_BOOTSTRAP_CODE"_s));
    const QProcessEnvironment withCode
        = clientEnvironment(launcher, {}, ClientMarkers::in(u"/d"_s), {}, {});
    // Looks at the value only, so the empty row passes whether the variable is dropped or kept
    // empty.
    QCOMPARE(!withCode.value(u"ZEPHYN_PLAY_BOOTSTRAP_CODE"_s).isEmpty(), present);
    if (present)
        QCOMPARE(withCode.value(u"ZEPHYN_PLAY_BOOTSTRAP_CODE"_s), code);
}

QTEST_APPLESS_MAIN(tst_ClientEnvironment)
#include "tst_clientenvironment.moc"
