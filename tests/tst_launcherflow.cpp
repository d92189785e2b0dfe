#include "eventloop.h"
#include "httptestserver.h"
#include "launcher/client/package.h"
#include "launcher/install/stagingarea.h"
#include "launcher/ui/progressdisplay.h"
#include "launcher/ui/textbrowserwithnetwork.h"
#include "launcher/ui/window.h"
#include "launcherfixture.h"
#include "launcherwindowaccess.h"
#include "logcapture.h"
#include "testcdn.h"

#include <QAccessible>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QMetaEnum>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

using namespace Qt::StringLiterals;
using Access = LauncherWindowTestAccess;

// Qt Test runs a slot once for each row of the slot with the same name and _data behind it, and
// calls init before each such run. Rows therefore share no installation, and a row that needs one
// makes it itself.
class tst_LauncherFlow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void drawnActionIsTheClick_data();
    void drawnActionIsTheClick();
    void retriesAreShown();
    void firstInstallOnClick();
    void currentInstallationPlays();
    void handDeletedFileIsRepairedWithKnownDocument();
    void newAssetVersionIsInstalled();
    void failedAssetListIsNotStamped();
    void automaticAction_data();
    void automaticAction();
    void startFailures_data();
    void startFailures();
    void startUpShowsWhatItDoesAndRecoversOnClick();
    void failingPackageDownloadShowsItsText();
    void refusedDownloadShowsWhole();
    void versionUnreachableStillOffersPlay();
    void refusedPublicationLeavesTheInstalledGame();
    void packageFolder_data();
    void packageFolder();
    void buildLabel_data();
    void buildLabel();
    void makerLogoLink_data();
    void makerLogoLink();
    void progressOnlyWhileBusy();
    void idleActionSaysWhatItDownloads_data();
    void idleActionSaysWhatItDownloads();
    void silentServerIsWaitedFor_data();
    void silentServerIsWaitedFor();
    void returnKeyInstallsThenPlays();
    void closingDuringUpdateAsksFirst();

private:
    // The folder of the default package. It is built anew on each call because init replaces
    // m_data, so a path kept from one test would point into a folder already removed.
    // packageFolder, where the CDN names other folders, builds its paths itself.
    QString packageDir() const { return m_data->filePath(u"packages/Vanor"_s); }
    // The order matters to the callers: index 1 is the text file they change or compare, index 2
    // the map, and mid(0, 2) gives a release without the map. The first file is a real program,
    // because it is what a click on Play starts. The text is 17 bytes repeated 500 times, 8500
    // bytes.
    QList<TestFile> gameFiles() const
    {
        return { { u"bin/vanor"_s, probeBinary() },
                 { u"data/world.txt"_s, QByteArray("Vanor world data\n").repeated(500) },
                 { u"data/maps/iron-coast.map"_s, QByteArray(70000, 'm') } };
    }

    // Lives as long as the test object, unlike m_data: the settings are redirected here once in
    // initTestCase, and init empties them between tests instead of moving them.
    QTemporaryDir m_settingsDir;
    // Held by pointer so that init can put a new folder in its place; the old QTemporaryDir
    // removes its folder, with the installation in it, as it is destroyed.
    std::unique_ptr<QTemporaryDir> m_data;
    QString m_probeOut;
};

void tst_LauncherFlow::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    isolateLauncherSettings(m_settingsDir.path());
    QVERIFY(!probeBinary().isEmpty());
}

void tst_LauncherFlow::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
    resetLauncherSettings();
    // Inside the new data folder, so that a start recorded by an earlier test cannot be taken for
    // one of this test. The variable has to be set again for each test, since the path changes
    // with the folder.
    m_probeOut = m_data->filePath(u"probe.json"_s);
    // The client stand-in records its start here and then fails, so the launcher stays.
    qputenv("ENVPROBE_OUT", m_probeOut.toUtf8());
    qputenv("ENVPROBE_EXIT", "1");
}

// The button's skin and accessible name, and what its click does first, for every way the CDN
// may answer and every state the installation may be in. A watchdog on every state change fails
// a flow that rests without an action for the player.
void tst_LauncherFlow::drawnActionIsTheClick_data()
{
    QTest::addColumn<QString>("cdnState");
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("skin");
    QTest::addColumn<LauncherSession::State>("first");

    using S = LauncherSession::State;
    const QString download = u"Blue/Download"_s, update = u"Orange/Update"_s,
                  play = u"Green/Play"_s;
    // What one state of the installation leads to: the skin drawn at rest, and the first state the
    // session enters when the button is clicked.
    struct Expected
    {
        QString skin;
        S first;
    };
    // 2.0 is published; "older" has 1.0 installed. "stale version": version.txt still names
    // 1.0 beside the 2.0 package document; "stale package" the other way round.
    const QStringList installs { u"none"_s, u"current"_s, u"older"_s, u"damaged"_s, u"partial"_s };
    // One entry for each name in installs, in the same order; the loop at the end pairs them by
    // index, so a state added to installs needs an entry in each of these lists. A damaged
    // installation still has its version marker and shows Update, while a partial one has lost the
    // marker and is treated like none, with Download.
    const QList<Expected> readable { { download, S::Installing },
                                     { play, S::Playing },
                                     { update, S::Installing },
                                     { update, S::Installing },
                                     { download, S::Installing } };
    // Without the metadata nothing can be installed or confirmed as current, so the click reads
    // the CDN again whatever is on disk. The skin then depends on the disk alone: Download without
    // a version marker, Update with one, even where the newest version is installed.
    const QList<Expected> unread { { download, S::Reading },
                                   { update, S::Reading },
                                   { update, S::Reading },
                                   { update, S::Reading },
                                   { download, S::Reading } };
    // The package document is what gets installed: 1.0 decides, unless 2.0, which the version
    // document names, is installed already: its own document is kept (and repaired).
    const QList<Expected> stalePackage { { download, S::Installing },
                                         { play, S::Playing },
                                         { play, S::Playing },
                                         { update, S::Installing },
                                         { download, S::Installing } };
    // 1.0 is installed and the version document names it: nothing to do until they agree.
    QList<Expected> staleVersion = readable;
    // Index 2 is "older", the one installation that holds 1.0. The other four entries stay as with
    // a CDN whose documents agree.
    staleVersion[2] = { play, S::Playing };
    const QList<std::pair<QString, QList<Expected>>> cdnStates {
        { u"answering"_s, readable },         { u"version 404"_s, readable },
        { u"version 500"_s, readable },       { u"version stalled"_s, readable },
        { u"stale version"_s, staleVersion }, { u"stale package"_s, stalePackage },
        { u"metadata 503"_s, unread },
    };
    // Seven answers of the CDN times five installations give 35 rows, named like "stale package,
    // damaged".
    for (const auto& [cdnState, expected] : cdnStates) {
        for (qsizetype i = 0; i < installs.size(); ++i) {
            QTest::addRow("%s, %s", qPrintable(cdnState), qPrintable(installs[i]))
                << cdnState << installs[i] << expected[i].skin << expected[i].first;
        }
    }
}

void tst_LauncherFlow::drawnActionIsTheClick()
{
    QFETCH(QString, cdnState);
    QFETCH(QString, installed);
    QFETCH(QString, skin);
    QFETCH(LauncherSession::State, first);
    using S = LauncherSession::State;

    // The version is appended to the text file, so 1.0 and 2.0 differ in that file alone. An
    // update therefore has something to fetch, and the two other files are the same in both.
    const auto filesOf = [this](const QString& version) {
        QList<TestFile> files = gameFiles();
        files[1].content += version.toUtf8();
        return files;
    };
    TestCdn cdn;
    // The installation is made by a real run against the same CDN, before the CDN is put into the
    // state under test; overrides set earlier would hit this run as well. Only "older" installs
    // 1.0; current, damaged and partial start from 2.0.
    if (installed != u"none") {
        cdn.publishPackage(installed == u"older" ? u"1.0"_s : u"2.0"_s,
                           filesOf(installed == u"older" ? u"1.0"_s : u"2.0"_s));
        runOnce(cdn, m_data->path());
        QVERIFY(QFile::exists(packageDir() + u"/package.json.version"_s));
    }
    // The two kinds of harm differ in what remains: here a game file is gone and the marker still
    // vouches for 2.0, below the files are whole and the marker is gone.
    if (installed == u"damaged")
        QVERIFY(QFile::remove(packageDir() + u"/data/world.txt"_s));
    if (installed == u"partial")
        QVERIFY(QFile::remove(packageDir() + u"/package.json.version"_s));

    // The override follows the publication, so that the version document says 2.0 while the
    // package document stays at 1.0. The stale version further down is the mirror image: 2.0
    // published, then 1.0 put into the version document.
    if (cdnState == u"stale package") {
        cdn.publishPackage(u"1.0"_s, filesOf(u"1.0"_s));
        cdn.override(TestCdn::kVersionPath, HttpTestReply::ok("2.0"));
    } else {
        cdn.publishPackage(u"2.0"_s, filesOf(u"2.0"_s));
    }
    if (cdnState == u"version 404")
        cdn.override(TestCdn::kVersionPath, HttpTestReply::withStatus(404));
    else if (cdnState == u"version 500")
        cdn.override(TestCdn::kVersionPath, HttpTestReply::withStatus(500));
    else if (cdnState == u"version stalled")
        cdn.stallHalfway(TestCdn::kVersionPath);
    else if (cdnState == u"stale version")
        cdn.override(TestCdn::kVersionPath, HttpTestReply::ok("1.0"));
    else if (cdnState == u"metadata 503")
        cdn.override(TestCdn::kMetadataPath, HttpTestReply::withStatus(503));

    Launcher launcher(cdn, m_data->path());
    // A stalled version document is given up after one second and not asked for again, which keeps
    // those rows short. The policy has to be set before the window starts, as the start-up already
    // reads with it.
    TransferPolicy policy = launcher.client.transferPolicy();
    policy.stallSeconds = 1;
    policy.retries = 0;
    launcher.client.setTransferPolicy(policy);
    LauncherSession* session = launcher.window->session();
    session->setRereads(2, 20);
    auto* action = launcher.window->findChild<QPushButton*>(u"action"_s);

    // The watchdog: once the session rests, the player has something to click, or the game runs,
    // or the launcher has ended.
    QStringList quiet;
    // Connected before the start, so that it sees the start-up as well as the click further down.
    // States in which the session works, the game runs or the launcher has stopped are passed
    // over; what remains has to offer an action.
    QObject::connect(session, &LauncherSession::stateChanged, action, [&](S state) {
        if (session->working() || state == S::Playing || state == S::Stopped)
            return;
        // Either fault is enough to record the state: an action of kind Nothing, or a button that
        // cannot be pressed although there is something to do. The state is kept by its enum name,
        // so that the failure message can be read.
        if (session->nextAction().kind == LauncherSession::ActionKind::Nothing
            || !action->isEnabled())
            quiet.append(QString::fromLatin1(QMetaEnum::fromType<S>().valueToKey(int(state))));
    });
    // The capture has to exist before the start, because the message about a publication in flight
    // is logged while the documents are read.
    LogCapture log;
    Access::start(*launcher.window);
    QVERIFY2(quiet.isEmpty(), qPrintable(quiet.join(u", "_s)));
    QVERIFY(action->isEnabled());
    QCOMPARE(launcher.skin(), skin);
    if (cdnState.startsWith(u"stale"))
        QVERIFY(log.infos().join(u'\n').contains(u"a publication in flight"_s));

    // The accessible name says what the skin shows.
    const QString name = action->accessibleName();
    if (skin == u"Blue/Download")
        QCOMPARE(name, u"Download Vanor"_s);
    else if (skin == u"Green/Play")
        QCOMPARE(name, u"Play Vanor"_s);
    else
        QVERIFY2(
            QStringList({ u"Update Vanor"_s, u"Repair Vanor"_s, u"Look for an update of Vanor"_s })
                .contains(name),
            qPrintable(name));

    // The real button, clicked: the first state is what was drawn.
    QList<S> states;
    QObject::connect(session, &LauncherSession::stateChanged, action,
                     [&](S state) { states.append(state); });
    // The click enters its first state before it returns, which is why the list can be checked at
    // once. The rest of the flow goes on in the event loop and is waited for below.
    action->click();
    QVERIFY(!states.isEmpty());
    QCOMPARE(states.first(), first);
    // The flow ends somewhere the player can act again (the stand-in game fails at once).
    QTRY_VERIFY_WITH_TIMEOUT(!session->working() && !session->game(), 60000);
    QVERIFY2(quiet.isEmpty(), qPrintable(quiet.join(u", "_s)));
    QVERIFY(action->isEnabled());
    // Which version must be on disk depends on the document used. With a stale package and nothing
    // installed, the 1.0 document is the one at hand and the marker must say 1.0. With a damaged
    // 2.0 the installation is repaired from its own document and must still say 2.0. Rows whose
    // click plays or only reads are left out.
    if (first == S::Installing && cdnState != u"metadata 503")
        QCOMPARE(readFile(packageDir() + u"/package.json.version"_s),
                 cdnState == u"stale package" && installed != u"damaged" ? "1.0" : "2.0");
    // Nothing installed is ever taken back to an older version.
    if (installed == u"current" || installed == u"damaged")
        QCOMPARE(readFile(packageDir() + u"/package.json.version"_s), "2.0");
}

// Each attempt after a failure that may pass is said in the status line as it begins.
void tst_LauncherFlow::retriesAreShown()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    cdn.override(TestCdn::kMetadataPath, HttpTestReply::withStatus(503));
    Launcher launcher(cdn, m_data->path());
    TransferPolicy policy = launcher.client.transferPolicy();
    // Retries count the attempts after the first, so 2 of them make three requests for the
    // metadata, as checked at the end. The wait of 1 ms between them keeps the test short.
    policy.retries = 2;
    policy.backoffMs = 1;
    launcher.client.setTransferPolicy(policy);
    QStringList said;
    // Connected after the window: it has shown the retry when this runs.
    QObject::connect(launcher.window->session(), &LauncherSession::retrying, launcher.window.get(),
                     [&] { said.append(launcher.text("status")); });
    LogCapture log;
    Access::start(*launcher.window);
    QCOMPARE(said,
             (QStringList { u"No answer from the server, trying again (1 of 2)…"_s,
                            u"No answer from the server, trying again (2 of 2)…"_s }));
    QCOMPARE(cdn.requestCount(TestCdn::kMetadataPath), 3);
    // The label breaks its text into lines to fit its width; the breaks are turned back into
    // spaces before the comparison, so the test does not depend on where they fall.
    QCOMPARE(launcher.text("status").replace(u'\n', u' '), cannotReachText());
}

// Goes through the whole first installation with one window: what it offers, what it reports while
// the files are put together, and what is on disk afterwards. The click installs and stops there;
// starting the game takes another one.
void tst_LauncherFlow::firstInstallOnClick()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    Launcher launcher(cdn, m_data->path());
    Access::start(*launcher.window);
    QCOMPARE(launcher.skin(), u"Blue/Download"_s);
    QCOMPARE(launcher.version(), u"1.0.0"_s);

    // Once every byte is in, the window follows the files being put together, to the last one.
    QStringList installing;
    QList<int> bar;
    // Connected after the window's own handler, so each call reads the label and the bar as the
    // window has just set them for that report. The values are collected here because they are
    // gone once the installation ends.
    QObject::connect(
        launcher.window->session(), &LauncherSession::installing, launcher.window.get(), [&] {
            installing.append(launcher.text("status"));
            bar.append(launcher.window->findChild<QProgressBar*>(u"progress"_s)->value());
        });
    launcher.click();
    // The installation reports unpacked bytes, not the packed ones that were downloaded. The total
    // is shown in millions with one decimal: 2,540,000 bytes would read 2.5. The last report must
    // give the same number on both sides, which shows that the count reaches the end.
    qint64 unpacked = 0;
    for (const TestFile& file : gameFiles())
        unpacked += file.content.size();
    const QString megabytes = QString::number(double(unpacked) / 1e6, 'f', 1);
    QVERIFY(!installing.isEmpty());
    QCOMPARE(installing.last(), u"Installing files… %1 of %1 MB"_s.arg(megabytes));
    QCOMPARE(bar.last(), 100);
    QCOMPARE(launcher.skin(), u"Green/Play"_s);
    QCOMPARE(readFile(packageDir() + u"/package.json.version"_s), QByteArray("1.0.0"));
    QCOMPARE(readFile(packageDir() + u"/data/world.txt"_s), gameFiles()[1].content);
    // The partial marker names a version whose installation has begun. Left behind after a
    // success, it would make a complete installation look interrupted.
    QVERIFY(!QFile::exists(packageDir() + u"/partial.package.json.version"_s));
    QVERIFY(!QFile::exists(m_probeOut)); // installed, not started
    QVERIFY(launcher.status().isEmpty());
}

void tst_LauncherFlow::currentInstallationPlays()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    runOnce(cdn, m_data->path());
    Launcher launcher(cdn, m_data->path());
    Access::start(*launcher.window);
    QCOMPARE(launcher.skin(), u"Green/Play"_s);

    launcher.click();
    QTRY_VERIFY(QFile::exists(m_probeOut));
    const QJsonObject env = readJson(m_probeOut).value(u"env"_s).toObject();
    QCOMPARE(env.value(u"ZEPHYN_CLIENT_REVISION"_s).toString(), u"1.0.0"_s);
    // The stand-in ends with code 1: the window comes back with the message.
    QTRY_COMPARE(launcher.status(), u"Vanor cannot be started"_s);
    QVERIFY(launcher.window->isVisible());
}

// Uses one window throughout, which has read the package document already. Deleting the file
// changes nothing in the window until the refresh checks the installation again and turns Play
// into Update.
void tst_LauncherFlow::handDeletedFileIsRepairedWithKnownDocument()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    Launcher launcher(cdn, m_data->path());
    Access::start(*launcher.window);
    launcher.click();
    QCOMPARE(launcher.skin(), u"Green/Play"_s);

    QVERIFY(QFile::remove(packageDir() + u"/data/world.txt"_s));
    Access::refresh(*launcher.window);
    QCOMPARE(launcher.skin(), u"Orange/Update"_s);

    // Counted after the refresh and before the click, so the difference is what the repair alone
    // asks for. It must be nothing: the document in hand describes the missing file well enough to
    // fetch it again.
    const int documentRequests = cdn.requestCount(TestCdn::kPackagePath);
    launcher.click();
    QCOMPARE(cdn.requestCount(TestCdn::kPackagePath), documentRequests);
    QCOMPARE(readFile(packageDir() + u"/data/world.txt"_s), gameFiles()[1].content);
    QCOMPARE(launcher.skin(), u"Green/Play"_s);
    QVERIFY(!QFile::exists(m_probeOut));
}

// The package stays at 1.0.0 from start to end, so the second start can offer an update only
// because of the asset list. Assets have a marker of their own, assets.json.sha256, beside the one
// of the package.
void tst_LauncherFlow::newAssetVersionIsInstalled()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    cdn.publishAssets(u"assets-1"_s, { { u"assets/sky.png"_s, QByteArray(5000, 's') } });
    Launcher launcher(cdn, m_data->path());
    Access::start(*launcher.window);
    launcher.click();
    QCOMPARE(readFile(packageDir() + u"/assets.json.sha256"_s), QByteArray("assets-1"));

    cdn.publishAssets(u"assets-2"_s, { { u"assets/sky.png"_s, QByteArray(6000, 'S') } });
    // Starting the same window again makes it read the CDN again, which is how it learns of the
    // second asset list.
    Access::start(*launcher.window);
    QCOMPARE(launcher.skin(), u"Orange/Update"_s);
    launcher.click();
    QCOMPARE(readFile(packageDir() + u"/assets.json.sha256"_s), QByteArray("assets-2"));
    QCOMPARE(readFile(packageDir() + u"/assets/sky.png"_s), QByteArray(6000, 'S'));
    QCOMPARE(launcher.skin(), u"Green/Play"_s);
}

// A failed asset list must leave neither marker behind, or the next start would take the assets
// for installed and not fetch them. The second half shows that the same window recovers by a click
// once the list can be read.
void tst_LauncherFlow::failedAssetListIsNotStamped()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    cdn.publishAssets(u"assets-1"_s, { { u"assets/sky.png"_s, QByteArray(5000, 's') } });
    cdn.override(TestCdn::kAssetsPath, HttpTestReply::withStatus(503));
    Launcher launcher(cdn, m_data->path());
    LogCapture log;
    Access::start(*launcher.window);
    launcher.click();
    QVERIFY2(launcher.status().startsWith(u"Download failed: "_s), qPrintable(launcher.status()));
    QVERIFY(!QFile::exists(packageDir() + u"/assets.json.sha256"_s));
    // Every document is read before anything is installed: the package was not touched either.
    QVERIFY(!QFile::exists(packageDir() + u"/package.json.version"_s));
    QCOMPARE(launcher.skin(), u"Blue/Download"_s);

    cdn.clearOverride(TestCdn::kAssetsPath);
    launcher.click();
    QCOMPARE(readFile(packageDir() + u"/assets.json.sha256"_s), QByteArray("assets-1"));
    QCOMPARE(launcher.skin(), u"Green/Play"_s);
}

// Covers the two ways an action begins without a click. With --patch an outdated or absent game is
// installed and then started; a package set to install automatically does so only when nothing is
// installed, and does not start the game. An empty localAfter stands for no version marker at all.
void tst_LauncherFlow::automaticAction_data()
{
    QTest::addColumn<QString>("installed"); // version installed before, empty: none
    QTest::addColumn<bool>("deleteFile"); // a file goes missing after that installation
    QTest::addColumn<bool>("patch");
    QTest::addColumn<bool>("automatic"); // the package installs automatically
    QTest::addColumn<QString>("localAfter");
    QTest::addColumn<bool>("started");
    QTest::addColumn<QString>("skin");

    QTest::newRow("--patch, current: plays")
        << u"2.0"_s << false << true << false << u"2.0"_s << true << u"Green/Play"_s;
    QTest::newRow("--patch, outdated: installs then plays")
        << u"1.0"_s << false << true << false << u"2.0"_s << true << u"Green/Play"_s;
    QTest::newRow("--patch, nothing installed: installs then plays")
        << QString() << false << true << false << u"2.0"_s << true << u"Green/Play"_s;
    // The version on disk is the published one, so there is no update for --patch to make, but the
    // files are not complete either. It neither repairs nor plays and leaves the repair to a
    // click.
    QTest::newRow("--patch, same version but a file missing: waits")
        << u"2.0"_s << true << true << false << u"2.0"_s << false << u"Orange/Update"_s;
    QTest::newRow("automatic first installation does not play")
        << QString() << false << false << true << u"2.0"_s << false << u"Green/Play"_s;
    QTest::newRow("automatic, outdated: waits for a click")
        << u"1.0"_s << false << false << true << u"1.0"_s << false << u"Orange/Update"_s;
    QTest::newRow("neither: waits")
        << QString() << false << false << false << QString() << false << u"Blue/Download"_s;
}

void tst_LauncherFlow::automaticAction()
{
    QFETCH(QString, installed);
    QFETCH(bool, deleteFile);
    QFETCH(bool, patch);
    QFETCH(bool, automatic);
    QFETCH(QString, localAfter);
    QFETCH(bool, started);
    QFETCH(QString, skin);

    TestCdn cdn;
    if (!installed.isEmpty()) {
        cdn.publishPackage(installed, gameFiles());
        runOnce(cdn, m_data->path());
        if (deleteFile)
            QVERIFY(QFile::remove(packageDir() + u"/data/world.txt"_s));
    }
    // Set after the preparing run, so that the automatic installation concerns the launcher under
    // test and not the run that laid down the old version.
    TestCdn::PackageInfo info;
    info.installautomatically = automatic;
    cdn.setPackageInfo(info);
    QList<TestFile> files = gameFiles();
    files.append({ u"data/new-in-2.txt"_s, QByteArray("new") });
    // An installed 2.0 must stay identical to the published 2.0. Publishing again with the
    // additional file would leave the installation one file short under the same version, and the
    // row "current: plays" would wait for a repair instead.
    if (installed != u"2.0")
        cdn.publishPackage(u"2.0"_s, files);

    Launcher launcher(cdn, m_data->path(), patch ? QStringList { u"--patch"_s } : QStringList());
    Access::start(*launcher.window);
    // A missing marker reads as empty, which matches the empty localAfter of the row where nothing
    // is installed.
    QCOMPARE(QString::fromUtf8(readFile(packageDir() + u"/package.json.version"_s)), localAfter);
    if (started) {
        QTRY_VERIFY(QFile::exists(m_probeOut));
        QTRY_COMPARE(launcher.status(), u"Vanor cannot be started"_s); // the stand-in exits 1
    } else {
        QVERIFY(!Access::game(*launcher.window)); // set the moment a client starts
        QVERIFY(!QFile::exists(m_probeOut));
    }
    QCOMPARE(launcher.skin(), skin);
}

// Ways in which the metadata can be of no use, from no answer to an answer without a build that
// fits. The text for a failed download is only its beginning, as the cause follows it; the other
// texts are complete.
void tst_LauncherFlow::startFailures_data()
{
    QTest::addColumn<QByteArray>("metadata"); // empty: the server answers 500
    QTest::addColumn<QString>("news");

    QTest::newRow("download fails") << QByteArray() << u"Download failed: "_s;
    QTest::newRow("not a JSON object")
        << QByteArray("[]")
        << u"JSON package configuration file could not be parsed, using default package."_s;
    QTest::newRow("no packages") << QByteArray(R"({"packages":[]})")
                                 << u"Download of main configuration failed:"_s;
    QTest::newRow("no build for this host")
        << QByteArray(
               R"({"packages":[{"name":"Vanor","builds":[{"os":"windows","architecture":"x86_64","versionurl":"/launcher/vanor/linux/version.txt"}]}]})")
        << u"Could not determine patch information. Your client might no longer be supported."_s;
}

// Started with --patch on purpose: the automatic installation must not go ahead when the start-up
// failed. The version document must not even be asked for, since the metadata is what names it.
void tst_LauncherFlow::startFailures()
{
    QFETCH(QByteArray, metadata);
    QFETCH(QString, news);

    TestCdn cdn;
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    cdn.override(TestCdn::kMetadataPath,
                 metadata.isEmpty() ? HttpTestReply::withStatus(500) : HttpTestReply::ok(metadata));
    Launcher launcher(cdn, m_data->path(), { u"--patch"_s });
    LogCapture log;
    Access::start(*launcher.window);
    // In the status line (the whole text in its tooltip), never under the hint's heading.
    QVERIFY2(launcher.status().startsWith(news), qPrintable(launcher.status()));
    if (!news.startsWith(u"Download failed")) // exact texts, nothing appended
        QCOMPARE(launcher.status(), news);
    else
        QCOMPARE(launcher.text("status").replace(u'\n', u' '), cannotReachText());
    QVERIFY(launcher.news().isEmpty());
    QCOMPARE(cdn.requestCount(TestCdn::kVersionPath), 0);
    QCOMPARE(launcher.skin(), u"Blue/Download"_s);
    QVERIFY(!QFile::exists(m_probeOut));
}

// Until the CDN is read and the installation checked the action waits, and the status line says
// why; a start-up that read nothing is run again by the next click, never an install from
// documents that were never read.
void tst_LauncherFlow::startUpShowsWhatItDoesAndRecoversOnClick()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    runOnce(cdn, m_data->path());
    cdn.override(TestCdn::kMetadataPath, HttpTestReply::withStatus(503));
    // Forgets the requests of the preparing run, so the count at the end is about this launcher
    // alone: one read of the metadata by the failed start-up and one by the click.
    cdn.server().clearRequests();

    Launcher launcher(cdn, m_data->path());
    // Calls the window's own start, which returns while the CDN is still being read. The helper
    // used elsewhere comes back after the start-up has ended, too late to see the waiting text and
    // the disabled button.
    launcher.window->start();
    QCOMPARE(launcher.status(), u"Reading the server…"_s);
    QVERIFY(!launcher.actionEnabled());
    // A disabled button ignores click(), so this must neither start a second read nor be
    // remembered for later.
    launcher.window->findChild<QPushButton*>(u"action"_s)->click(); // does nothing yet
    QTRY_VERIFY(launcher.window->session()->state() == LauncherSession::State::Failed);
    QCOMPARE(launcher.text("status").replace(u'\n', u' '), cannotReachText());
    QVERIFY2(launcher.status().startsWith(u"Download failed: "_s), qPrintable(launcher.status()));
    QVERIFY(!launcher.news().contains(u"Download failed"_s));
    QVERIFY(launcher.actionEnabled());

    cdn.clearOverride(TestCdn::kMetadataPath);
    launcher.click();
    QCOMPARE(launcher.skin(), u"Green/Play"_s); // the installed game, checked
    QVERIFY(launcher.status().isEmpty());
    QVERIFY(!QFile::exists(m_probeOut)); // the click read the CDN again, and did no more
    QCOMPARE(cdn.requestCount(TestCdn::kMetadataPath), 2);
    QCOMPARE(cdn.requestCount("/"), 0);
}

// An update that cannot fetch one of its files. The installed version has to stay on record and
// the button has to offer the update again, so that the player can retry.
void tst_LauncherFlow::failingPackageDownloadShowsItsText()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    runOnce(cdn, m_data->path());
    QList<TestFile> files = gameFiles();
    // The only content that differs from 1.0.0, hence the file the update has to fetch, and the
    // one whose packed form is then made to answer 404.
    files[1].content = "changed world";
    cdn.publishPackage(u"1.1.0"_s, files);
    cdn.override(cdn.packedPath(u"data/world.txt"_s), HttpTestReply::withStatus(404));

    Launcher launcher(cdn, m_data->path());
    LogCapture log;
    Access::start(*launcher.window);
    QCOMPARE(launcher.skin(), u"Orange/Update"_s);
    launcher.click();
    QVERIFY2(launcher.status().startsWith(u"Download failed: "_s), qPrintable(launcher.status()));
    QCOMPARE(launcher.skin(), u"Orange/Update"_s);
    QVERIFY(launcher.actionEnabled());
    // The two markers together describe an interrupted update: the installation on disk is still
    // recorded as 1.0.0, and the partial marker says that 1.1.0 was begun.
    QCOMPARE(readFile(packageDir() + u"/package.json.version"_s), QByteArray("1.0.0"));
    QCOMPARE(readFile(packageDir() + u"/partial.package.json.version"_s), QByteArray("1.1.0"));
}

void tst_LauncherFlow::refusedDownloadShowsWhole()
{
    // Held by pointer so that the server can be destroyed in the middle of the test, which makes
    // the next connection refused instead of answered with an error.
    auto cdn = std::make_unique<TestCdn>();
    cdn->publishPackage(u"1.0.0"_s, gameFiles());
    Launcher launcher(*cdn, m_data->path());
    launcher.window->show();
    // The lines are measured against the label's real size, which exists only after the window has
    // been shown and laid out.
    QVERIFY(QTest::qWaitForWindowExposed(launcher.window.get()));
    Access::start(*launcher.window);
    cdn.reset(); // the CDN goes away before the click

    LogCapture log;
    launcher.click();
    const QString text = u"Download failed: Connection refused"_s;
    QCOMPARE(launcher.status(), text); // the tooltip
    // The player's words shown whole on the label, on lines that fit it once the window is laid
    // out (the layout of nested frames settles over more than one pass).
    auto* status = launcher.window->findChild<QLabel*>(u"status"_s);
    QCOMPARE(status->text().replace(u'\n', u' '), cannotReachText());
    const QFontMetrics metrics(status->font());
    for (const QString& line : status->text().split(u'\n'))
        QTRY_VERIFY(metrics.horizontalAdvance(line) <= status->contentsRect().width());
    // The text may take two lines, so the label needs the height for both; a label of the right
    // width could still cut off the second.
    QTRY_VERIFY(2 * metrics.height() <= status->contentsRect().height());
}

// The version document alone is missing; the metadata and the package document can still be read,
// and they are enough to tell that the installed game is current. The version shown then comes
// from the installation.
void tst_LauncherFlow::versionUnreachableStillOffersPlay()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    runOnce(cdn, m_data->path());
    cdn.override(TestCdn::kVersionPath, HttpTestReply::withStatus(500));
    Launcher launcher(cdn, m_data->path());
    LogCapture log;
    Access::start(*launcher.window);
    QCOMPARE(launcher.version(), u"1.0.0"_s); // the installed one
    QCOMPARE(launcher.skin(), u"Green/Play"_s);
    QVERIFY(log.infos().join(u'\n').contains(u"the version document could not be read"_s));

    // The package document names the installed version and the files match it: the click plays
    // what the button shows, reading nothing more.
    const int documentRequests = cdn.requestCount(TestCdn::kPackagePath);
    launcher.click();
    QCOMPARE(cdn.requestCount(TestCdn::kPackagePath), documentRequests);
    QTRY_VERIFY(QFile::exists(m_probeOut));
    // Until the stand-in has ended the window holds its process; a window closed before lets
    // the running game go, which the leak checker reports.
    QTRY_COMPARE(launcher.status(), u"Vanor cannot be started"_s);
}

void tst_LauncherFlow::refusedPublicationLeavesTheInstalledGame()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    runOnce(cdn, m_data->path());
    // The new release lacks the map. Had the launcher installed it in spite of the refusal, the
    // map would no longer belong to the game, so finding it intact at the end shows that the
    // installation was left alone.
    cdn.publishPackage(u"2.0.0"_s, gameFiles().mid(0, 2));
    // The preparing run has read both documents already, so the tests below compare with these
    // counts and not with zero.
    const int metadataReads = cdn.requestCount(TestCdn::kMetadataPath);
    const int packageReads = cdn.requestCount(TestCdn::kPackagePath);

    // A launcher that trusts a key, against a CDN that serves no signed record.
    Launcher launcher(cdn, m_data->path());
    // Which key it is does not matter, since the CDN offers no signed record to check with it. It
    // has to be set before the start: having a key is what makes the launcher ask for the record
    // first.
    launcher.client.setTrustedKeys({ QByteArray(32, 'k') });
    LogCapture log;
    Access::start(*launcher.window);

    const QString refusal = launcher.status();
    QVERIFY2(
        refusal.startsWith(u"The publication on the CDN cannot be verified: Download failed: "_s),
        qPrintable(refusal));
    QCOMPARE(cdn.requestCount(TestCdn::kMetadataPath), metadataReads);
    // The button offers to read the CDN again, as with an unreachable CDN, and a click reads
    // nothing unverified either.
    QCOMPARE(launcher.version(), u"1.0.0"_s);
    QCOMPARE(launcher.skin(), u"Orange/Update"_s);
    launcher.click();
    QCOMPARE(launcher.status(), refusal);
    QCOMPARE(cdn.requestCount(TestCdn::kPackagePath), packageReads);
    QCOMPARE(readFile(packageDir() + u"/package.json.version"_s), "1.0.0");
    QCOMPARE(readFile(packageDir() + u"/data/maps/iron-coast.map"_s), gameFiles()[2].content);
    QVERIFY(!QFile::exists(m_probeOut));
}

// The CDN may name the folder, but only below packages. The last name shows why looking at its
// beginning is not enough: in a/../../escape the first .. cancels a, and the second leaves
// packages. Names that are empty, absolute or lead outside give way to the package's own name.
void tst_LauncherFlow::packageFolder_data()
{
    QTest::addColumn<QString>("directoryname");
    QTest::addColumn<QString>("folder");
    QTest::newRow("named") << u"VanorPTR"_s << u"packages/VanorPTR"_s;
    QTest::newRow("empty") << QString() << u"packages/Vanor"_s;
    QTest::newRow("absolute") << u"/tmp/elsewhere"_s << u"packages/Vanor"_s;
    QTest::newRow("parent") << u"../escape"_s << u"packages/Vanor"_s;
    QTest::newRow("down and out") << u"a/../../escape"_s << u"packages/Vanor"_s;
}

void tst_LauncherFlow::packageFolder()
{
    QFETCH(QString, directoryname);
    QFETCH(QString, folder);
    TestCdn cdn;
    TestCdn::PackageInfo info;
    info.directoryname = directoryname;
    cdn.setPackageInfo(info);
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    Launcher launcher(cdn, m_data->path());
    Access::start(*launcher.window);
    QCOMPARE(Access::packageDir(*launcher.window), m_data->filePath(folder));
    launcher.click();
    QVERIFY(QFile::exists(m_data->filePath(folder) + u"/package.json.version"_s));
}

void tst_LauncherFlow::buildLabel_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("label");
    QTest::newRow("dotted") << u"1.4.2.9f3c1"_s << u"9f3c1"_s;
    QTest::newRow("hyphen") << u"build-77"_s << u"77"_s;
    QTest::newRow("trailing point, no hyphen") << u"1.4."_s << u"1.4."_s;
    QTest::newRow("trailing point, hyphen before") << u"rc-7."_s << u"7."_s;
    QTest::newRow("plain") << u"live"_s << u"live"_s;
    QTest::newRow("empty") << QString() << u"dev"_s;
}

void tst_LauncherFlow::buildLabel()
{
    QFETCH(QString, version);
    QFETCH(QString, label);
    TestCdn cdn;
    cdn.publishPackage(version, gameFiles());
    Launcher launcher(cdn, m_data->path());
    Access::start(*launcher.window);
    QCOMPARE(launcher.version(), version);
    QCOMPARE(launcher.text("buildLabel"), label);
}

// Only http and https targets become a link. The address is put into the label's markup in its
// encoded form, so a quote turns into %22 and cannot end the href attribute early. The scheme is
// compared without regard to case and written in small letters.
void tst_LauncherFlow::makerLogoLink_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("href"); // empty: the label keeps its construction text
    QTest::newRow("https") << u"https://vanor.example/news"_s << u"https://vanor.example/news"_s;
    QTest::newRow("scheme in capitals") << u"HTTP://vanor.example"_s << u"http://vanor.example"_s;
    QTest::newRow("spaces encoded")
        << u"https://vanor.example/a b"_s << u"https://vanor.example/a%20b"_s;
    QTest::newRow("quote cannot break out")
        << u"https://vanor.example/\"><script>"_s << u"https://vanor.example/%22%3E%3Cscript%3E"_s;
    QTest::newRow("ftp") << u"ftp://vanor.example"_s << QString();
    QTest::newRow("javascript") << u"javascript:alert(1)"_s << QString();
    QTest::newRow("relative") << u"news/today"_s << QString();
}

void tst_LauncherFlow::makerLogoLink()
{
    QFETCH(QString, target);
    QFETCH(QString, href);
    TestCdn cdn;
    TestCdn::PackageInfo info;
    info.logolinktarget = target;
    cdn.setPackageInfo(info);
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    Launcher launcher(cdn, m_data->path());
    // Taken before the start, when the metadata has not been read yet. A refused target must leave
    // exactly this text.
    const QString before = launcher.text("mark");
    Access::start(*launcher.window);
    const QString after = launcher.text("mark");
    if (href.isEmpty())
        QCOMPARE(after, before);
    else
        QCOMPARE(after,
                 u"<a href=\"%1\"><img src=\":/images/launcher/OrlenixLogo.png\"></a>"_s.arg(href));
}

// Sends the client's progress signal by hand, so neither a release nor a download is needed. The
// same report is sent twice, and the window's busy state alone decides whether it is shown: a late
// report must not put a bar and a time left on an idle window.
void tst_LauncherFlow::progressOnlyWhileBusy()
{
    TestCdn cdn;
    Launcher launcher(cdn, m_data->path());
    auto* bar = launcher.window->findChild<QProgressBar*>(u"progress"_s);
    Q_EMIT launcher.client.progress(5000000, 20000000, 1, 2);
    QCOMPARE(bar->value(), 0);
    QVERIFY(launcher.status().isEmpty());

    Access::setBusy(*launcher.window, true);
    Q_EMIT launcher.client.progress(5000000, 20000000, 1, 2);
    // 5,000,000 of 20,000,000 bytes is 25 percent, and the text gives the same amounts in
    // millions. The time left depends on the clock, so only the beginning and the end of the text
    // are compared.
    QCOMPARE(bar->value(), 25);
    QVERIFY2(launcher.status().startsWith(u"ETA "_s), qPrintable(launcher.status()));
    QVERIFY(launcher.status().endsWith(u" 5.0/20 mB"_s));
    // What a screen reader announces: the bar's value and the whole status text.
    QAccessibleInterface* barFace = QAccessible::queryAccessibleInterface(bar);
    QCOMPARE(barFace->valueInterface()->currentValue().toInt(), 25);
    QCOMPARE(barFace->text(QAccessible::Name), u"Update progress"_s);
    QCOMPARE(QAccessible::queryAccessibleInterface(launcher.window->findChild<QLabel*>(u"status"_s))
                 ->text(QAccessible::Name),
             launcher.status());
}

void tst_LauncherFlow::idleActionSaysWhatItDownloads_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("kept"); // an interrupted run kept half of the game's program
    QTest::addColumn<QString>("skin");
    QTest::addColumn<QString>("name");

    QTest::newRow("nothing installed")
        << false << false << u"Blue/Download"_s << u"Download Vanor"_s;
    QTest::newRow("bytes kept") << false << true << u"Orange/Update"_s << u"Resume Vanor"_s;
    QTest::newRow("current") << true << false << u"Green/Play"_s << u"Play Vanor"_s;
}

// The status line under the idle button says what its press downloads, and a resumed
// installation's bar starts from what was kept.
void tst_LauncherFlow::idleActionSaysWhatItDownloads()
{
    QFETCH(bool, installed);
    QFETCH(bool, kept);
    QFETCH(QString, skin);
    QFETCH(QString, name);

    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, gameFiles());
    if (installed)
        runOnce(cdn, m_data->path());
    Launcher launcher(cdn, m_data->path());
    Access::start(*launcher.window);
    LauncherSession* session = launcher.window->session();
    // The sizes are those of the packed files as the CDN serves them, since that is what a
    // download costs; the unpacked sizes would be larger or smaller than what the player waits
    // for.
    qint64 total = 0;
    for (const TestFile& file : gameFiles())
        total += cdn.served(cdn.packedPath(file.localfile)).size();
    qint64 keptBytes = 0;
    // Imitates an interrupted download by writing the first half of the packed program where the
    // launcher keeps such bytes. The file's name is the SHA-256 of the whole packed file, in hex,
    // not of the half that is there. The folder depends on the package address, so the window must
    // have read the metadata before this point.
    if (kept) {
        const QByteArray packed = cdn.served(cdn.packedPath(u"bin/vanor"_s));
        const QByteArray prefix = packed.left(packed.size() / 2);
        QVERIFY(QDir().mkpath(packageDir()));
        const QString folder = KeptDownloads::folder(
            packageDir(), session->package().builds.first().packageUrl, true);
        QVERIFY(!folder.isEmpty());
        QVERIFY(
            writeFile(folder + u'/'
                          + QString::fromLatin1(
                              QCryptographicHash::hash(packed, QCryptographicHash::Sha256).toHex()),
                      prefix));
        keptBytes = prefix.size();
        // The start-up looked at the disk before the kept bytes were written; without checking
        // again the window would still offer a plain download.
        Access::refresh(*launcher.window);
    }
    auto* action = launcher.window->findChild<QPushButton*>(u"action"_s);
    QCOMPARE(launcher.skin(), skin);
    QCOMPARE(action->accessibleName(), name);
    QCOMPARE(launcher.status(), installed ? QString() : downloadSizeText(keptBytes, total));
    // With a current installation the next action would start the game, and there is no download
    // left to look at.
    if (installed)
        return;

    // The bar as the installation begins, before any report of the engine.
    auto* bar = launcher.window->findChild<QProgressBar*>(u"progress"_s);
    int startedAt = -1;
    // Notes the bar at the first change to Installing only; -1 means that it has not come yet.
    // Later changes are ignored, because by then the engine's own reports may have moved the bar.
    QObject::connect(session, &LauncherSession::stateChanged, bar,
                     [&](LauncherSession::State state) {
                         if (state == LauncherSession::State::Installing && startedAt < 0)
                             startedAt = bar->value();
                     });
    Access::onAction(*launcher.window);
    // Whole percent, rounded down: 3,000,000 bytes kept of 6,100,000 start the bar at 49. The next
    // check relies on half of the packed program being at least one percent of the total, or the
    // resumed row would start at 0 like a new download.
    QCOMPARE(startedAt, int(keptBytes * 100 / total));
    QCOMPARE(startedAt > 0, kept);
    QCOMPARE(session->result().kind, LauncherSession::Result::Kind::Installed);
    QCOMPARE(launcher.skin(), u"Green/Play"_s);
    QVERIFY(launcher.status().isEmpty());
}

void tst_LauncherFlow::silentServerIsWaitedFor_data()
{
    QTest::addColumn<QString>("stalled"); // the file whose server falls silent
    QTest::addColumn<qint64>("sentFirst"); // bytes of it sent before
    QTest::newRow("from the first byte of the first file") << u"bin/vanor"_s << qint64(0);
    QTest::newRow("in the middle of a later file") << u"data/maps/iron-coast.map"_s << qint64(20);
}

// A packed file that receives nothing for more than 5 s: the status line says the launcher waits
// for the server instead of a speed and a time left that no longer mean anything.
void tst_LauncherFlow::silentServerIsWaitedFor()
{
    QFETCH(QString, stalled);
    QFETCH(qint64, sentFirst);
    // The watchdog is far off: the silence is shown long before the download fails.
    qputenv("ZEPHYN_STALL_SECONDS", "600");
    // A failed check returns from the function at once, so the variable is removed by a guard and
    // not by a last line. Otherwise the tests after this one would inherit a limit of 600 seconds.
    const auto restore = qScopeGuard([] { qunsetenv("ZEPHYN_STALL_SECONDS"); });
    TestCdn cdn;
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    const QByteArray path = cdn.packedPath(stalled);
    // The same body under the same path, cut off after sentFirst bytes with the connection left
    // open. To the launcher it is a server that has gone quiet, not one that reports an error.
    cdn.override(path, HttpTestReply::stall(cdn.served(path), sentFirst));
    Launcher launcher(cdn, m_data->path());
    Access::start(*launcher.window);
    QCOMPARE(launcher.skin(), u"Blue/Download"_s);

    // The button is pressed directly, because this installation does not come to an end within the
    // test, and the helper's click is meant for flows that do.
    launcher.window->findChild<QPushButton*>(u"action"_s)->click();
    QTRY_VERIFY(Access::busy(*launcher.window));
    QTRY_COMPARE_WITH_TIMEOUT(launcher.status(), waitingForServerText(), 20000);
    // Still the first request: waiting is only shown, it does not break off the download or ask
    // again. The window stays busy for the same reason.
    QCOMPARE(cdn.requestCount(path), 1);
    QVERIFY(Access::busy(*launcher.window));
}

void tst_LauncherFlow::returnKeyInstallsThenPlays()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    Launcher launcher(cdn, m_data->path());
    launcher.window->show();
    Access::start(*launcher.window);
    QCOMPARE(launcher.skin(), u"Blue/Download"_s);

    // The key goes to the window and not to the button, so it works without the button having been
    // given the focus.
    QTest::keyClick(launcher.window.get(), Qt::Key_Return);
    QTRY_COMPARE(launcher.skin(), u"Green/Play"_s);
    // The skin can change to Play before the button accepts input again, and a key pressed in
    // between would be lost.
    QTRY_VERIFY(launcher.actionEnabled());
    QCOMPARE(readFile(packageDir() + u"/package.json.version"_s), QByteArray("1.0.0"));
    QVERIFY(!QFile::exists(m_probeOut)); // installed, not started: a click would not either

    // The keypad's Enter has a key code of its own, different from Return, so both are tried: one
    // installs, the other plays.
    QTest::keyClick(launcher.window.get(), Qt::Key_Enter, Qt::KeypadModifier);
    QTRY_VERIFY(QFile::exists(m_probeOut));
    QTRY_COMPARE(launcher.status(), u"Vanor cannot be started"_s);
}

void tst_LauncherFlow::closingDuringUpdateAsksFirst()
{
    // The game's first file arrives half and then stalls, the connection kept open.
    TestCdn cdn;
    cdn.publishPackage(u"1.0.0"_s, gameFiles());
    const QByteArray stalled = cdn.packedPath(u"bin/vanor"_s);
    // Later than the network layer's first tenth of a second, in which it reports no progress.
    cdn.stallHalfway(stalled, 300);
    Launcher launcher(cdn, m_data->path());
    LauncherWindow& window = *launcher.window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // The player closes the window while the file arrives, answers No, then closes it again and
    // answers Yes.
    QList<QMessageBox::StandardButton> answers { QMessageBox::No, QMessageBox::Yes };
    QStringList questions;
    bool busyAfterNo = false;
    bool visibleAfterNo = false;
    // A std::function, because the closure has to name itself to be scheduled again. close() shows
    // the question in a nested event loop and returns once it is answered. After No one answer is
    // left, so the state is noted and the window closed a second time; after Yes the list is empty
    // and the chain ends.
    std::function<void()> closeWindow = [&] {
        window.close();
        if (answers.isEmpty())
            return;
        busyAfterNo = Access::busy(window);
        visibleAfterNo = window.isVisible();
        QTimer::singleShot(0, &window, closeWindow);
    };
    bool arrived = false;
    connect(&launcher.client, &PackageClient::progress, &window,
            [&](qint64 bytes, qint64, int fileIndex, int) {
                // Acts once, on the first report that bytes of the first file have arrived.
                // Closing earlier would ask while nothing is half received, and further reports
                // must not begin a second chain of questions.
                if (fileIndex != 1 || bytes == 0 || arrived)
                    return;
                arrived = true;
                // Closing is put off to the event loop, so the question does not open inside the
                // client's signal while the data is still being handled.
                QTimer::singleShot(0, &window, closeWindow);
            });
    // The question blocks the code that opened it, but its nested loop still runs timers. This one
    // looks every 10 ms for an open message box and presses the next button on the list.
    QTimer answerer;
    answerer.setInterval(10);
    connect(&answerer, &QTimer::timeout, &window, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || answers.isEmpty())
            return;
        questions.append(box->text());
        // The answer leaves the list before the button is pressed, so closeWindow finds the list
        // up to date when close() returns. Pressing first would let it see one answer too many.
        box->button(answers.takeFirst())->click();
    });
    answerer.start();

    LogCapture log;
    // The start and the click run inside the loop, so that quitting after Yes ends it with 0. The
    // 120 seconds are a limit for a launcher that does not quit.
    const int loop = runEventLoop(
        [&] {
            Access::start(window);
            launcher.click();
        },
        120000);
    answerer.stop();

    QCOMPARE(loop, 0); // quit, not timed out
    QCOMPARE(questions, QStringList(2, u"An update of Vanor is running. Quit anyway?"_s));
    QVERIFY(busyAfterNo);
    QVERIFY(visibleAfterNo);
    QVERIFY(!window.isVisible());
    // The cut file is told as stopped, never as damaged, and nothing came after it.
    for (const QString& message : log.all())
        QVERIFY2(!message.contains(u"hash mismatch"_s), qPrintable(message));
    // Exactly one message: the stalled file is reported once, and closing must not be followed by
    // another attempt that is stopped as well.
    QVERIFY2(log.all().filter(u"Download stopped: "_s).size() == 1,
             qPrintable(log.all().join(u'\n')));
    // Later files may already have been under way (several download at once); none went in.
    QVERIFY(!QFile::exists(packageDir() + u"/package.json.version"_s));
    // The installation had begun, so its partial marker stays for the next start, while the
    // version marker is absent and no game file has reached its final place.
    QCOMPARE(readFile(packageDir() + u"/partial.package.json.version"_s), QByteArray("1.0.0"));
    for (const TestFile& file : gameFiles())
        QVERIFY2(!QFile::exists(packageDir() + u'/' + file.localfile), qPrintable(file.localfile));
}

QTEST_MAIN(tst_LauncherFlow)
#include "tst_launcherflow.moc"
