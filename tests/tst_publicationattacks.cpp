// Attacks on a signed publication, one table row each, in the manner of TUF's conformance
// tests: the real publisher writes the trees, an attacker changes what the CDN serves, and the
// real launcher, built to trust one key, runs against it with --patch. Whatever the attack, the
// installation stays as it was and nothing is started; the player reads why.
#include "httptestserver.h"
#include "installfixture.h"
#include "releasefixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(HttpTestReply)

namespace {

constexpr int kWait = 120000; // generous: the machine is shared and sanitizer builds are slow
const QString kBase = u"https://cdn.vanor.example/live"_s;
const QString kGameDocs = u"launcher/packages/vanor/linux-x86_64/"_s;
const QString kSelfDocs = u"launcher/self/linux-x86_64/"_s;
const QString kTrustedKey = QStringLiteral(TEST_KEYS "/trusted.key");
const QString kNextKey = QStringLiteral(TEST_KEYS "/next.key");

bool copyFile(const QString& from, const QString& to)
{
    const QByteArray bytes = readFile(from);
    return !bytes.isNull() && writeFile(to, bytes)
        && QFile::setPermissions(to, QFile::permissions(from));
}

// Puts the file or folder `from` at `to`, replacing what is there.
bool transplant(const QString& from, const QString& to)
{
    if (!QFileInfo(from).isDir())
        return copyFile(from, to);
    const QMap<QString, QByteArray> files = contentsBelow(from);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!copyFile(from + u'/' + it.key(), to + u'/' + it.key()))
            return false;
    }
    return true;
}

// The launcher as a child process, its log read while the test's event loop keeps the
// in-process CDN answering. The log goes to a file, which a launcher it starts writes to as well.
class LauncherRun
{
public:
    LauncherRun(const QString& program, const QProcessEnvironment& environment,
                const QStringList& arguments, const QString& logFile)
        : m_logFile(logFile)
    {
        QFile::remove(logFile);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(logFile);
        m_process.start(program, arguments);
    }
    ~LauncherRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    // Whether the log shows `text` within `ms`.
    bool waitForLog(const QByteArray& text, int ms)
    {
        const QDeadlineTimer deadline(ms);
        while (!readFile(m_logFile).contains(text) && !deadline.hasExpired()
               && m_process.state() != QProcess::NotRunning)
            QTest::qWait(20);
        return readFile(m_logFile).contains(text);
    }
    // Whether it ended within `ms`.
    bool waitForExit(int ms)
    {
        const QDeadlineTimer deadline(ms);
        while (m_process.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        return m_process.state() == QProcess::NotRunning;
    }
    bool exitedNormally() const
    {
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    QString log() const { return QString::fromLocal8Bit(readFile(m_logFile)); }

private:
    QProcess m_process;
    QString m_logFile;
};

} // namespace

class tst_PublicationAttacks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void attack_data();
    void attack();
    void keyRotationThroughSelfUpdate();

private:
    QString trees() const { return m_dir.filePath(u"trees"_s); }
    QString treeOf(const QString& name) const { return trees() + u'/' + name; }
    QString homeOf(const QString& name) const { return m_dir.filePath(u"homes/"_s + name); }
    static QString dataDir(const QString& home) { return home + u"/data/Zephyn/Launcher"_s; }
    static QString mark(const QString& home) { return home + u"/started"_s; }
    // What a player has installed: the game, the launcher's own folder and its staging folder.
    static QMap<QString, QByteArray> installed(const QString& home)
    {
        QMap<QString, QByteArray> files;
        const QString data = dataDir(home);
        const QStringList folders { data + u"/packages"_s, data + u"/self-update"_s,
                                    home + u"/app"_s };
        for (const QString& folder : folders) {
            const QMap<QString, QByteArray> below = contentsBelow(folder);
            for (auto it = below.cbegin(); it != below.cend(); ++it)
                files.insert(folder + u'/' + it.key(), it.value());
        }
        return files;
    }

    // A folder holding a program that marks its start, as a game or a launcher build.
    QString buildOf(const QString& name, const QString& program, const QString& label);
    // Publishes into `tree`, which starts as a copy of `from` (when given).
    void publish(const QString& tree, const QString& from, const QStringList& arguments);
    QProcessEnvironment environment(const QString& home) const;
    // Serves `tree` with `overrides`, and the launcher copied into `launcherDir` runs with
    // `arguments` and the home folder `home`.
    std::unique_ptr<LauncherRun> run(const QString& home, const QString& launcherDir,
                                     const QStringList& arguments = { u"--patch"_s });
    // What the CDN serves: `tree` with `overrides`; from the second request for the record on,
    // `next` when one is given.
    void serve(const QString& tree, const QHash<QByteArray, HttpTestReply>& overrides = {},
               const QString& next = {});

    QTemporaryDir m_dir;
    HttpTestServer m_server;
    QString m_launcher = QStringLiteral(SIGNED_LAUNCHER);
    QString m_served;
    QString m_next;
    int m_records = 0;
    QHash<QByteArray, HttpTestReply> m_overrides;
};

QString tst_PublicationAttacks::buildOf(const QString& name, const QString& program,
                                        const QString& label)
{
    const QString folder = m_dir.filePath(u"builds/"_s + name);
    // The program marks its start where the environment says, then ends with 0.
    const QString path = folder + u'/' + program;
    if (!writeFile(path, markingClient(label, 0))
        || !QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner))
        return {};
    return folder;
}

void tst_PublicationAttacks::publish(const QString& tree, const QString& from,
                                     const QStringList& arguments)
{
    if (!from.isEmpty())
        QVERIFY(copyTree(from, tree));
    QProcess publisher;
    publisher.setProcessChannelMode(QProcess::MergedChannels);
    publisher.start(
        QStringLiteral(PUBLISH_TOOL),
        QStringList { u"--out"_s, tree, u"--base-url"_s, kBase, u"--level"_s, u"0"_s, u"--quiet"_s }
            + arguments);
    QVERIFY(publisher.waitForFinished(kWait));
    QVERIFY2(publisher.exitStatus() == QProcess::NormalExit && publisher.exitCode() == 0,
             publisher.readAll().constData());
}

QProcessEnvironment tst_PublicationAttacks::environment(const QString& home) const
{
    QProcessEnvironment env = launcherProcessEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    env.insert(u"QT_FORCE_STDERR_LOGGING"_s, u"1"_s);
    env.insert(u"HOME"_s, home);
    env.insert(u"XDG_DATA_HOME"_s, home + u"/data"_s);
    env.insert(u"XDG_CONFIG_HOME"_s, home + u"/config"_s);
    env.insert(u"ZEPHYN_CDN_URL"_s, m_server.url().toString());
    env.insert(u"ZEPHYN_TEST_CLIENT_MARK"_s, mark(home));
    return env;
}

void tst_PublicationAttacks::serve(const QString& tree,
                                   const QHash<QByteArray, HttpTestReply>& overrides,
                                   const QString& next)
{
    m_served = tree;
    m_overrides = overrides;
    m_next = next;
    m_records = 0;
}

std::unique_ptr<LauncherRun> tst_PublicationAttacks::run(const QString& home,
                                                         const QString& launcherDir,
                                                         const QStringList& arguments)
{
    const QString program = launcherDir + u"/zephyn-launcher"_s;
    if (!QFileInfo::exists(program))
        copyFile(m_launcher, program);
    return std::make_unique<LauncherRun>(program, environment(home), arguments,
                                         home + u"/launcher.log"_s);
}

void tst_PublicationAttacks::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_server.setHandler([this](const HttpTestRequest& request) {
        if (const auto it = m_overrides.constFind(request.path()); it != m_overrides.constEnd())
            return it.value();
        if (request.path() == "/launcher/publication.json")
            ++m_records;
        const QString tree = !m_next.isEmpty() && m_records > 1 ? m_next : m_served;
        const QString path = tree + QUrl::fromPercentEncoding(request.path());
        return QFileInfo(path).isFile() ? HttpTestReply::ok(readFile(path))
                                        : HttpTestReply::withStatus(404);
    });

    // Raw strings outside macros: moc's preprocessor does not read them there.
    const QByteArray hintDocument = R"([{"title": "Waystones", "richText": "<table><tr><td>)"
                                    R"(Attune every waystone.</td></tr></table>"}])";
    const QByteArray evilHintDocument
        = R"([{"title": "Free gold", "richText": "<table><tr><td>)"
          R"(<a href=\"https://evil.invalid/\">Claim it</a></td></tr></table>"}])";
    const QString hints = m_dir.filePath(u"hints.json"_s);
    QVERIFY(writeFile(hints, hintDocument));
    const QString evilHints = m_dir.filePath(u"evil-hints.json"_s);
    QVERIFY(writeFile(evilHints, evilHintDocument));
    const auto game = [&](const QString& version, const QString& folder) {
        return QStringList { u"--package-name"_s, u"Vanor"_s,     u"--version"_s, version,
                             u"--executable"_s,   u"bin/vanor"_s, u"--build"_s,   folder };
    };
    const QString v1 = buildOf(u"game-1"_s, u"bin/vanor"_s, u"1.0.0"_s);
    const QString v2 = buildOf(u"game-2"_s, u"bin/vanor"_s, u"2.0.0"_s);
    const QString evil = buildOf(u"game-evil"_s, u"bin/vanor"_s, u"evil"_s);
    // Offered as the same version the launcher has: never installed unless an attack works.
    const QString self = buildOf(u"launcher-1"_s, u"zephyn-launcher"_s, u"launcher 1.0.0"_s);
    const QString evilSelf = buildOf(u"launcher-evil"_s, u"zephyn-launcher"_s, u"evil launcher"_s);
    const QStringList trusted { u"--signing-key"_s, kTrustedKey };

    // First, so that it has run out by the time its row comes.
    publish(treeOf(u"p1"_s), {},
            game(u"1.0.0"_s, v1) + QStringList { u"--hints"_s, hints } + trusted);
    publish(treeOf(u"expired"_s), treeOf(u"p1"_s),
            game(u"2.0.0"_s, v2) + trusted + QStringList { u"--valid-for"_s, u"1s"_s });
    publish(treeOf(u"p2"_s), treeOf(u"p1"_s), game(u"2.0.0"_s, v2) + trusted);
    publish(treeOf(u"p2-self"_s), treeOf(u"p2"_s),
            QStringList { u"--launcher-build"_s, self, u"--launcher-version"_s, u"1.0.0"_s }
                + trusted);

    // The next publication with assets, and an attacker's asset list for the same version.
    const QString assets = m_dir.filePath(u"assets"_s);
    QVERIFY(writeFile(assets + u"/sky.txt"_s, "blue"));
    const QString evilAssets = m_dir.filePath(u"evil-assets"_s);
    QVERIFY(writeFile(evilAssets + u"/sky.txt"_s, "evil"));
    QVERIFY(writeFile(evilAssets + u"/more.txt"_s, "more evil"));
    publish(treeOf(u"p2-assets"_s), treeOf(u"p1"_s),
            game(u"2.0.0"_s, v2) + QStringList { u"--assets"_s, assets } + trusted);
    publish(treeOf(u"evil-assets"_s), treeOf(u"p2-assets"_s),
            game(u"2.0.0"_s, v2) + QStringList { u"--assets"_s, evilAssets, u"--unsigned"_s });

    QString attackerKey = m_dir.filePath(u"attacker.key"_s);
    QProcess keygen;
    keygen.start(QStringLiteral(PUBLISH_TOOL), { u"keygen"_s, attackerKey });
    QVERIFY(keygen.waitForFinished(kWait) && keygen.exitCode() == 0);
    publish(treeOf(u"untrusted"_s), treeOf(u"p1"_s),
            game(u"2.0.0"_s, v2) + QStringList { u"--signing-key"_s, attackerKey });
    publish(treeOf(u"unsigned"_s), treeOf(u"p1"_s),
            game(u"2.0.0"_s, v2) + QStringList { u"--unsigned"_s });
    publish(treeOf(u"evil"_s), treeOf(u"p1"_s),
            game(u"6.6.6"_s, evil)
                + QStringList { u"--unsigned"_s, u"--hints"_s, evilHints, u"--launcher-build"_s,
                                evilSelf, u"--launcher-version"_s, u"6.6.6"_s });

    // The players: one has version 1 from publication 1, the other went on to publication 2.
    // Meanwhile the short-lived publication runs out.
    for (const auto& [home, tree] : { std::pair { u"v1"_s, u"p1"_s }, { u"v2"_s, u"p2"_s } }) {
        if (home == u"v2")
            QVERIFY(copyTree(homeOf(u"v1"_s), homeOf(home)));
        serve(treeOf(tree));
        auto launcher = run(homeOf(home), homeOf(home) + u"/app"_s);
        QVERIFY2(launcher->waitForExit(kWait) && launcher->exitedNormally(),
                 qPrintable(launcher->log()));
        QVERIFY2(QFile::remove(mark(homeOf(home))), qPrintable(launcher->log()));
        QCOMPARE(readFile(dataDir(homeOf(home)) + u"/packages/Vanor/package.json.version"_s),
                 home == u"v1" ? "1.0.0" : "2.0.0");
    }
    const QDateTime expiredBy = QFileInfo(treeOf(u"expired"_s) + u"/launcher/publication.json"_s)
                                    .lastModified()
                                    .addSecs(2);
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTime() > expiredBy, 5000);
}

void tst_PublicationAttacks::attack_data()
{
    QTest::addColumn<QString>("player"); // the home folder it starts from: "v1" or "v2"
    QTest::addColumn<QString>("tree"); // served, after the changes below
    QTest::addColumn<QStringList>("changes"); // "<tree>:<path>": a file or folder from that tree
    QTest::addColumn<QByteArray>("endless"); // a path answered without end, after its bytes
    QTest::addColumn<QString>("refusal"); // empty: no attack, the update goes through

    const QString package = kGameDocs + u"package.json"_s;
    const QString version = kGameDocs + u"version.txt"_s;
    const QString doesNotMatch = u" on the CDN does not match the signed publication."_s;
    const QString evilFiles = u"evil:launcher/files"_s;

    QTest::newRow("no attack: the next publication")
        << u"v1"_s << u"p2"_s << QStringList() << QByteArray() << QString();
    // Launchers of today never read chunk indexes: one that differs from the record stops nothing.
    QTest::newRow("tampered chunk index, which this launcher does not read")
        << u"v1"_s << u"p2"_s << QStringList { u"garbage:.chunks"_s } << QByteArray() << QString();
    QTest::newRow("tampered package document")
        << u"v1"_s << u"p2"_s << QStringList { u"evil:"_s + package, evilFiles } << QByteArray()
        << u'/' + package + doesNotMatch;
    QTest::newRow("no attack: the next publication, with assets")
        << u"v1"_s << u"p2-assets"_s << QStringList() << QByteArray() << QString();
    // Refused before the package's files and markers change, not after.
    QTest::newRow("tampered asset document")
        << u"v1"_s << u"p2-assets"_s
        << QStringList { u"evil-assets:"_s + kGameDocs + u"assets.json"_s,
                         u"evil-assets:launcher/files"_s }
        << QByteArray()
        << u'/' + kGameDocs
            + u"assets.json on the CDN is longer than the signed publication says."_s;
    QTest::newRow("tampered version text")
        << u"v1"_s << u"p2"_s << QStringList { u"evil:"_s + version } << QByteArray()
        << u'/' + version + doesNotMatch;
    QTest::newRow("tampered hint document")
        << u"v1"_s << u"p2"_s << QStringList { u"evil:hints.json"_s } << QByteArray()
        << u"/hints.json on the CDN is longer than the signed publication says."_s;
    QTest::newRow("launcher build offered without a signature")
        << u"v1"_s << u"p2"_s
        << QStringList { u"evil:launcher/vanormetadata.json"_s, u"evil:"_s + kSelfDocs, evilFiles }
        << QByteArray()
        << u"/launcher/vanormetadata.json on the CDN is longer than the signed publication says."_s;
    QTest::newRow("signed launcher build replaced")
        << u"v1"_s << u"p2-self"_s << QStringList { u"evil:"_s + kSelfDocs, evilFiles }
        << QByteArray() << u'/' + kSelfDocs + u"version.txt"_s + doesNotMatch;
    QTest::newRow("signature by an untrusted key")
        << u"v1"_s << u"untrusted"_s << QStringList() << QByteArray()
        << u"The publication on the CDN is not signed by a key this launcher trusts."_s;
    QTest::newRow("rollback to an older signed publication")
        << u"v2"_s << u"p1"_s << QStringList() << QByteArray()
        << u"The CDN offers publication 1, older than publication 2, which this launcher has "
           "already seen."_s;
    QTest::newRow("expired publication") << u"v1"_s << u"expired"_s << QStringList() << QByteArray()
                                         << u"The publication on the CDN expired on "_s;
    QTest::newRow("mix and match: the build of the previous publication")
        << u"v1"_s << u"p2"_s << QStringList { u"p1:"_s + package, u"p1:"_s + version }
        << QByteArray() << u'/' + version + doesNotMatch;
    QTest::newRow("endless package document")
        << u"v1"_s << u"p2"_s << QStringList() << (u'/' + package).toUtf8()
        << u'/' + package + u" on the CDN is longer than the signed publication says."_s;
    QTest::newRow("endless publication record")
        << u"v1"_s << u"p2"_s << QStringList() << QByteArray("/launcher/publication.json")
        << u"The publication record on the CDN is too large."_s;
    QTest::newRow("unsigned tree")
        << u"v1"_s << u"unsigned"_s << QStringList() << QByteArray()
        << u"The publication on the CDN cannot be verified: Download failed: "_s;
}

void tst_PublicationAttacks::attack()
{
    QFETCH(QString, player);
    QFETCH(QString, tree);
    QFETCH(QStringList, changes);
    QFETCH(QByteArray, endless);
    QFETCH(QString, refusal);

    const QString row = QString::fromUtf8(QTest::currentDataTag()).replace(u' ', u'-');
    const QString served = m_dir.filePath(u"served/"_s + row);
    QVERIFY(copyTree(treeOf(tree), served));
    for (const QString& change : std::as_const(changes)) {
        if (change.startsWith(u"garbage:")) {
            // Every served file whose name ends so holds other bytes.
            const QString suffix = change.section(u':', 1);
            int changed = 0;
            for (const QString& name : contentsBelow(served).keys()) {
                if (name.endsWith(suffix))
                    changed += writeFile(served + u'/' + name, "tampered") ? 1 : 0;
            }
            QVERIFY(changed > 0);
            continue;
        }
        const QString source = treeOf(change.section(u':', 0, 0)) + u'/' + change.section(u':', 1);
        const QString target = served + u'/' + change.section(u':', 1);
        QVERIFY2(transplant(source, target), qPrintable(change));
    }
    QHash<QByteArray, HttpTestReply> overrides;
    if (!endless.isEmpty()) {
        HttpTestReply reply = HttpTestReply::ok(readFile(served + QString::fromUtf8(endless)));
        reply.endless = true;
        overrides.insert(endless, reply);
    }
    const QString home = m_dir.filePath(u"rows/"_s + row);
    QVERIFY(copyTree(homeOf(player), home));
    const QMap<QString, QByteArray> before = installed(home);
    serve(served, overrides);

    auto launcher = run(home, home + u"/app"_s);

    if (refusal.isEmpty()) {
        QVERIFY2(launcher->waitForExit(kWait) && launcher->exitedNormally(),
                 qPrintable(launcher->log()));
        QVERIFY(QFile::exists(mark(home)));
        QCOMPARE(readFile(dataDir(home) + u"/packages/Vanor/package.json.version"_s), "2.0.0");
        if (tree == u"p2-assets")
            QCOMPARE(readFile(dataDir(home) + u"/packages/Vanor/sky.txt"_s), "blue");
        return;
    }
    QVERIFY2(launcher->waitForLog("Publication refused: " + refusal.toUtf8(), kWait),
             qPrintable(launcher->log()));
    // The pass ends at the refusal; a start of the game or of a launcher would come now.
    QVERIFY2(!launcher->waitForExit(1500), qPrintable(launcher->log()));
    QVERIFY(!QFile::exists(mark(home)));
    // The installation, the launcher's own folder and its staging folder are as they were.
    QVERIFY(installed(home) == before);
}

void tst_PublicationAttacks::keyRotationThroughSelfUpdate()
{
    // The operator moves from the key launchers trust to a new one: first a launcher build
    // that trusts both, signed with the old key; then publications signed with the new key
    // alone, which only launchers that took that build accept.
    const QString rotated = m_dir.filePath(u"builds/launcher-2"_s);
    QVERIFY(copyFile(QStringLiteral(ROTATED_LAUNCHER), rotated + u"/zephyn-launcher"_s));
    const QString next = buildOf(u"launcher-3"_s, u"zephyn-launcher"_s, u"launcher 3.0.0"_s);
    const QStringList game { u"--package-name"_s, u"Vanor"_s,
                             u"--version"_s,      u"1.0.0"_s,
                             u"--executable"_s,   u"bin/vanor"_s,
                             u"--build"_s,        m_dir.filePath(u"builds/game-1"_s) };
    publish(treeOf(u"rotation-1"_s), {},
            game
                + QStringList { u"--launcher-build"_s, rotated, u"--launcher-version"_s, u"2.0.0"_s,
                                u"--signing-key"_s, kTrustedKey });
    publish(treeOf(u"rotation-2"_s), treeOf(u"rotation-1"_s),
            { u"--launcher-build"_s, next, u"--launcher-version"_s, u"3.0.0"_s, u"--signing-key"_s,
              kNextKey });

    const QString home = m_dir.filePath(u"rows/rotation"_s);
    const QString root = home + u"/app"_s;
    {
        // A launcher that trusts only the old key refuses the new key's publications.
        serve(treeOf(u"rotation-2"_s));
        auto launcher = run(home, root, {});
        QVERIFY2(launcher->waitForLog("Publication refused: The publication on the CDN is not "
                                      "signed by a key this launcher trusts.",
                                      kWait),
                 qPrintable(launcher->log()));
    }
    QCOMPARE(readFile(root + u"/zephyn-launcher"_s), readFile(m_launcher));

    // The CDN turns to the new key between the old launcher's pass and the new launcher's.
    serve(treeOf(u"rotation-1"_s), {}, treeOf(u"rotation-2"_s));
    auto launcher = run(home, root, {});
    QVERIFY2(launcher->waitForExit(kWait) && launcher->exitedNormally(),
             qPrintable(launcher->log()));
    // The old launcher installed the rotated one and started it; that one accepted the new key
    // and installed launcher 3.0.0, which marks its start.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(mark(home)), kWait);
    QCOMPARE(m_records, 2);
    QCOMPARE(readFile(root + u"/zephyn-launcher"_s), readFile(next + u"/zephyn-launcher"_s));
    QCOMPARE(readFile(dataDir(home) + u"/publication.number"_s), "2");
}

QTEST_GUILESS_MAIN(tst_PublicationAttacks)
#include "tst_publicationattacks.moc"
