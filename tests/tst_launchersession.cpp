/*
 * Drives LauncherSession inside the test process and checks the order of its states, the result it
 * ends with and what it asks of the CDN. Tests publish a package on a TestCdn, join a client and a
 * session to it with runAgainst(), and move the session by start(), act() or check(), mostly
 * through settle(), which keeps the event loop turning until the session waits for the player
 * again. The data folder is shared by the runs of one test, so a second session finds what the
 * first installed, and init() replaces it before the next test or row. The game is a probe that
 * notes its start in a file and exits with 1, so a played game brings the session back to Ready
 * with a failure.
 */
#include "httptestserver.h"
#include "installfixture.h"
#include "launcher/client/package.h"
#include "launcher/install/stagingarea.h"
#include "launcher/session/launchersession.h"
#include "logcapture.h"
#include "testcdn.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <memory>

using namespace Qt::StringLiterals;
using State = LauncherSession::State;
using Kind = LauncherSession::Result::Kind;

// Lets the test tables hold these types as column values and QFETCH read them back.
Q_DECLARE_METATYPE(QList<State>)
Q_DECLARE_METATYPE(Kind)

namespace {

// One minute, in milliseconds, as the upper limit of a wait; a condition that holds earlier ends
// it at once.
constexpr int kWait = 60000;

// A spy keeps one argument list per signal, in the order of arrival, and the new state is the
// first argument. Comparing the whole list therefore also catches a state that is entered twice or
// left out.
QList<State> statesOf(const QSignalSpy& spy)
{
    QList<State> states;
    for (const QList<QVariant>& arguments : spy)
        states.append(arguments.at(0).value<State>());
    return states;
}

// The states in which the session does nothing by itself. Reading, Checking, Installing and
// Playing count as work; settle() relies on this split, so a new resting state has to be added
// here or its waits run out.
bool waiting(State state)
{
    return state == State::Ready || state == State::Failed || state == State::Refused
        || state == State::Stopped;
}

} // namespace

// What the flow decides, driven headless against the test CDN: no window, only the session's
// signals.
class tst_LauncherSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void passDecides_data();
    void passDecides();
    void actionWhileWorkingIsIgnored();
    void unreadStartIsReadAgainOnAction_data();
    void unreadStartIsReadAgainOnAction();
    void actionInstallsThenPlays();
    void installFailureIsTheResult();
    void progressFollowsTheListAndIsRelayed();
    void flowWaitsInNoNestedEventLoop();
    void documentsAreReadBeforeAnythingIsInstalled();
    void cancelStopsTheInstallation();
    void lateAnswersOfACancelledPassAreDropped();
    void endlessDocumentsEndAtTheirBound_data();
    void endlessDocumentsEndAtTheirBound();
    void leftoversGoOnceComplete_data();
    void leftoversGoOnceComplete();
    void actionTellsWhatItDownloads_data();
    void actionTellsWhatItDownloads();

private:
    // Where the client installs the game, given the data folder that runAgainst() sets.
    QString packageDir() const { return m_data->filePath(u"packages/Vanor"_s); }
    // The order is relied on: actionTellsWhatItDownloads() changes the map as files[2]. The sizes
    // differ widely, with 17 bytes times 500 or 8500 for the world and 70000 for the map.
    QList<TestFile> gameFiles() const
    {
        return { { u"bin/vanor"_s, readFile(QStringLiteral(ENVPROBE)) },
                 { u"data/world.txt"_s, QByteArray("Vanor world data\n").repeated(500) },
                 { u"data/maps/iron-coast.map"_s, QByteArray(70000, 'm') } };
    }
    // A client and a session against `cdn`, with this test's data folder.
    struct Run
    {
        // Declared before the session, which keeps a pointer to it: members are destroyed in
        // reverse order, so the session goes first and the pointer stays valid for its whole life.
        PackageClient client;
        std::unique_ptr<LauncherSession> session;
    };
    std::unique_ptr<Run> runAgainst(TestCdn& cdn, const QStringList& arguments = {});
    // Starts or acts, then waits until the session waits for the player again.
    static bool settle(LauncherSession& session, const std::function<void()>& step);
    // Installs `version` as a first run would.
    void install(TestCdn& cdn);

    std::unique_ptr<QTemporaryDir> m_data;
    QString m_probeOut;
};

void tst_LauncherSession::initTestCase()
{
    // Needed for QSignalSpy to store the State argument of stateChanged.
    qRegisterMetaType<State>();
    // Without the probe, gameFiles() would publish an empty executable and the tests would fail
    // later, for a reason harder to see.
    QVERIFY(!readFile(QStringLiteral(ENVPROBE)).isEmpty());
}

// Qt Test calls this before every test function and every data row. Assigning the new folder
// destroys the old one, which removes it from disk with all that was installed there.
void tst_LauncherSession::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
    m_probeOut = m_data->filePath(u"probe.json"_s);
    // The client stand-in records its start here and then fails.
    qputenv("ENVPROBE_OUT", m_probeOut.toUtf8());
    // The game inherits this process's environment. With exit code 1 a played game counts as one
    // that could not be started, so the tests expect CannotStart after playing.
    qputenv("ENVPROBE_EXIT", "1");
}

// Gives the client its address and folder before the session exists, and leaves its trusted keys
// unset; a test that wants them adds them before start(). Calling it twice in one test gives a new
// session on the same installation, as a later start of the launcher would.
std::unique_ptr<tst_LauncherSession::Run>
tst_LauncherSession::runAgainst(TestCdn& cdn, const QStringList& arguments)
{
    auto run = std::make_unique<Run>();
    run->client.setCdnBase(cdn.base());
    run->client.setDataDir(m_data->path());
    run->session = std::make_unique<LauncherSession>(&run->client);
    run->session->setArguments(arguments);
    return run;
}

// Returns false when the time runs out. The state is looked at right after `step`, so the step has
// to leave the resting state before it returns; one that is ignored makes this return true at
// once. Tests therefore check the result or the requests as well.
bool tst_LauncherSession::settle(LauncherSession& session, const std::function<void()>& step)
{
    step();
    return QTest::qWaitFor([&] { return waiting(session.state()); }, kWait);
}

// The first step finds nothing installed and waits, the second installs. The run ends with this
// function, so the test goes on with a session that knows the installation only from disk.
void tst_LauncherSession::install(TestCdn& cdn)
{
    auto run = runAgainst(cdn);
    QVERIFY(settle(*run->session, [&] { run->session->start(); }));
    QVERIFY(settle(*run->session, [&] { run->session->act(); }));
    QCOMPARE(run->session->result().kind, Kind::Installed);
}

void tst_LauncherSession::passDecides_data()
{
    QTest::addColumn<bool>("installed"); // 1.0 installed by an earlier run
    QTest::addColumn<bool>("newer"); // 2.0 published after it
    QTest::addColumn<bool>("deleteFile"); // a file of the installation goes missing
    QTest::addColumn<bool>("patch");
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<QList<State>>("states");
    QTest::addColumn<bool>("started"); // the game was started
    QTest::addColumn<Kind>("result");

    using L = QList<State>;
    // The letters stand for the states in the rows below. L { R, C, I, C, Y } reads: reading,
    // checking, installing, checking again, ready.
    const State R = State::Reading, C = State::Checking, I = State::Installing, Y = State::Ready,
                P = State::Playing;
    QTest::newRow("nothing installed: waits")
        << false << false << false << false << false << L { R, C, Y } << false << Kind::None;
    QTest::newRow("current: checks, waits")
        << true << false << false << false << false << L { R, C, Y } << false << Kind::None;
    // After the first check the game is played. It exits with 1, so the session checks once more
    // and waits with CannotStart, which gives R, C, P, C, Y.
    QTest::newRow("--patch, current: plays") << true << false << false << true << false
                                             << L { R, C, P, C, Y } << true << Kind::CannotStart;
    QTest::newRow("--patch, outdated: installs, plays")
        << true << true << false << true << false << L { R, C, I, C, P, C, Y } << true
        << Kind::CannotStart;
    // The published version is the installed one, but the check finds the file gone. `--patch`
    // then neither repairs nor plays, and leaves the decision to the player.
    QTest::newRow("--patch, a file missing: waits")
        << true << false << true << true << false << L { R, C, Y } << false << Kind::None;
    // Installs without being asked, but does not start the game: the result is Installed and the
    // probe leaves no file.
    QTest::newRow("automatic first installation")
        << false << false << false << false << true << L { R, C, I, C, Y } << false
        << Kind::Installed;
    // The package's wish to be installed automatically counts for the first installation; an
    // outdated one still waits for the player.
    QTest::newRow("automatic, outdated: waits")
        << true << true << false << false << true << L { R, C, Y } << false << Kind::None;
}

void tst_LauncherSession::passDecides()
{
    QFETCH(bool, installed);
    QFETCH(bool, newer);
    QFETCH(bool, deleteFile);
    QFETCH(bool, patch);
    QFETCH(bool, automatic);
    QFETCH(QList<State>, states);
    QFETCH(bool, started);
    QFETCH(Kind, result);

    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, gameFiles());
    if (installed)
        install(cdn);
    if (deleteFile)
        QVERIFY(QFile::remove(packageDir() + u"/data/world.txt"_s));
    // Set after install() has run. Set earlier, its start() would already install the package and
    // its act() would then play instead.
    TestCdn::PackageInfo info;
    info.installautomatically = automatic;
    cdn.setPackageInfo(info);
    if (newer)
        cdn.publishPackage(u"2.0"_s, gameFiles());

    auto run = runAgainst(cdn, patch ? QStringList { u"--patch"_s } : QStringList());
    LauncherSession& session = *run->session;
    // Connected before start(), so that Reading is recorded as the first state.
    QSignalSpy changes(&session, &LauncherSession::stateChanged);
    session.start();
    // The stand-in game fails: the flow ends in Ready with that failure.
    QTRY_VERIFY_WITH_TIMEOUT(session.state() == State::Ready && !session.game(), kWait);
    QCOMPARE(statesOf(changes), states);
    QCOMPARE(QFile::exists(m_probeOut), started);
    QCOMPARE(session.result().kind, result);
}

// While a pass is reading, four calls that would otherwise begin work must have no effect. The
// request counts at the end show this better than the state, which would be Ready either way.
void tst_LauncherSession::actionWhileWorkingIsIgnored()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, gameFiles());
    // The version text comes late: the pass is still reading when the player acts.
    HttpTestReply late = HttpTestReply::ok("1.0");
    late.delayMs = 300;
    cdn.override(TestCdn::kVersionPath, late);
    auto run = runAgainst(cdn);
    LauncherSession& session = *run->session;
    session.start();
    // start() enters Reading before it returns. The calls below thus surely meet a working
    // session, with 300 ms before the version text arrives.
    QCOMPARE(session.state(), State::Reading);
    QVERIFY(session.working());
    session.act();
    // The window's members go through the same doors.
    session.install(false);
    session.play();
    session.check();
    QTRY_VERIFY_WITH_TIMEOUT(session.state() == State::Ready, kWait);
    // Neither the install nor a second pass came through: the game's file was not fetched, and the
    // package document was read once, where a further check() would have made it two.
    QCOMPARE(cdn.requestCount(cdn.packedPath(u"bin/vanor"_s)), 0);
    QCOMPARE(cdn.requestCount(TestCdn::kPackagePath), 1);
    QVERIFY(!QFile::exists(packageDir()));
}

void tst_LauncherSession::unreadStartIsReadAgainOnAction_data()
{
    QTest::addColumn<QByteArray>("path"); // what fails at first
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("trusted"); // a launcher that checks signed publications
    QTest::addColumn<State>("failed");
    QTest::addColumn<QString>("message");

    QTest::newRow("metadata unreachable") << QByteArray(TestCdn::kMetadataPath) << 500 << false
                                          << State::Failed << u"Download failed: "_s;
    QTest::newRow("metadata not found") << QByteArray(TestCdn::kMetadataPath) << 404 << false
                                        << State::Failed << u"Download failed: "_s;
    // With trusted keys the publication record is needed first. Failing to read it refuses the
    // publication, which is a state and a result of its own.
    QTest::newRow("publication record unreadable")
        << QByteArray("/launcher/publication.json") << 503 << true << State::Refused
        << u"The publication on the CDN cannot be verified: Download failed: "_s;
}

// A start that could not read its documents must not leave the player stuck. The action reads
// again, still installs nothing while the failure lasts, and does both in one step once the CDN
// answers.
void tst_LauncherSession::unreadStartIsReadAgainOnAction()
{
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(bool, trusted);
    QFETCH(State, failed);
    QFETCH(QString, message);

    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, gameFiles());
    cdn.override(path, HttpTestReply::withStatus(status));
    auto run = runAgainst(cdn);
    // Setting a key is what makes the session ask for the publication record. It is done before
    // start(), since the first pass already depends on it.
    if (trusted)
        run->client.setTrustedKeys({ QByteArray(32, 'k') });
    LauncherSession& session = *run->session;
    LogCapture log;
    QVERIFY(settle(session, [&] { session.start(); }));
    QCOMPARE(session.state(), failed);
    QVERIFY2(session.result().message.startsWith(message), qPrintable(session.result().message));
    QCOMPARE(session.result().kind, trusted ? Kind::Refused : Kind::Unread);

    // The action reads the CDN again and installs nothing from documents never read.
    const int reads = cdn.requestCount(path);
    QVERIFY(settle(session, [&] { session.act(); }));
    QCOMPARE(cdn.requestCount(path), reads + 1);
    QCOMPARE(session.state(), failed);
    // Without a package document there is no address to download from. A request for "/" would
    // show that an empty one had been used.
    QCOMPARE(cdn.requestCount("/"), 0);
    QCOMPARE(cdn.requestCount(cdn.packedPath(u"bin/vanor"_s)), 0);

    // Once the CDN answers, the same action reads it and installs, in one click.
    if (trusted)
        return; // the test CDN serves no signed record
    cdn.clearOverride(path);
    // The session still stands in Failed, yet it already offers the installation, since nothing is
    // installed locally.
    QCOMPARE(session.nextAction().kind, LauncherSession::ActionKind::Install);
    // One act() has to cover both the reading and the installing. If the session came to rest in
    // between, settle() would return there and the check for Installed would fail.
    QVERIFY(settle(session, [&] { session.act(); }));
    QCOMPARE(session.state(), State::Ready);
    QCOMPARE(session.result().kind, Kind::Installed);
    QCOMPARE(session.remoteVersion(), u"1.0"_s);
    QVERIFY(session.packageCurrent());
    QVERIFY(!QFile::exists(m_probeOut));
}

void tst_LauncherSession::actionInstallsThenPlays()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, gameFiles());
    auto run = runAgainst(cdn);
    LauncherSession& session = *run->session;
    QVERIFY(settle(session, [&] { session.start(); }));
    QVERIFY(!session.packageCurrent());

    // Connected after the first pass, so the list holds only what the action causes.
    QSignalSpy changes(&session, &LauncherSession::stateChanged);
    QVERIFY(settle(session, [&] { session.act(); }));
    QCOMPARE(statesOf(changes),
             (QList<State> { State::Installing, State::Checking, State::Ready }));
    QCOMPARE(session.result().kind, Kind::Installed);
    QVERIFY(session.packageCurrent());
    QVERIFY(!QFile::exists(m_probeOut)); // installed, not started

    QSignalSpy started(&session, &LauncherSession::clientStarted);
    QSignalSpy ended(&session, &LauncherSession::clientEnded);
    // Called without settle(), because entering Playing and announcing the client have to happen
    // before act() returns.
    session.act();
    QCOMPARE(session.state(), State::Playing);
    QCOMPARE(started.count(), 1);
    QVERIFY(session.game());
    // The probe's exit with 1 ends Playing. The next checks tell the two parts apart: clientEnded
    // came once, and the result is a failed start, not a finished game.
    QTRY_VERIFY_WITH_TIMEOUT(session.state() == State::Ready, kWait);
    QCOMPARE(ended.count(), 1);
    QCOMPARE(session.result().kind, Kind::CannotStart);
    QCOMPARE(session.result().message, u"Vanor cannot be started"_s);
    QVERIFY(QFile::exists(m_probeOut));
}

void tst_LauncherSession::installFailureIsTheResult()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, gameFiles());
    // One missing file out of three is enough to fail the installation as a whole.
    cdn.override(cdn.packedPath(u"data/world.txt"_s), HttpTestReply::withStatus(404));
    auto run = runAgainst(cdn);
    LauncherSession& session = *run->session;
    LogCapture log;
    QVERIFY(settle(session, [&] { session.start(); }));
    QVERIFY(settle(session, [&] { session.act(); }));
    // Ready and not Failed: the documents were read and the player can try again, so the failure
    // shows in the result alone.
    QCOMPARE(session.state(), State::Ready);
    QCOMPARE(session.result().kind, Kind::InstallFailed);
    QVERIFY2(session.result().message.startsWith(u"Download failed: "_s),
             qPrintable(session.result().message));
    // No version may be recorded for files that are not all there; otherwise the next pass could
    // take the installation for a finished one.
    QVERIFY(session.localVersion().isEmpty());
}

void tst_LauncherSession::progressFollowsTheListAndIsRelayed()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, gameFiles());
    auto run = runAgainst(cdn);
    LauncherSession& session = *run->session;
    QVERIFY(settle(session, [&] { session.start(); }));
    QSignalSpy progress(&session, &LauncherSession::progress);
    // Listens at the client as well. Equal counts mean that the session passes on each report
    // once, neither dropping nor repeating one.
    QSignalSpy transport(&run->client, &PackageClient::progress);
    QVERIFY(settle(session, [&] { session.act(); }));
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.count(), transport.count());
    // The values are the bytes done, the total and the index of the file. Neither bytes nor index
    // may fall, so the files are worked through in the order of the list.
    qint64 last = 0;
    int lastIndex = 0;
    for (const QList<QVariant>& values : progress) {
        const qint64 bytes = values.at(0).toLongLong();
        const int index = values.at(2).toInt();
        QVERIFY(bytes >= last);
        QVERIFY(index >= lastIndex);
        last = bytes;
        lastIndex = index;
    }
    QCOMPARE(last, progress.last().at(1).toLongLong()); // ends at the total
}

// Every answer of the flow arrives in the caller's own event loop: a step that waited in a local
// one would deliver its signals a level deeper.
void tst_LauncherSession::flowWaitsInNoNestedEventLoop()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, gameFiles());
    auto run = runAgainst(cdn);
    LauncherSession& session = *run->session;
    // The depth in the test function itself. qWaitFor() handles events without entering another
    // QEventLoop::exec(), so signals delivered from it stay at this depth, while a local loop in
    // the flow would raise it by one.
    const int base = QThread::currentThread()->loopLevel();
    int deepest = base;
    const auto note = [&] {
        deepest = std::max(deepest, QThread::currentThread()->loopLevel());
    };
    connect(&session, &LauncherSession::stateChanged, this, note);
    connect(&run->client, &PackageClient::progress, this, note);
    QVERIFY(settle(session, [&] { session.start(); }));
    QVERIFY(settle(session, [&] { session.act(); }));
    QCOMPARE(session.result().kind, Kind::Installed);
    // The third way into the flow, after start() and act(): a check of the finished installation
    // has to be free of local loops too.
    QVERIFY(settle(session, [&] { session.check(); }));
    QCOMPARE(deepest, base);
}

void tst_LauncherSession::documentsAreReadBeforeAnythingIsInstalled()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, gameFiles());
    cdn.publishAssets(u"assets-1"_s, { { u"assets/sky.png"_s, QByteArray(5000, 's') } });
    auto run = runAgainst(cdn);
    LauncherSession& session = *run->session;
    QVERIFY(settle(session, [&] { session.start(); }));
    // Forgets the requests of the pass, so that the first entries of the list belong to the
    // action.
    cdn.server().clearRequests();
    QVERIFY(settle(session, [&] { session.act(); }));
    QCOMPARE(session.result().kind, Kind::Installed);

    QList<QByteArray> paths;
    for (const HttpTestRequest& request : cdn.server().requests())
        paths.append(request.path());
    // The package document is known from the pass; the asset version and list come first.
    QVERIFY(paths.size() > 2);
    // Both asset documents are fetched before the first game file. If one of them could not be
    // had, this would show before files are changed.
    QCOMPARE(paths.at(0), QByteArray(TestCdn::kAssetsVersionPath));
    QCOMPARE(paths.at(1), QByteArray(TestCdn::kAssetsPath));
    QVERIFY(!paths.contains(TestCdn::kPackagePath));
    // The stamp beside the assets holds the published asset version as text.
    QCOMPARE(readFile(packageDir() + u"/assets.json.sha256"_s), QByteArray("assets-1"));
}

void tst_LauncherSession::cancelStopsTheInstallation()
{
    // The game's first file arrives half and then stalls, the connection kept open.
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, gameFiles());
    const QByteArray stalled = cdn.packedPath(u"bin/vanor"_s);
    // Without the stall the small file could be finished before cancel() is called, and there
    // would be nothing left to stop.
    cdn.stallHalfway(stalled);
    auto run = runAgainst(cdn);
    LauncherSession& session = *run->session;
    QVERIFY(settle(session, [&] { session.start(); }));
    QSignalSpy changes(&session, &LauncherSession::stateChanged);
    LogCapture log;
    // Not through settle(): the download does not end by itself, so that wait would run out.
    session.act();
    // Waits until the request has reached the server, so that the cancellation meets a running
    // transfer and not one still being prepared.
    QTRY_VERIFY_WITH_TIMEOUT(cdn.requestCount(stalled) > 0, kWait);

    session.cancel();
    // Checked without turning the event loop, so cancel() must have done its work when it returns.
    QCOMPARE(session.state(), State::Stopped);
    QCOMPARE(session.result().kind, Kind::Cancelled);
    // Nothing follows the cancellation, however long the event loop runs on.
    QTest::qWait(200);
    QCOMPARE(statesOf(changes), (QList<State> { State::Installing, State::Stopped }));
    QVERIFY(!QFile::exists(packageDir() + u"/package.json.version"_s));
    // Stopped is final for a session: neither a new start nor an action leads out of it.
    session.start();
    session.act();
    QCOMPARE(session.state(), State::Stopped);
}

void tst_LauncherSession::lateAnswersOfACancelledPassAreDropped()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, gameFiles());
    // The reply carries the real metadata, so a session that accepted it would go on to read the
    // version. A reply with an error could not show the difference.
    HttpTestReply late = HttpTestReply::ok(cdn.served(TestCdn::kMetadataPath));
    late.delayMs = 200;
    cdn.override(TestCdn::kMetadataPath, late);
    auto run = runAgainst(cdn);
    LauncherSession& session = *run->session;
    QSignalSpy packageRead(&session, &LauncherSession::packageRead);
    session.start();
    session.cancel();
    // Twice the delay of 200 ms, so the answer has had time to arrive and be dropped when the
    // checks run.
    QTest::qWait(400);
    QCOMPARE(packageRead.count(), 0);
    // The version is asked for after the metadata, so no request for it means that the pass did
    // not go on.
    QCOMPARE(cdn.requestCount(TestCdn::kVersionPath), 0);
    QCOMPARE(session.state(), State::Stopped);
}

void tst_LauncherSession::endlessDocumentsEndAtTheirBound_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("announced"); // a length beyond the bound is announced
    QTest::addColumn<QString>("message");

    const QString metadata
        = u"Download failed: The document is larger than 64 MiB, far more than any real one"_s;
    QTest::newRow("metadata without end")
        << QByteArray(TestCdn::kMetadataPath) << false << metadata;
    QTest::newRow("metadata announced beyond the bound")
        << QByteArray(TestCdn::kMetadataPath) << true << metadata;
}

// The documents the session reads come through the asynchronous fetches: an endless one (no
// trusted keys, so no signed size bounds it) ends at the bound, once, and the session fails.
void tst_LauncherSession::endlessDocumentsEndAtTheirBound()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, announced);
    QFETCH(QString, message);

    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, gameFiles());
    // Begins like a real metadata document, so the size and not the syntax has to end the reading.
    HttpTestReply endless = HttpTestReply::ok("{\"packages\": [");
    endless.endless = true;
    // 1 << 40 bytes are 1 TiB, far beyond the bound of 64 MiB or 67108864 bytes. Without the
    // announced length the bound has to take effect on the bytes as they arrive.
    if (announced)
        endless.contentLength = qint64(1) << 40;
    cdn.override(path, endless);
    auto run = runAgainst(cdn);
    LauncherSession& session = *run->session;
    LogCapture log;
    QVERIFY(settle(session, [&] { session.start(); }));
    QCOMPARE(session.state(), State::Failed);
    QCOMPARE(session.result().message, message);
    QCOMPARE(session.result().kind, Kind::Unread);
    QCOMPARE(cdn.requestCount(path), 1); // a document too large does not pass by trying again
}

void tst_LauncherSession::leftoversGoOnceComplete_data()
{
    QTest::addColumn<QString>("leftover"); // below the installation folder
    QTest::addColumn<bool>("complete"); // the check finds the installation complete
    QTest::addColumn<bool>("goes");

    const QString kept = u".zephyn-staging/kept/"_s;
    // As long as a SHA-256 digest in hexadecimal, the form in which kept downloads are named.
    const QString digest = QString(64, u'a');
    const struct
    {
        const char* name;
        QString leftover;
    } ours[] = {
        { "kept chunk", kept + u"0123456789abcdef/chunks/ab/ab12.zst"_s },
        { "kept packed prefix", kept + u"0123456789abcdef/"_s + digest },
        { "kept validator", kept + u"0123456789abcdef/"_s + digest + u".validator"_s },
        { "kept folder of another document location", kept + u"fedcba9876543210/"_s + digest },
        { "local copy temporary", u"package.json.Ab3xYz"_s },
        { "version marker temporary", u"package.json.version.Q1w2E3"_s },
        { "partial marker temporary", u"partial.package.json.version.zzzzzz"_s },
        { "asset stamp temporary", u"assets.json.sha256.000000"_s },
        { "stale partial marker", u"partial.package.json.version"_s },
    };
    // Each leftover is tried twice, so nine entries give eighteen rows. On an incomplete
    // installation all of them must stay, since kept bytes may still serve to resume it.
    for (const auto& row : ours) {
        QTest::newRow(row.name) << row.leftover << true << true;
        QTest::addRow("%s, installation incomplete", row.name) << row.leftover << false << false;
    }
    QTest::newRow("a player's own file") << u"data/notes.txt"_s << true << false;
    // The temporaries above end in a dot and six characters, as in "package.json.Ab3xYz". "old"
    // has three, so the file counts as the player's and stays.
    QTest::newRow("a name like a temporary, not one") << u"package.json.old"_s << true << false;
}

void tst_LauncherSession::leftoversGoOnceComplete()
{
    QFETCH(QString, leftover);
    QFETCH(bool, complete);
    QFETCH(bool, goes);

    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, gameFiles());
    install(cdn);
    const QString path = packageDir() + u'/' + leftover;
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    // The content matters for the partial marker, which then names the very version that is
    // published; for the other names it is just some bytes.
    QVERIFY(writeFile(path, "1.0"));
    // Removed after the leftover is planted and before the new session starts, so that its first
    // check already finds the gap.
    if (!complete)
        QVERIFY(QFile::remove(packageDir() + u"/data/world.txt"_s));

    auto run = runAgainst(cdn);
    // start() alone has to clear the leftovers, as part of the check. No action by the player is
    // involved.
    QVERIFY(settle(*run->session, [&] { run->session->start(); }));
    QCOMPARE(QFileInfo::exists(path), !goes);
    // Removing the planted file is not enough: the folders made for it have to go as well, up to
    // the staging folder itself.
    if (goes && leftover.startsWith(u".zephyn-staging/"_s))
        QVERIFY(!QFileInfo::exists(packageDir() + u"/.zephyn-staging"_s));
    // The installation itself is as it was.
    QCOMPARE(readFile(packageDir() + u'/' + kVersionMarker), QByteArray("1.0"));
    for (const TestFile& file : gameFiles()) {
        // The file removed above is left out, because a plain start does not repair it.
        if (complete || file.localfile != u"data/world.txt"_s)
            QCOMPARE(readFile(packageDir() + u'/' + file.localfile), file.content);
    }
}

void tst_LauncherSession::actionTellsWhatItDownloads_data()
{
    QTest::addColumn<bool>("installed"); // 1.0 installed by an earlier run
    QTest::addColumn<bool>("newer"); // 2.0, with the map changed, published after it
    QTest::addColumn<QString>("keptFile"); // whose packed bytes an interrupted run kept, in part
    QTest::addColumn<QString>("keptVersion"); // of the package document those bytes came from
    QTest::addColumn<LauncherSession::ActionKind>("action");
    QTest::addColumn<QStringList>("fetched"); // the files the action downloads

    using A = LauncherSession::ActionKind;
    const QString map = u"data/maps/iron-coast.map"_s, world = u"data/world.txt"_s;
    const QStringList all { u"bin/vanor"_s, world, map };
    QTest::newRow("nothing installed: install, all of it")
        << false << false << QString() << QString() << A::Install << all;
    QTest::newRow("nothing installed, bytes kept: resume")
        << false << false << map << u"1.0"_s << A::Resume << all;
    // The kept bytes belong to the map of 1.0. Version 2.0 publishes another map, so their digest
    // is not among the files to download and there is nothing to resume.
    QTest::newRow("kept bytes of a file no longer published: install")
        << false << true << map << u"1.0"_s << A::Install << all;
    QTest::newRow("update: only the changed file")
        << true << true << QString() << QString() << A::Update << QStringList { map };
    QTest::newRow("update, bytes of the changed file kept: resume")
        << true << true << map << u"2.0"_s << A::Resume << QStringList { map };
    // The world file is the same in both versions and already installed. Its kept bytes save
    // nothing, so the action stays Update and the map alone is fetched.
    QTest::newRow("update, bytes kept of an unchanged file: update")
        << true << true << world << u"2.0"_s << A::Update << QStringList { map };
    QTest::newRow("current: play, nothing to download")
        << true << false << QString() << QString() << A::Play << QStringList();
    // Even kept bytes that match a published file do not count when nothing is to be downloaded.
    QTest::newRow("current, stray kept bytes: play")
        << true << false << map << u"1.0"_s << A::Play << QStringList();
}

// The size comes from the package document's packed sizes, the kept share from the installation
// folder's kept bytes of this document's location; the action installs from there.
void tst_LauncherSession::actionTellsWhatItDownloads()
{
    QFETCH(bool, installed);
    QFETCH(bool, newer);
    QFETCH(QString, keptFile);
    QFETCH(QString, keptVersion);
    QFETCH(LauncherSession::ActionKind, action);
    QFETCH(QStringList, fetched);

    // Version 2.0 differs from 1.0 in the map alone, 90000 bytes of 'n' instead of 70000 of 'm',
    // so an update has one file to fetch.
    const auto filesOf = [this](const QString& version) {
        QList<TestFile> files = gameFiles();
        if (version == u"2.0")
            files[2].content = QByteArray(90000, 'n');
        return files;
    };
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, filesOf(u"1.0"_s));
    if (installed)
        install(cdn);
    // Filled on either side of the second publication: the packed bytes of 1.0 have to be read
    // before 2.0 is published, those of 2.0 after it.
    QHash<QString, QByteArray> packed; // of what is kept, as that version published it
    if (!keptFile.isEmpty() && keptVersion == u"1.0")
        packed.insert(keptFile, cdn.served(cdn.packedPath(keptFile)));
    if (newer)
        cdn.publishPackage(u"2.0"_s, filesOf(u"2.0"_s));
    if (!keptFile.isEmpty() && keptVersion == u"2.0")
        packed.insert(keptFile, cdn.served(cdn.packedPath(keptFile)));

    auto run = runAgainst(cdn);
    LauncherSession& session = *run->session;
    QVERIFY(settle(session, [&] { session.start(); }));
    // The expected size adds the packed files as the CDN serves them, not their unpacked contents,
    // because the packed bytes are what is transferred.
    qint64 size = 0;
    for (const QString& file : fetched)
        size += cdn.served(cdn.packedPath(file)).size();
    qint64 keptBytes = 0;
    if (!packed.isEmpty()) {
        // What a run cut off halfway through the file leaves.
        const QByteArray bytes = packed.value(keptFile);
        const QByteArray prefix = bytes.left(bytes.size() / 2);
        QVERIFY(QDir().mkpath(packageDir())); // the interrupted run made it
        // The folder depends on the address of the package document, which the session knows after
        // its first pass. The bytes can therefore be planted only now, and a second check has to
        // find them.
        const QString folder = KeptDownloads::folder(
            packageDir(), session.package().builds.first().packageUrl, true);
        QVERIFY(!folder.isEmpty());
        // The name is the digest of the whole packed file although only half of it is stored. That
        // is how a later run can tell which download the bytes belong to.
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        QVERIFY(writeFile(folder + u'/' + digest, prefix));
        // In the other rows the kept bytes fit no file that is to be fetched, so the session must
        // report 0 for them.
        if (action == LauncherSession::ActionKind::Resume)
            keptBytes = prefix.size();
        // The next check finds them.
        QVERIFY(settle(session, [&] { session.check(); }));
    }
    QCOMPARE(session.nextAction().kind, action);
    // The full packed size even when half of a file is kept; the kept share is reported beside it
    // and not subtracted.
    QCOMPARE(session.downloadSize(), size);
    QCOMPARE(session.keptBytes(), keptBytes);

    // Here act() would start the game instead of installing.
    if (action == LauncherSession::ActionKind::Play)
        return;
    // For a resumed download this also shows that the kept half and the fetched rest make up a
    // valid file, as the action has to end in Installed.
    QVERIFY(settle(session, [&] { session.act(); }));
    QCOMPARE(session.result().kind, Kind::Installed);
    QCOMPARE(session.nextAction().kind, LauncherSession::ActionKind::Play);
    // Once all is installed, both figures return to 0, so nothing of the kept bytes is still
    // counted.
    QCOMPARE(session.downloadSize(), 0);
    QCOMPARE(session.keptBytes(), 0);
}

// A QCoreApplication is enough here, as no test makes a window; it supplies the event loop that
// the session and the test CDN share.
QTEST_GUILESS_MAIN(tst_LauncherSession)
#include "tst_launchersession.moc"
