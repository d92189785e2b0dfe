#include "eventloop.h"
#include "launcher/client/package.h"
#include "launcher/ui/window.h"
#include "launcherfixture.h"
#include "launcherwindowaccess.h"
#include "logcapture.h"
#include "testcdn.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using Access = LauncherWindowTestAccess;

namespace {

constexpr int kWait = 60000; // generous: the machine is shared and sanitizer builds are slow
constexpr int kCarriedOn = 1;

const QString kExecutable = u"zephyn-launcher"_s;

} // namespace

class tst_SelfUpdate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void versionDecides_data();
    void versionDecides();
    void replacesLauncherFiles();
    void failedStagingLeavesFolderUntouched();
    void buildWithoutItsExecutable_data();
    void buildWithoutItsExecutable();
    void oneHandOverPerVersionAndChain();
    void handOverEndsTheFlow();
    void plantedLinks_data();
    void plantedLinks();
    void executableThatCannotBeReplacedIsNotRestarted();

private:
    // Runs the start-up flow in the application's event loop, as main() queues it; true when
    // the launcher asked to quit.
    bool startAskedToQuit(Launcher& launcher);
    std::unique_ptr<Launcher> launcherIn(TestCdn& cdn);
    QList<TestFile> launcherFiles() const
    {
        return { { kExecutable, probeBinary() },
                 { u"lib/libzephyn-extra.so"_s, QByteArray(3000, 'x') } };
    }

    QString m_ownVersion;
    QTemporaryDir m_settingsDir;
    std::unique_ptr<QTemporaryDir> m_temp;
    QString m_data;
    QString m_root; // the launcher's own folder
    QString m_probeOut;
};

void tst_SelfUpdate::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    isolateLauncherSettings(m_settingsDir.path());
    QVERIFY(!probeBinary().isEmpty());
    m_ownVersion = QCoreApplication::applicationVersion();
}

void tst_SelfUpdate::cleanupTestCase()
{
    QCoreApplication::setApplicationVersion(m_ownVersion);
}

void tst_SelfUpdate::init()
{
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid());
    m_data = m_temp->filePath(u"data"_s);
    m_root = m_temp->filePath(u"install/launcher"_s);
    QVERIFY(QDir().mkpath(m_data) && QDir().mkpath(m_root));
    QVERIFY(writeFile(m_root + u'/' + kExecutable, "old launcher"));
    QVERIFY(writeFile(m_root + u"/keep.txt"_s, "not part of any update"));
    resetLauncherSettings();
    QCoreApplication::setApplicationVersion(u"1.0.0"_s);

    // The new launcher is the stand-in: it records how it was started and ends.
    m_probeOut = m_temp->filePath(u"new-launcher.json"_s);
    qputenv("ENVPROBE_OUT", m_probeOut.toUtf8());
    qputenv("ENVPROBE_EXIT", "0");
}

bool tst_SelfUpdate::startAskedToQuit(Launcher& launcher)
{
    QuitWatch quit;
    const int code = runEventLoop(
        [&] {
            Access::start(*launcher.window);
            if (!quit.asked())
                QCoreApplication::exit(kCarriedOn);
        },
        kWait);
    return code == 0 && quit.asked();
}

std::unique_ptr<Launcher> tst_SelfUpdate::launcherIn(TestCdn& cdn)
{
    cdn.publishPackage(u"1.0.0"_s, { { u"bin/vanor"_s, QByteArray("game") } });
    auto launcher = std::make_unique<Launcher>(cdn, m_data);
    Access::setLauncherDir(*launcher->window, m_root);
    return launcher;
}

void tst_SelfUpdate::versionDecides_data()
{
    QTest::addColumn<QString>("own");
    QTest::addColumn<QByteArray>("published"); // the launcher version text on the CDN
    QTest::addColumn<bool>("updates");

    QTest::newRow("development build") << u"dev"_s << QByteArray("2.0.0") << false;
    QTest::newRow("same version") << u"1.0.0"_s << QByteArray("1.0.0") << false;
    QTest::newRow("same after a trailing newline") << u"1.0.0"_s << QByteArray("1.0.0\n") << false;
    QTest::newRow("same within blanks") << u"1.0.0"_s << QByteArray(" 1.0.0\t\r\n") << false;
    QTest::newRow("empty") << u"1.0.0"_s << QByteArray("\n") << false;
    QTest::newRow("newer") << u"1.0.0"_s << QByteArray("1.1.0") << true;
    QTest::newRow("lower but different") << u"1.0.0"_s << QByteArray("0.9.0") << true;
    QTest::newRow("other letter case") << u"1.0.0-beta"_s << QByteArray("1.0.0-BETA") << true;
}

void tst_SelfUpdate::versionDecides()
{
    QFETCH(QString, own);
    QFETCH(QByteArray, published);
    QFETCH(bool, updates);
    QCoreApplication::setApplicationVersion(own);
    TestCdn cdn;
    cdn.publishLauncher(u"2.0.0"_s, launcherFiles(), kExecutable);
    cdn.override(TestCdn::kLauncherVersionPath, HttpTestReply::ok(published));
    auto launcher = launcherIn(cdn);

    QCOMPARE(startAskedToQuit(*launcher), updates);
    QCOMPARE(readFile(m_root + u'/' + kExecutable) == probeBinary(), updates);
    QCOMPARE(cdn.requestCount(TestCdn::kLauncherVersionPath), own == u"dev" ? 0 : 1);
    QCOMPARE(cdn.requestCount(TestCdn::kLauncherPackagePath), updates ? 1 : 0);
    if (updates)
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_probeOut), kWait);
    else
        QVERIFY(!QDir(m_data + u"/self-update"_s).exists());
}

void tst_SelfUpdate::replacesLauncherFiles()
{
    TestCdn cdn;
    cdn.publishLauncher(u"2.0.0"_s,
                        { { kExecutable, probeBinary() },
                          { u"lib/plugins/new/libzephyn-extra.so"_s, "library" },
                          { u"docs/package.json.txt"_s, "merely named like the document" },
                          { u"assets.json"_s, "top-level asset document" },
                          { u"data/assets.json"_s, "nested asset document" },
                          { u"Assets.json"_s, "other letter case" } },
                        kExecutable);
    // Left by an update that was cut short.
    QVERIFY(writeFile(m_data + u"/self-update/leftover.bin"_s, "from an interrupted update"));
    QVERIFY(writeFile(m_data + u"/self-update/lib/half.so"_s, "half"));
    auto launcher = launcherIn(cdn);

    QVERIFY(startAskedToQuit(*launcher));
    QVERIFY2(launcher->status().isEmpty(), qPrintable(launcher->status()));

    const QMap<QString, QByteArray> expected {
        { kExecutable, probeBinary() },
        { u"keep.txt"_s, "not part of any update" },
        { u"lib/plugins/new/libzephyn-extra.so"_s, "library" },
        { u"data/assets.json"_s, "nested asset document" },
        { u"Assets.json"_s, "other letter case" },
    };
    QCOMPARE(contentsBelow(m_root).keys(), expected.keys());
    QVERIFY(contentsBelow(m_root) == expected);
    QVERIFY(!QFile::exists(m_data + u"/self-update/leftover.bin"_s));
    QVERIFY(!QFile::exists(m_data + u"/self-update/lib/half.so"_s));

    const QFileDevice::Permissions execute
        = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    QCOMPARE(QFile::permissions(m_root + u'/' + kExecutable) & execute, execute);

    QTRY_VERIFY_WITH_TIMEOUT(!QJsonDocument::fromJson(readFile(m_probeOut)).isNull(), kWait);
    const QJsonObject started = readJson(m_probeOut);
    QCOMPARE(started.value(u"args"_s).toArray(), QJsonArray());
    QCOMPARE(QFileInfo(started.value(u"cwd"_s).toString()).canonicalFilePath(),
             QFileInfo(m_root).canonicalFilePath());
}

void tst_SelfUpdate::failedStagingLeavesFolderUntouched()
{
    TestCdn cdn;
    cdn.publishLauncher(u"2.0.0"_s, launcherFiles(), kExecutable);
    cdn.override(cdn.packedPath(u"lib/libzephyn-extra.so"_s), HttpTestReply::withStatus(404));
    auto launcher = launcherIn(cdn);
    const QMap<QString, QByteArray> before = contentsBelow(m_root);

    LogCapture log;
    QVERIFY(!startAskedToQuit(*launcher));
    QVERIFY2(launcher->status().startsWith(u"Download failed: "_s), qPrintable(launcher->status()));
    QVERIFY(contentsBelow(m_root) == before);
    QVERIFY(!QFile::exists(m_probeOut));
}

void tst_SelfUpdate::buildWithoutItsExecutable_data()
{
    QTest::addColumn<QString>("executable"); // "{outside}": the absolute path of a program beside
                                             // the launcher's folder
    QTest::addColumn<bool>("listed"); // whether the build's files include it

    QTest::newRow("not among its files") << kExecutable << false;
    QTest::newRow("none named") << QString() << true;
    QTest::newRow("a folder of the build") << u"lib"_s << true;
    QTest::newRow("absolute, outside") << u"{outside}"_s << true;
    QTest::newRow("parent folder") << u"../zephyn-launcher"_s << true;
    QTest::newRow("down and out") << u"lib/../../zephyn-launcher"_s << true;
}

void tst_SelfUpdate::buildWithoutItsExecutable()
{
    QFETCH(QString, executable);
    QFETCH(bool, listed);
    // A runnable program beside the launcher's folder, not yet executable.
    const QString outside = QFileInfo(m_root + u"/../zephyn-launcher"_s).absoluteFilePath();
    QVERIFY(QFile::copy(QStringLiteral(ENVPROBE), outside));
    QVERIFY(QFile::setPermissions(outside,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                      | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    const QFileDevice::Permissions readable = QFile::permissions(outside);
    executable.replace(u"{outside}"_s, outside);
    // The running launcher's own executable, which a build lacking one must not make it restart.
    QVERIFY(QFile::remove(m_root + u'/' + kExecutable));
    QVERIFY(QFile::copy(QStringLiteral(ENVPROBE), m_root + u'/' + kExecutable));

    TestCdn cdn;
    QList<TestFile> files = launcherFiles();
    if (!listed)
        files.removeFirst();
    cdn.publishLauncher(u"2.0.0"_s, files, executable);
    const QMap<QString, QByteArray> before = contentsBelow(m_root);

    // Before, the old launcher started itself again, and that one updated again, for ever.
    for (int start = 1; start <= 2; ++start) {
        auto launcher = launcherIn(cdn);
        QVERIFY(!startAskedToQuit(*launcher));
        QCOMPARE(launcher->status(),
                 u"The launcher update 2.0.0 does not hold its executable '%1'."_s.arg(executable));
        QCOMPARE(launcher->skin(), u"Blue/Download"_s); // it carries on
        QCOMPARE(cdn.requestCount(TestCdn::kLauncherPackagePath), start);
    }
    // Nothing of a build without its executable reaches the launcher's folder.
    QVERIFY(contentsBelow(m_root) == before);
    QCOMPARE(QFile::permissions(outside), readable);
    QVERIFY(!QFile::exists(m_probeOut));
}

void tst_SelfUpdate::oneHandOverPerVersionAndChain()
{
    // A build published as 2.0.0 whose launcher still calls itself 1.0.0: the launcher it starts
    // would hand over to it again and again.
    TestCdn cdn;
    cdn.publishLauncher(u"2.0.0"_s, launcherFiles(), kExecutable);
    auto first = launcherIn(cdn);
    QVERIFY(startAskedToQuit(*first));
    QTRY_VERIFY_WITH_TIMEOUT(!QJsonDocument::fromJson(readFile(m_probeOut)).isNull(), kWait);
    const QString chain = readJson(m_probeOut)
                              .value(u"env"_s)
                              .toObject()
                              .value(u"ZEPHYN_SELF_UPDATED"_s)
                              .toString();
    QCOMPARE(chain, u"2.0.0"_s);

    // The started launcher, with the environment it was given, does not hand over to 2.0.0.
    QFile::remove(m_probeOut);
    qputenv("ZEPHYN_SELF_UPDATED", chain.toUtf8());
    const auto forget = qScopeGuard([] { qunsetenv("ZEPHYN_SELF_UPDATED"); });
    auto second = launcherIn(cdn);
    const bool handedOver = startAskedToQuit(*second);
    QVERIFY(!handedOver);
    QCOMPARE(cdn.requestCount(TestCdn::kLauncherPackagePath), 1);
    // Nothing failed: the status line says at most what playing would download.
    QVERIFY2(second->status().isEmpty() || second->status().startsWith(u"Download size: "_s),
             qPrintable(second->status()));

    // A later version is handed over to once more, and joins the chain.
    cdn.publishLauncher(u"3.0.0"_s, launcherFiles(), kExecutable);
    auto third = launcherIn(cdn);
    const bool handedOverAgain = startAskedToQuit(*third);
    qunsetenv("ZEPHYN_SELF_UPDATED");
    QVERIFY(handedOverAgain);
    QTRY_VERIFY_WITH_TIMEOUT(!QJsonDocument::fromJson(readFile(m_probeOut)).isNull(), kWait);
    QCOMPARE(readJson(m_probeOut).value(u"env"_s).toObject().value(u"ZEPHYN_SELF_UPDATED"_s),
             u"2.0.0\n3.0.0"_s);
}

void tst_SelfUpdate::handOverEndsTheFlow()
{
    // With --patch the flow would go on to install and start the game, beside the new launcher
    // that takes over the same data folder.
    TestCdn cdn;
    cdn.publishLauncher(u"2.0.0"_s, launcherFiles(), kExecutable);
    auto launcher = launcherIn(cdn);
    Access::setArguments(*launcher->window, { u"--patch"_s });
    QVERIFY(startAskedToQuit(*launcher));
    QCOMPARE(cdn.requestCount(cdn.packedPath(u"bin/vanor"_s)), 0);
    QVERIFY(!QDir(m_data + u"/packages"_s).exists());
    QVERIFY(!Access::game(*launcher->window));
}

void tst_SelfUpdate::plantedLinks_data()
{
    // A link planted at `link` (relative to the data folder, or to the launcher's folder when it
    // starts with "root/") to `target` in a folder outside both, which holds the file
    // "victim.txt" and the folder "docs" with a player's documents.
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("libraryCopied");

    QTest::newRow("staging folder") << u"self-update"_s << u"docs"_s << true;
    QTest::newRow("a folder in the launcher's folder") << u"root/lib"_s << u"docs"_s << false;
    QTest::newRow("a file in the launcher's folder")
        << u"root/lib/libzephyn-extra.so"_s << u"victim.txt"_s << true;
    QTest::newRow("the launcher's executable")
        << u"root/zephyn-launcher"_s << u"victim.txt"_s << true;
}

void tst_SelfUpdate::plantedLinks()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(bool, libraryCopied);
    const QString outside = m_temp->filePath(u"outside"_s);
    QVERIFY(writeFile(outside + u"/victim.txt"_s, "a player's own file"));
    QVERIFY(writeFile(outside + u"/docs/letter.txt"_s, "a player's letter"));
    QVERIFY(writeFile(outside + u"/docs/more/notes.txt"_s, "notes"));
    const QMap<QString, QByteArray> before = contentsBelow(outside);

    const QString planted
        = link.startsWith(u"root/") ? QString(m_root + link.mid(4)) : QString(m_data + u'/' + link);
    if (QFileInfo(planted).isFile())
        QVERIFY(QFile::remove(planted));
    QVERIFY(QDir().mkpath(QFileInfo(planted).absolutePath()));
    QVERIFY(QFile::link(outside + u'/' + target, planted));

    TestCdn cdn;
    cdn.publishLauncher(u"2.0.0"_s, launcherFiles(), kExecutable);
    auto launcher = launcherIn(cdn);
    // A library that cannot be placed does not stop the update (the executable can).
    QVERIFY(startAskedToQuit(*launcher));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_probeOut), kWait);
    QCOMPARE(readFile(m_root + u'/' + kExecutable), probeBinary());
    QCOMPARE(readFile(m_root + u"/lib/libzephyn-extra.so"_s) == QByteArray(3000, 'x'),
             libraryCopied);
    // Nothing outside was written, emptied or made executable.
    QVERIFY(contentsBelow(outside) == before);
    QCOMPARE(QFile::permissions(outside + u"/victim.txt"_s) & QFileDevice::ExeOwner,
             QFileDevice::Permissions());
}

void tst_SelfUpdate::executableThatCannotBeReplacedIsNotRestarted()
{
    // A folder stands where the new executable goes, as any unwritable spot would: running
    // the old executable again would only repeat the update at every start.
    QVERIFY(QFile::remove(m_root + u'/' + kExecutable));
    QVERIFY(QDir().mkpath(m_root + u'/' + kExecutable));
    TestCdn cdn;
    cdn.publishLauncher(u"2.0.0"_s, launcherFiles(), kExecutable);
    auto launcher = launcherIn(cdn);

    QVERIFY(!startAskedToQuit(*launcher));
    QVERIFY(!QFile::exists(m_probeOut));
    QCOMPARE(launcher->status(),
             u"Failed to create folder: '%1'."_s.arg(QDir::cleanPath(m_root + u'/' + kExecutable)));
    // What could be copied was.
    QCOMPARE(readFile(m_root + u"/lib/libzephyn-extra.so"_s), QByteArray(3000, 'x'));
}

QTEST_MAIN(tst_SelfUpdate)
#include "tst_selfupdate.moc"
