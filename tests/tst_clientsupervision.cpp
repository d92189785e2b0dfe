#include "eventloop.h"
#include "launcher/base/digest.h"
#include "launcher/client/package.h"
#include "launcher/install/installindex.h"
#include "launcher/ui/window.h"
#include "launcherfixture.h"
#include "launcherwindowaccess.h"
#include "logcapture.h"
#include "testcdn.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <sys/stat.h>

using namespace Qt::StringLiterals;
using Access = LauncherWindowTestAccess;

namespace {

constexpr int kWait = 60000; // generous: the machine is shared and sanitizer builds are slow
constexpr int kClientStays = 120000; // a client that runs until the test ends it

const QString kCannotStart = u"Vanor cannot be started"_s;

// A variable the client did not have and one that was empty both come back as an empty string.
QString probeVariable(const QString& path, const QString& name)
{
    return readJson(path).value(u"env"_s).toObject().value(name).toString();
}

// Counts how often a widget is shown.
class ShowCounter : public QObject
{
public:
    int shows = 0;

protected:
    // Sees a window that is shown and hidden again at once, which a look at isVisible() afterwards
    // would miss. Returning false lets the event go on to the widget.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            ++shows;
        return false;
    }
};

} // namespace

class tst_ClientSupervision : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void normalEndQuitsLauncher_data();
    void normalEndQuitsLauncher();
    void otherEnds_data();
    void otherEnds();
    void failedStartChecksEveryFile();
    void restartWithPatchUpdatesAndPlaysAgain();
    void restartChainLeavesNothingBehind();
    void showRequestWhileClientRuns();
    void staleMarkersAreRemovedBeforeStart();
    void secondPlayStartsNothing();
    void executableNotStarted_data();
    void executableNotStarted();
    void documentWithoutExecutable();
    void revision_data();
    void revision();
    void lostExecuteBitIsRestored();
    void bootstrapCodeReachesOnlyTheClient();
    void closingWindowLeavesClientRunning();

private:
    QString packageDir() const { return m_data->filePath(u"packages/Vanor"_s); }
    QString marker(const QString& name) const { return m_data->filePath(name); }
    QList<TestFile> gameFiles() const
    {
        return { { u"bin/vanor"_s, probeBinary() },
                 { u"data/world.txt"_s, QByteArray("Vanor world data\n").repeated(200) } };
    }
    // How the stand-in client behaves from its next start on.
    void setProbe(const QByteArray& exit, const QByteArray& touchVar = {}, int sleepMs = 0);
    // A shown window over the installed package, before its start-up flow.
    std::unique_ptr<Launcher> installedLauncher(const QStringList& arguments = {});
    // The same after its start-up flow: the package is current, the button offers Play.
    std::unique_ptr<Launcher> playableLauncher();
    bool setInstalledMember(const QString& key, const QJsonValue& value);
    // Searches the whole object tree below the window, so a process object that was never deleted
    // still counts after its client has ended.
    static int processCount(const Launcher& launcher)
    {
        return int(launcher.window->findChildren<QProcess*>().size());
    }
    // The window has timers of its own, so tests compare this with an earlier count and not with
    // zero.
    static int timerCount(const Launcher& launcher)
    {
        return int(launcher.window->findChildren<QTimer*>().size());
    }

    QTemporaryDir m_settingsDir;
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<TestCdn> m_cdn; // publishes 1.0.0 of gameFiles()
    // Where the next client writes its record. A change takes effect only through another
    // setProbe(), which exports the path.
    QString m_probeOut;
};

void tst_ClientSupervision::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    isolateLauncherSettings(m_settingsDir.path());
    QVERIFY(!probeBinary().isEmpty());
}

void tst_ClientSupervision::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
    resetLauncherSettings();
    m_probeOut = m_data->filePath(u"probe.json"_s);
    // A bootstrap code test that fails half-way returns before its own cleanup; the code must not
    // reach the tests after it.
    qunsetenv("ZEPHYN_PLAY_BOOTSTRAP_CODE");
    // Needs m_probeOut, set above. By default the client ends with code 1 and touches no marker,
    // which the launcher reports as a failure; tests that set nothing else rely on this.
    setProbe("1");
    m_cdn = std::make_unique<TestCdn>();
    m_cdn->publishPackage(u"1.0.0"_s, gameFiles());
}

// Changes the environment of the test process, which a client gets a copy of when it starts, so a
// client already running keeps its old orders. touchVar names the variable that holds the marker's
// path, not the path itself. Each call sets all four values, so leaving out touchVar or sleepMs
// clears what an earlier call set.
void tst_ClientSupervision::setProbe(const QByteArray& exit, const QByteArray& touchVar,
                                     int sleepMs)
{
    qputenv("ENVPROBE_OUT", m_probeOut.toUtf8());
    qputenv("ENVPROBE_EXIT", exit);
    qputenv("ENVPROBE_TOUCH_VAR", touchVar);
    qputenv("ENVPROBE_SLEEP_MS", QByteArray::number(sleepMs));
}

std::unique_ptr<Launcher> tst_ClientSupervision::installedLauncher(const QStringList& arguments)
{
    // A first run installs the package, so the window made next finds it on disk.
    runOnce(*m_cdn, m_data->path());
    auto launcher = std::make_unique<Launcher>(*m_cdn, m_data->path(), arguments);
    launcher->window->show();
    return launcher;
}

std::unique_ptr<Launcher> tst_ClientSupervision::playableLauncher()
{
    auto launcher = installedLauncher();
    Access::start(*launcher->window);
    return launcher;
}

// Changes one member of the installed package document; an undefined value removes it.
bool tst_ClientSupervision::setInstalledMember(const QString& key, const QJsonValue& value)
{
    const QString path = packageDir() + u"/package.json"_s;
    QJsonObject doc = readJson(path);
    // An empty object means there was no document to change; false makes the caller's QVERIFY stop
    // the test there.
    if (doc.isEmpty())
        return false;
    if (value.isUndefined())
        doc.remove(key);
    else
        doc.insert(key, value);
    return writeFile(path, QJsonDocument(doc).toJson());
}

void tst_ClientSupervision::normalEndQuitsLauncher_data()
{
    QTest::addColumn<QByteArray>("touchVar");
    QTest::newRow("code 0") << QByteArray();
    // The sign-in switch marker is the client's own business.
    QTest::newRow("code 0 after an sso-switch marker") << QByteArray("ZEPHYN_SSO_SWITCH_FILE");
}

void tst_ClientSupervision::normalEndQuitsLauncher()
{
    QFETCH(QByteArray, touchVar);
    auto launcher = playableLauncher();
    QCOMPARE(launcher->skin(), u"Green/Play"_s);

    setProbe("0", touchVar);
    ShowCounter counter;
    // Installed after the window's first show, so any show counted from here on is the window
    // coming back.
    launcher->window->installEventFilter(&counter);
    launcher->click();
    QVERIFY(Access::game(*launcher->window));
    QVERIFY(!launcher->window->isVisible());

    // The launcher itself has to end this event loop, with code 0, once it sees the client's
    // normal end.
    QCOMPARE(runEventLoop([] {}, kWait), 0);
    QCOMPARE(counter.shows, 0);
    QVERIFY(!Access::game(*launcher->window));
    QVERIFY(launcher->status().isEmpty());
    // The marker the client touched must still be there afterwards; in the row without one, none
    // may have appeared.
    QCOMPARE(QFile::exists(marker(u".sso-switch"_s)), !touchVar.isEmpty());
}

// The restart marker alone decides, not the way the client ended: with it code 0, code 3 and a
// crash all restart, while code 2 with the sign-in marker is a plain failure.
void tst_ClientSupervision::otherEnds_data()
{
    QTest::addColumn<QByteArray>("exit");
    QTest::addColumn<QByteArray>("touchVar");
    QTest::addColumn<bool>("restarts");

    QTest::newRow("code 1") << QByteArray("1") << QByteArray() << false;
    QTest::newRow("crash") << QByteArray("crash") << QByteArray() << false;
    QTest::newRow("code 2 after an sso-switch marker")
        << QByteArray("2") << QByteArray("ZEPHYN_SSO_SWITCH_FILE") << false;
    QTest::newRow("restart marker, code 0")
        << QByteArray("0") << QByteArray("ZEPHYN_RESTART_FILE") << true;
    QTest::newRow("restart marker, code 3")
        << QByteArray("3") << QByteArray("ZEPHYN_RESTART_FILE") << true;
    QTest::newRow("restart marker, then a crash")
        << QByteArray("crash") << QByteArray("ZEPHYN_RESTART_FILE") << true;
}

void tst_ClientSupervision::otherEnds()
{
    QFETCH(QByteArray, exit);
    QFETCH(QByteArray, touchVar);
    QFETCH(bool, restarts);

    auto launcher = playableLauncher();
    // Counted after the first start-up flow, so a difference later on comes from what follows the
    // client's end: one fetch more for a restart, none for a failure.
    const int metadataFetches = m_cdn->requestCount(TestCdn::kMetadataPath);

    setProbe(exit, touchVar);
    launcher->click();
    QVERIFY(Access::game(*launcher->window));
    QVERIFY(!launcher->window->isVisible());
    QCOMPARE(logoOf(*launcher->window), u"Launching"_s);
    QTRY_VERIFY_WITH_TIMEOUT(!Access::game(*launcher->window), kWait);
    // The installation is checked again (or, on a restart, the start-up runs) before the
    // action is offered.
    QTRY_VERIFY_WITH_TIMEOUT(launcher->actionEnabled(), kWait);

    QVERIFY(launcher->window->isVisible());
    QCOMPARE(logoOf(*launcher->window), u"Classic"_s);
    QCOMPARE(launcher->skin(), u"Green/Play"_s);
    QVERIFY(launcher->actionEnabled());
    QVERIFY(!QFile::exists(marker(u".restart"_s)));
    // The ended client's process object goes; without --patch a restart waits for the click.
    QTRY_COMPARE_WITH_TIMEOUT(processCount(*launcher), 0, kWait);
    if (restarts) {
        QCOMPARE(m_cdn->requestCount(TestCdn::kMetadataPath), metadataFetches + 1);
        QVERIFY(launcher->status().isEmpty());
    } else {
        QCOMPARE(m_cdn->requestCount(TestCdn::kMetadataPath), metadataFetches);
        // The bare text: the client did start, so no reason follows it, unlike in
        // documentWithoutExecutable().
        QCOMPARE(launcher->status(), kCannotStart);
    }
}

void tst_ClientSupervision::failedStartChecksEveryFile()
{
    // A file changed in a way only root could hide from the install index (here its entry is
    // written anew with the file's new stamp) passes the start-up check unread. Once the game
    // fails to start, the next check reads every file and finds it.
    auto launcher = playableLauncher();
    const QString world = packageDir() + u"/data/world.txt"_s;
    const QByteArray content = readFile(world);
    // As many bytes as before, so the size does not give the change away.
    QVERIFY(writeFile(world, QByteArray(content.size(), 'x')));
    // Taken after the write, so that the index entry carries the stamp of the changed file.
    struct stat status = {};
    QVERIFY(::stat(QFile::encodeName(world).constData(), &status) == 0);
    InstallIndex index(m_data->path(), packageDir());
    index.load();
    // New stamp with the digest of the old content: the index now vouches for bytes that are no
    // longer there.
    QVERIFY(index.record(u"data/world.txt"_s, FileStamp::of(status), sha256Hex(content)));
    QVERIFY(index.save());
    // The stamps match, so this check does not read the file and still offers Play.
    Access::refresh(*launcher->window);
    QCOMPARE(launcher->skin(), u"Green/Play"_s);

    setProbe("1");
    launcher->click();
    QTRY_COMPARE_WITH_TIMEOUT(launcher->status(), kCannotStart, kWait);
    // The failed start made the launcher read the contents, and world.txt no longer has its
    // published digest.
    QCOMPARE(launcher->skin(), u"Orange/Update"_s);
    // A repair puts the right bytes back.
    launcher->click();
    QTRY_COMPARE_WITH_TIMEOUT(launcher->skin(), u"Green/Play"_s, kWait);
    QCOMPARE(readFile(world), content);
}

void tst_ClientSupervision::restartWithPatchUpdatesAndPlaysAgain()
{
    auto launcher = installedLauncher({ u"--patch"_s });

    // Comes before start(), which plays without a click here; the client would otherwise start
    // with the settings from init().
    setProbe("0", "ZEPHYN_RESTART_FILE");
    Access::start(*launcher->window); // current: plays at once
    const QPointer<QProcess> first = Access::game(*launcher->window);
    QVERIFY(first);

    // The first client has its environment; the next one records elsewhere and just fails.
    QList<TestFile> files = gameFiles();
    files[1].content = "Vanor world data, second edition";
    // Published before the waits below, so that the start-up flow after the restart finds 2.0.0
    // and has something to update.
    m_cdn->publishPackage(u"2.0.0"_s, files);
    const QString firstOut = m_probeOut;
    // Set before setProbe() exports it. With the old path the second client would overwrite the
    // first one's record, and the two revisions could not be compared.
    m_probeOut = m_data->filePath(u"second.json"_s);
    // This also clears the marker variable. If the second client asked for a restart too, --patch
    // would play again and again.
    setProbe("1");

    // A second record can only come from a client the launcher started by itself: nothing in this
    // test clicks the button.
    QTRY_VERIFY_WITH_TIMEOUT(!readJson(m_probeOut).isEmpty(), kWait);
    QCOMPARE(probeVariable(firstOut, u"ZEPHYN_CLIENT_REVISION"_s), u"1.0.0"_s);
    QCOMPARE(probeVariable(m_probeOut, u"ZEPHYN_CLIENT_REVISION"_s), u"2.0.0"_s);
    QCOMPARE(readFile(packageDir() + u"/package.json.version"_s), QByteArray("2.0.0"));
    QCOMPARE(readFile(packageDir() + u"/data/world.txt"_s), files[1].content);
    QTRY_COMPARE_WITH_TIMEOUT(launcher->status(), kCannotStart, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(processCount(*launcher), 0, kWait);
}

void tst_ClientSupervision::restartChainLeavesNothingBehind()
{
    auto launcher = playableLauncher();
    // The number of timers with no client running; each round has to come back to it.
    const int timers = timerCount(*launcher);
    const int metadataFetches = m_cdn->requestCount(TestCdn::kMetadataPath);

    // Each client asks for a restart; the player plays again after every start-up.
    setProbe("0", "ZEPHYN_RESTART_FILE");
    constexpr int kRestarts = 4;
    for (int round = 1; round <= kRestarts; ++round) {
        // Without the old record, the check further down proves that this round's client ran. In
        // round 1 there may be none to remove; from round 2 on the previous client must have left
        // one.
        QVERIFY(QFile::remove(m_probeOut) || round == 1);
        launcher->click();
        QVERIFY(Access::game(*launcher->window));
        QCOMPARE(processCount(*launcher), 1);
        QCOMPARE(timerCount(*launcher), timers + 1); // the show-request poll of this client
        QTRY_VERIFY_WITH_TIMEOUT(!Access::game(*launcher->window), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(launcher->actionEnabled(), kWait); // the start-up ran again
        QVERIFY(QFile::exists(m_probeOut));
        // One start-up flow for each restart: after round 3 there are exactly three fetches more
        // than at the start.
        QCOMPARE(m_cdn->requestCount(TestCdn::kMetadataPath), metadataFetches + round);
        QCOMPARE(launcher->skin(), u"Green/Play"_s);

        // The ended client's process object and its poll are freed.
        QTRY_COMPARE_WITH_TIMEOUT(processCount(*launcher), 0, kWait);
        QCOMPARE(timerCount(*launcher), timers);
    }
}

void tst_ClientSupervision::showRequestWhileClientRuns()
{
    auto launcher = playableLauncher();

    // The client touches the marker and then stays for 120 seconds, twice the longest wait, so the
    // window cannot have come back because the client ended.
    setProbe("0", "ZEPHYN_SHOW_FILE", kClientStays);
    launcher->click();
    const QPointer<QProcess> game = Access::game(*launcher->window);
    QVERIFY(game);
    QVERIFY(!launcher->window->isVisible());

    QTRY_VERIFY_WITH_TIMEOUT(launcher->window->isVisible(), kWait);
    // The launcher removes the request once it has answered it.
    QVERIFY(!QFile::exists(marker(u".show-launcher"_s)));
    // Still the same process: showing the window neither ends the client nor starts another, and
    // the button stays disabled while it runs.
    QCOMPARE(Access::game(*launcher->window), game.data());
    QCOMPARE(game->state(), QProcess::Running);
    QCOMPARE(logoOf(*launcher->window), u"Launching"_s);
    QCOMPARE(launcher->skin(), u"Green/Play"_s);
    QVERIFY(!launcher->actionEnabled());
    QVERIFY(launcher->status().isEmpty());

    game->kill(); // ends as a crash, so the window says so
    QTRY_COMPARE_WITH_TIMEOUT(launcher->status(), kCannotStart, kWait);
    QCOMPARE(logoOf(*launcher->window), u"Classic"_s);
}

void tst_ClientSupervision::staleMarkersAreRemovedBeforeStart()
{
    auto launcher = playableLauncher();
    const QStringList markers { marker(u".restart"_s), marker(u".show-launcher"_s),
                                marker(u".sso-switch"_s) };
    // Empty files are enough: it is a marker's presence that counts.
    for (const QString& path : markers) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const int metadataFetches = m_cdn->requestCount(TestCdn::kMetadataPath);

    launcher->click();
    QVERIFY(Access::game(*launcher->window));
    for (const QString& path : markers)
        QVERIFY2(!QFile::exists(path), qPrintable(path));

    // The stand-in ends with code 1: a failure, not the restart the stale marker asked for.
    QTRY_VERIFY_WITH_TIMEOUT(!Access::game(*launcher->window), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(launcher->status(), kCannotStart, kWait);
    // No further fetch: the start-up flow did not run, as it would have for a restart.
    QCOMPARE(m_cdn->requestCount(TestCdn::kMetadataPath), metadataFetches);
}

void tst_ClientSupervision::secondPlayStartsNothing()
{
    auto launcher = playableLauncher();

    setProbe("0", {}, kClientStays);
    launcher->click();
    const QPointer<QProcess> first = Access::game(*launcher->window);
    QVERIFY(first);

    // Calls play directly, because the button is disabled while a client runs and a click would
    // not get this far.
    Access::play(*launcher->window);
    QCOMPARE(Access::game(*launcher->window), first.data());
    QCOMPARE(processCount(*launcher), 1);
    QCOMPARE(first->state(), QProcess::Running);
    QCOMPARE(logoOf(*launcher->window), u"Launching"_s);
    QVERIFY(!launcher->actionEnabled());

    // The client would stay for two minutes, so the test ends it and waits until the launcher has
    // let go of it.
    first->kill();
    QTRY_VERIFY_WITH_TIMEOUT(!Access::game(*launcher->window), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(processCount(*launcher), 0, kWait);
}

void tst_ClientSupervision::executableNotStarted_data()
{
    QTest::addColumn<QString>("executable"); // empty: the absolute path of the outside program

    QTest::newRow("absolute") << QString();
    QTest::newRow("parent folder") << u"../outside-vanor"_s;
    // Seen from packages/Vanor, bin/.. is the package folder again and the next .. is packages, so
    // this names the same outside program as the row above.
    QTest::newRow("down and out") << u"bin/../../outside-vanor"_s;
    QTest::newRow("named file missing") << u"bin/vanor-gone"_s;
}

void tst_ClientSupervision::executableNotStarted()
{
    QFETCH(QString, executable);
    auto launcher = playableLauncher();

    // A runnable program just outside the package folder, not yet executable.
    const QString outside = m_data->filePath(u"packages/outside-vanor"_s);
    QVERIFY(QFile::copy(QStringLiteral(ENVPROBE), outside));
    // The launcher gives the game's program its execute bits back, as lostExecuteBitIsRestored()
    // shows. Without them here, a changed mode would betray that it touched a file outside the
    // package.
    QVERIFY(QFile::setPermissions(outside,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                      | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    // Read back instead of spelled out, since QFile may also report the current user's rights,
    // which were not set above.
    const QFileDevice::Permissions readable = QFile::permissions(outside);
    QVERIFY(setInstalledMember(u"executable"_s, executable.isEmpty() ? outside : executable));

    launcher->click();
    // No wait is needed: a refusal is complete when the click returns.
    QCOMPARE(processCount(*launcher), 0);
    QVERIFY(!Access::game(*launcher->window));
    QCOMPARE(QFile::permissions(outside), readable);
    QCOMPARE(launcher->status(), kCannotStart);
    QCOMPARE(logoOf(*launcher->window), u"Classic"_s);
    QVERIFY(launcher->actionEnabled());
    QVERIFY(launcher->window->isVisible());
    QVERIFY(!QFile::exists(m_probeOut));
}

void tst_ClientSupervision::documentWithoutExecutable()
{
    auto launcher = playableLauncher();
    QVERIFY(setInstalledMember(u"executable"_s, QJsonValue::Undefined));

    launcher->click(); // the package folder itself is no program
    const QString prefix = kCannotStart + u": "_s;
    // Here a reason must follow the text; the size check rules out a prefix with nothing after it.
    QVERIFY2(launcher->status().startsWith(prefix) && launcher->status().size() > prefix.size(),
             qPrintable(launcher->status()));
    QVERIFY(!Access::game(*launcher->window));
    QCOMPARE(logoOf(*launcher->window), u"Classic"_s);
    QVERIFY(launcher->window->isVisible());
    QVERIFY(launcher->actionEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(processCount(*launcher), 0, kWait); // the failed process is let go
}

void tst_ClientSupervision::revision_data()
{
    QTest::addColumn<QJsonValue>("version"); // in the installed document; undefined: none
    QTest::addColumn<QString>("revision");

    // Differs from the published 1.0.0, so the row shows that the installed document's version
    // comes first. The other rows hold no usable text and fall back to the published one.
    QTest::newRow("installed document's own") << QJsonValue(u"1.0.0-local"_s) << u"1.0.0-local"_s;
    QTest::newRow("none: the published one") << QJsonValue(QJsonValue::Undefined) << u"1.0.0"_s;
    QTest::newRow("empty: the published one") << QJsonValue(QString()) << u"1.0.0"_s;
    QTest::newRow("not a text: the published one") << QJsonValue(7) << u"1.0.0"_s;
}

void tst_ClientSupervision::revision()
{
    QFETCH(QJsonValue, version);
    QFETCH(QString, revision);
    auto launcher = playableLauncher();
    QVERIFY(setInstalledMember(u"version"_s, version));

    launcher->click();
    QTRY_VERIFY_WITH_TIMEOUT(!readJson(m_probeOut).isEmpty(), kWait);
    QCOMPARE(probeVariable(m_probeOut, u"ZEPHYN_CLIENT_REVISION"_s), revision);
    // Lets the client end before the window and the data folder it writes to are torn down.
    QTRY_VERIFY_WITH_TIMEOUT(!Access::game(*launcher->window), kWait);
}

void tst_ClientSupervision::lostExecuteBitIsRestored()
{
    auto launcher = playableLauncher();
    const QString program = packageDir() + u"/bin/vanor"_s;
    // Leaves the owner read and write and nobody execute, a mode with which the program could not
    // be started.
    QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    launcher->click();
    QVERIFY2(Access::game(*launcher->window), qPrintable(launcher->status()));
    const QFileDevice::Permissions execute
        = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    // All three execute bits must be back, not just the owner's, which would be enough for this
    // start.
    QCOMPARE(QFile::permissions(program) & execute, execute);
    QTRY_VERIFY_WITH_TIMEOUT(!readJson(m_probeOut).isEmpty(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!Access::game(*launcher->window), kWait);
}

void tst_ClientSupervision::bootstrapCodeReachesOnlyTheClient()
{
    const QString secret = u"bootstrap-7f3a9c2e41d0"_s;
    qputenv("ZEPHYN_PLAY_BOOTSTRAP_CODE", secret.toUtf8());
    // Made before the launcher, so that what it logs during start-up is searched as well.
    LogCapture log;
    auto launcher = playableLauncher();

    launcher->click();
    QTRY_VERIFY_WITH_TIMEOUT(!readJson(m_probeOut).isEmpty(), kWait);
    QCOMPARE(probeVariable(m_probeOut, u"ZEPHYN_PLAY_BOOTSTRAP_CODE"_s), secret);
    // The code travels in the environment alone; the client's command line must stay empty.
    QCOMPARE(readJson(m_probeOut).value(u"args"_s).toArray(), QJsonArray());
    // Waits for the failure message, so the log and labels searched below include what the
    // launcher says when a client fails.
    QTRY_COMPARE_WITH_TIMEOUT(launcher->status(), kCannotStart, kWait);
    qunsetenv("ZEPHYN_PLAY_BOOTSTRAP_CODE");

    for (const QString& message : log.all())
        QVERIFY2(!message.contains(secret), qPrintable(message));
    // On failure this prints the label's name and not its text.
    for (const QLabel* label : launcher->window->findChildren<QLabel*>())
        QVERIFY2(!label->text().contains(secret), qPrintable(label->objectName()));
    QVERIFY(!launcher->news().contains(secret));
    QVERIFY(!launcher->window->windowTitle().contains(secret));
}

void tst_ClientSupervision::closingWindowLeavesClientRunning()
{
    auto launcher = playableLauncher();

    // Long enough to still run when the window goes, short enough to end on its own.
    setProbe("0", {}, 1500);
    launcher->click();
    const QPointer<QProcess> game = Access::game(*launcher->window);
    QVERIFY(game);
    // Connected while the window still exists, so the client's end cannot slip by unseen.
    QSignalSpy finished(game.data(), &QProcess::finished);

    launcher->window.reset();
    // The pointer would be null if the process object had still been a child of the window and
    // deleted with it.
    QVERIFY(game); // not taken down with the window
    QCOMPARE(game->state(), QProcess::Running);

    // Its own end, not a kill; no handler of the gone window may run.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWait);
    // The signal carries the exit code first and the exit status second; a killed client would
    // report a crash.
    QCOMPARE(finished.first().at(0).toInt(), 0);
    QCOMPARE(finished.first().at(1).value<QProcess::ExitStatus>(), QProcess::NormalExit);
    QTRY_VERIFY_WITH_TIMEOUT(game.isNull(), kWait); // and nothing of it is left behind
}

QTEST_MAIN(tst_ClientSupervision)
#include "tst_clientsupervision.moc"
