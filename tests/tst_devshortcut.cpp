/*
 * Checks runDeveloperShortcut(), which starts a client named in a JSON descriptor, by calling it
 * in the test's own process with a hand-built environment. The client is a probe program that
 * records its environment, arguments and working folder in a file and ends the way ENVPROBE_EXIT
 * tells it to. One test runs a table of inputs and compares the return value and whether that
 * record exists; the other reads the record to see what the client was given.
 */
#include "installfixture.h"
#include "launcher/session/devshortcut.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class tst_DevShortcut : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void outcome_data();
    void outcome();
    void clientEnvironment();

private:
    QString writeDescriptor(const QByteArray& json);

    std::unique_ptr<QTemporaryDir> m_dir;
    // Only a path until a probe writes there, so a file at it proves that a client ran.
    QString m_probeOut;
};

// Qt Test calls this before each data row as well, so a record left by one row can't make the next
// look as if its client had started.
void tst_DevShortcut::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_probeOut = m_dir->filePath(u"probe.json"_s);
}

// Fills in the placeholders and returns the file's path, or a null string when writing fails. The
// paths go in unescaped, so they must hold no quote or backslash.
QString tst_DevShortcut::writeDescriptor(const QByteArray& json)
{
    const QString path = m_dir->filePath(u"dev.json"_s);
    QByteArray text = json;
    text.replace("%EXE%", ENVPROBE);
    text.replace("%CWD%", m_dir->path().toUtf8());
    return writeFile(path, text) ? path : QString();
}

void tst_DevShortcut::outcome_data()
{
    QTest::addColumn<QString>("autoplay");
    QTest::addColumn<QByteArray>("descriptor"); // empty: ZEPHYN_DEV_JSON unset
    QTest::addColumn<QString>("exit"); // how the client ends
    QTest::addColumn<bool>("handled"); // the launcher exits with 0
    QTest::addColumn<bool>("ran"); // the client was started

    const QByteArray valid = R"({"desktop":{"exe":"%EXE%","cwd":"%CWD%","revision":"r1"}})";
    QTest::newRow("exit code 3 ends the launcher") << u"1"_s << valid << u"3"_s << true << true;
    QTest::newRow("exit code 0") << u"1"_s << valid << u"0"_s << true << true;
    // The one row where the results differ: the client ran and left its record, yet the launcher
    // must carry on.
    QTest::newRow("crash falls back") << u"1"_s << valid << u"crash"_s << false << true;
    QTest::newRow("autoplay true") << u"true"_s << valid << u"0"_s << false << false;
    QTest::newRow("autoplay with a leading space") << u" 1"_s << valid << u"0"_s << false << false;
    // Read as a number this would be 1; the switch is the exact text "1".
    QTest::newRow("autoplay 01") << u"01"_s << valid << u"0"_s << false << false;
    QTest::newRow("autoplay unset") << QString() << valid << u"0"_s << false << false;
    QTest::newRow("descriptor unset") << u"1"_s << QByteArray() << u"0"_s << false << false;
    // The exe is a real program but sits outside "desktop", so it must not be started.
    QTest::newRow("no desktop") << u"1"_s << QByteArray(R"({"exe":"%EXE%"})") << u"0"_s << false
                                << false;
    QTest::newRow("empty exe") << u"1"_s << QByteArray(R"({"desktop":{"exe":""}})") << u"0"_s
                               << false << false;
    QTest::newRow("exe not a string")
        << u"1"_s << QByteArray(R"({"desktop":{"exe":7}})") << u"0"_s << false << false;
    QTest::newRow("missing exe file")
        << u"1"_s << QByteArray(R"({"desktop":{"exe":"%CWD%/nothing-here"}})") << u"0"_s << false
        << false;
    // This names the descriptor itself: unlike in the row above the file exists, but it holds
    // JSON, not a program.
    QTest::newRow("exe that cannot run")
        << u"1"_s << QByteArray(R"({"desktop":{"exe":"%CWD%/dev.json"}})") << u"0"_s << false
        << false;
    QTest::newRow("not JSON") << u"1"_s << QByteArray("desktop: exe") << u"0"_s << false << false;
}

void tst_DevShortcut::outcome()
{
    QFETCH(QString, autoplay);
    QFETCH(QByteArray, descriptor);
    QFETCH(QString, exit);
    QFETCH(bool, handled);
    QFETCH(bool, ran);

    QProcessEnvironment env;
    // Null means unset; an empty but non-null value would still be inserted.
    if (!autoplay.isNull())
        env.insert(u"ZEPHYN_AUTOPLAY"_s, autoplay);
    if (!descriptor.isEmpty())
        env.insert(u"ZEPHYN_DEV_JSON"_s, writeDescriptor(descriptor));
    env.insert(u"ENVPROBE_OUT"_s, m_probeOut);
    env.insert(u"ENVPROBE_EXIT"_s, exit);

    QCOMPARE(runDeveloperShortcut(env, u"/opt/zephyn/zephyn-launcher"_s), handled);
    QCOMPARE(QFile::exists(m_probeOut), ran);
}

void tst_DevShortcut::clientEnvironment()
{
    QProcessEnvironment env;
    env.insert(u"ZEPHYN_AUTOPLAY"_s, u"1"_s);
    env.insert(u"ZEPHYN_DEV_JSON"_s,
               writeDescriptor(R"({"desktop":{"exe":"%EXE%","cwd":"%CWD%"}})"));
    env.insert(u"ZEPHYN_CLIENT_ARGS"_s, u"--realm \"Iron Coast\""_s);
    env.insert(u"ENVPROBE_OUT"_s, m_probeOut);
    env.insert(u"INHERITED_SETTING"_s, u"kept"_s);

    QVERIFY(runDeveloperShortcut(env, u"/opt/zephyn/zephyn-launcher"_s));
    const QJsonObject record = readJson(m_probeOut);
    const QJsonObject childEnv = record.value(u"env"_s).toObject();
    QCOMPARE(childEnv.value(u"ZEPHYN_LAUNCHER"_s).toString(), u"1"_s);
    QVERIFY(
        childEnv.contains(u"ZEPHYN_CLIENT_REVISION"_s)); // present although the descriptor has none
    // A missing key would also compare equal here; only the contains() check tells it from an
    // empty value.
    QCOMPARE(childEnv.value(u"ZEPHYN_CLIENT_REVISION"_s).toString(), QString());
    QCOMPARE(childEnv.value(u"ZEPHYN_LAUNCHER_BIN"_s).toString(), u"/opt/zephyn/zephyn-launcher"_s);
    QCOMPARE(childEnv.value(u"INHERITED_SETTING"_s).toString(), u"kept"_s);
    // The quotes group words and are then dropped: two arguments, not three.
    QCOMPARE(record.value(u"args"_s).toArray(), QJsonArray({ u"--realm"_s, u"Iron Coast"_s }));
    // Both sides are resolved, as the temporary folder may be reached through a symbolic link.
    QCOMPARE(QFileInfo(record.value(u"cwd"_s).toString()).canonicalFilePath(),
             QFileInfo(m_dir->path()).canonicalFilePath());
}

QTEST_GUILESS_MAIN(tst_DevShortcut)
#include "tst_devshortcut.moc"
