// The shipped programs together: zephyn-publish writes a CDN tree, nginx serves it over HTTP
// and HTTPS, and the real zephyn-launcher (offscreen, or on a headless Wayland compositor, with
// a home folder of its own) installs the demo client from it and starts it.
#include "httptestserver.h"
#include "installfixture.h"
#include "nginxserver.h"
#include "westoncompositor.h"

#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <utility>

using namespace Qt::StringLiterals;
using Site = NginxServer::Site;

namespace {

constexpr int kRunTimeoutMs = 120000; // a launcher run that takes longer has hung
const QString kPublishedBase = u"https://cdn.vanor.example/live"_s;
const QString kVersionFile = u"/launcher/packages/vanor/linux-x86_64/version.txt"_s;

// The launcher executable, run to its end or until it has shown a given text.
// Qt's own warnings in the output of the launchers the running test started; cleanup() fails on
// any: a quiet log is part of every run.
QStringList& qtWarnings()
{
    static QStringList lines;
    return lines;
}

void collectQtWarnings(const QByteArray& output)
{
    for (const QByteArray& line : output.split('\n')) {
        // The last: a platform plugin's complaint, which carries no category.
        if (line.startsWith("qt.") || line.contains("QObject::")
            || line.contains("This plugin does not support"))
            qtWarnings().append(QString::fromLocal8Bit(line));
    }
}

class LauncherProcess
{
public:
    explicit LauncherProcess(const QProcessEnvironment& environment)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~LauncherProcess()
    {
        kill();
        collectQtWarnings(m_output);
    }

    void start(const QStringList& arguments, const QString& program = QStringLiteral(LAUNCHER))
    {
        m_process.start(program, arguments);
    }

    // False when it is still running after `ms`; it is killed then. The event loop runs
    // meanwhile, so servers of this process keep serving.
    bool waitForExit(int ms)
    {
        const bool ended = waitServing(ms, [this] { return false; });
        if (!ended)
            kill();
        return ended;
    }

    // Whether its output shows `text` within `ms` (it keeps running).
    bool waitForOutput(const QByteArray& text, int ms)
    {
        return waitServing(ms, [&] { return m_output.contains(text); }) && m_output.contains(text);
    }

    void kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(10000);
    }

    bool exitedNormally() const
    {
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    QString output() const { return QString::fromLocal8Bit(m_output); }

private:
    // Runs the event loop until the process ends, `done` holds (checked as output arrives), or
    // `ms` passed; returns false for the last.
    bool waitServing(int ms, const std::function<bool()>& done)
    {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(&m_process, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&m_process, &QProcess::readyRead, &loop, [&] {
            m_output += m_process.readAll();
            if (done())
                loop.quit();
        });
        m_output += m_process.readAll();
        if (m_process.state() != QProcess::NotRunning && !done()) {
            timer.start(ms);
            loop.exec();
        }
        m_output += m_process.readAll();
        return m_process.state() == QProcess::NotRunning || done();
    }

    QProcess m_process;
    QByteArray m_output;
};

// Forwards each connection to a port of 127.0.0.1, and cuts the first response to a request
// whose line holds `marker` after `cut` bytes of its body: the rest of that connection is lost,
// as when a line drops. Later requests pass.
class CuttingProxy : public QTcpServer
{
public:
    CuttingProxy(quint16 target, QByteArray marker, qint64 cut)
        : m_target(target)
        , m_marker(std::move(marker))
        , m_cut(cut)
    { }

    bool hasCut() const { return m_hasCut; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* client = new QTcpSocket(this);
        auto* server = new QTcpSocket(this);
        client->setSocketDescriptor(descriptor);
        server->connectToHost(QHostAddress::LocalHost, m_target);
        struct Watch
        {
            bool watching = false; // the request to cut was sent on this connection
            bool inBody = false;
            QByteArray head;
            qint64 body = 0;
        };
        auto watch = std::make_shared<Watch>();
        connect(client, &QTcpSocket::readyRead, server, [this, client, server, watch] {
            const QByteArray bytes = client->readAll();
            // One request at a time on a connection: what answers comes after it.
            if (!m_hasCut && bytes.contains(m_marker))
                watch->watching = true;
            server->write(bytes);
        });
        connect(server, &QTcpSocket::readyRead, client, [this, client, server, watch] {
            QByteArray bytes = server->readAll();
            if (watch->watching && !m_hasCut) {
                qsizetype at = 0;
                if (!watch->inBody) {
                    watch->head += bytes;
                    const qsizetype end = watch->head.indexOf("\r\n\r\n");
                    if (end < 0) {
                        client->write(bytes);
                        return;
                    }
                    watch->inBody = true;
                    at = bytes.size() - (watch->head.size() - end - 4);
                }
                const qint64 left = m_cut - watch->body;
                if (bytes.size() - at >= left) {
                    client->write(bytes.left(at + left));
                    m_hasCut = true;
                    server->abort();
                    client->disconnectFromHost(); // what was cut off never comes
                    return;
                }
                watch->body += bytes.size() - at;
            }
            client->write(bytes);
        });
        connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::disconnectFromHost);
        connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(server, &QTcpSocket::disconnected, server, &QObject::deleteLater);
    }

private:
    const quint16 m_target;
    const QByteArray m_marker;
    const qint64 m_cut;
    bool m_hasCut = false;
};

// Runs the launcher until it ends by itself; false, with its output logged, unless it ended
// normally with code 0.
bool runToExit(const QProcessEnvironment& environment, const QStringList& arguments,
               QString* output = nullptr, const QString& program = QStringLiteral(LAUNCHER))
{
    LauncherProcess launcher(environment);
    launcher.start(arguments, program);
    const bool ok = launcher.waitForExit(kRunTimeoutMs) && launcher.exitedNormally();
    if (!ok)
        qWarning("launcher output:\n%s", qPrintable(launcher.output()));
    if (output)
        *output = launcher.output();
    return ok;
}

// The shell code block that follows the line `marker` in the Markdown file at `path`; empty when
// there is none.
QByteArray codeAfter(const QString& path, const QByteArray& marker)
{
    const QByteArray text = readFile(path);
    const qsizetype at = text.indexOf(QByteArray(marker + "\n```sh\n"));
    if (at < 0)
        return {};
    const qsizetype begin = at + marker.size() + 7;
    const qsizetype end = text.indexOf("\n```\n", begin);
    return end < 0 ? QByteArray() : text.mid(begin, end - begin + 1);
}

// Runs `script` with sh in `folder`; false, with its output logged, unless it ends with 0.
bool runShell(const QByteArray& script, const QString& folder)
{
    QProcess shell;
    shell.setWorkingDirectory(folder);
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start(u"sh"_s, { u"-e"_s, u"-c"_s, QString::fromUtf8(script) });
    const bool ok = shell.waitForFinished(kRunTimeoutMs)
        && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
    if (!ok)
        qWarning("sh output:\n%s", shell.readAll().constData());
    return ok;
}

// Body bytes the requests below `prefix` got, all together.
qint64 bodyBytes(const QList<NginxServer::Request>& requests)
{
    qint64 total = 0;
    for (const NginxServer::Request& request : requests)
        total += request.bodyBytes;
    return total;
}

// Whether the launcher's output holds Qt's complaints about being misused.
bool hasQtComplaint(const QString& output)
{
    return output.contains(u"QNetworkReply"_s) || output.contains(u"QIODevice"_s);
}

} // namespace

class tst_E2eNginx : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void freshInstallStartsTheClient_data();
    void freshInstallStartsTheClient();
    void updateDownloadsOnlyChangedFiles();
    void updateFetchesOnlyChangedChunks_data();
    void updateFetchesOnlyChangedChunks();
    void httpsRedirectedToHttpIsRefused();
    void restartMarkerRunsTheStartUpAgain();
    void developerShortcutSkipsTheCdn();
    void signedPublicationOverHttps_data();
    void signedPublicationOverHttps();
    void underWaylandTheWindowMapsAndPatchPlays();
    void redirectedPackageInstallsEveryTime_data();
    void redirectedPackageInstallsEveryTime();
    void cutDownloadResumes_data();
    void cutDownloadResumes();
    void handMadeTreeFromTheFormatPage();
    void mirrorRecipeFillsAnEmptyMirror();
    void behindACache_data();
    void behindACache();

private:
    // One published tree below the served root, at /<name>, from its own game folders.
    QString treeOf(const QString& name) const { return m_root + u'/' + name; }
    // The entry of `localfile` in the game's published package document; empty when none.
    QJsonObject publishedFile(const QString& name, const QString& localfile) const
    {
        const QJsonArray files
            = readJson(treeOf(name) + u"/launcher/packages/vanor/linux-x86_64/package.json"_s)
                  .value(u"files"_s)
                  .toArray();
        for (const QJsonValue& file : files) {
            if (file[u"localfile"_s].toString() == localfile)
                return file.toObject();
        }
        return {};
    }
    QString gameOf(const QString& name) const { return m_dir.filePath(u"game-"_s + name); }
    QString assetsOf(const QString& name) const { return m_dir.filePath(u"assets-"_s + name); }
    void makeGame(const QString& name);
    void publish(const QString& name, const QString& version, const QStringList& extra = {});
    QString cdn(Site site, const QString& name) const { return m_nginx.base(site) + u'/' + name; }

    QProcessEnvironment environment(const QString& cdnBase) const;
    QString packageDir() const { return dataDir() + u"/packages/Vanor"_s; }
    QString dataDir() const { return m_home->path() + u"/.local/share/Zephyn/Launcher"_s; }
    QString e2eDir() const { return m_home->filePath(u"e2e"_s); }
    int clientStarts() const;
    QJsonObject clientEnvironment(int start) const;
    void planClientStarts(const QList<QByteArray>& options);
    void verifyInstalled(const QString& name) const;
    // The packed size and hash of `localfile` in the published package document of `name`.
    QPair<qint64, QString> packedOf(const QString& name, const QString& localfile) const;

    QTemporaryDir m_dir;
    QString m_root;
    TestCertificate m_certificate;
    NginxServer m_nginx;
    std::unique_ptr<QTemporaryDir> m_home;
};

void tst_E2eNginx::initTestCase()
{
    if (NginxServer::executable().isEmpty())
        QSKIP("nginx is not installed");
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_certificate.create(m_dir.path(), &error), qPrintable(error));
    m_root = m_dir.filePath(u"cdn"_s);
    QVERIFY(QDir().mkpath(m_root));
    QVERIFY2(m_nginx.start(m_root, m_dir.filePath(u"nginx"_s), m_certificate, &error),
             qPrintable(error));
}

void tst_E2eNginx::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    QVERIFY(QDir().mkpath(e2eDir()));
}

void tst_E2eNginx::cleanup()
{
    const QStringList lines = std::exchange(qtWarnings(), {});
    QVERIFY2(lines.isEmpty(), qPrintable(lines.join(u'\n')));
}

void tst_E2eNginx::cleanupTestCase()
{
    m_nginx.stop();
}

// The game is the demo client behind a script that counts its starts and passes each start
// the options planned for it (the launcher starts the game without arguments).
void tst_E2eNginx::makeGame(const QString& name)
{
    const QByteArray script = "#!/bin/sh\n"
                              "dir=$ZEPHYN_E2E_DIR\n"
                              "echo $$ >>\"$dir/starts\"\n"
                              "n=$(wc -l <\"$dir/starts\")\n"
                              "options=$(sed -n \"${n}p\" \"$dir/plan\" 2>/dev/null)\n"
                              "exec '" DEMO_CLIENT "' --dump-env \"$dir/start-$n.json\" "
                              "${options:---auto-quit}\n";
    const QString game = gameOf(name);
    QVERIFY(writeFile(game + u"/bin/vanor"_s, script));
    QVERIFY(writeFile(game + u"/data/world.txt"_s, sampleContent(1, 40000)));
    QVERIFY(writeFile(game + u"/data/maps/coast.map"_s, sampleContent(2, 120000)));
    QVERIFY(writeFile(game + u"/share/release.txt"_s, "first release\n"));
    QVERIFY(writeFile(assetsOf(name) + u"/music/theme.ogg"_s, sampleContent(3, 30000)));
    QVERIFY(writeFile(assetsOf(name) + u"/lore/waystones.md"_s, "# Waystones\n"));
}

void tst_E2eNginx::publish(const QString& name, const QString& version, const QStringList& extra)
{
    QProcess publisher;
    publisher.setProcessChannelMode(QProcess::MergedChannels);
    publisher.start(QStringLiteral(PUBLISH_TOOL),
                    QStringList { u"--out"_s, treeOf(name), u"--base-url"_s, kPublishedBase,
                                  u"--package-name"_s, u"Vanor"_s, u"--version"_s, version,
                                  u"--executable"_s, u"bin/vanor"_s, u"--build"_s, gameOf(name),
                                  u"--assets"_s, assetsOf(name), u"--hints"_s,
                                  QStringLiteral(HINT_DOCUMENT), u"--level"_s, u"1"_s,
                                  u"--quiet"_s }
                        + extra);
    QVERIFY(publisher.waitForFinished(kRunTimeoutMs));
    QVERIFY2(publisher.exitStatus() == QProcess::NormalExit && publisher.exitCode() == 0,
             publisher.readAll().constData());
    // The images the built-in hints show come with the tree.
    QVERIFY(QFileInfo::exists(treeOf(name) + u"/images/hints/waystone.png"_s));
}

QProcessEnvironment tst_E2eNginx::environment(const QString& cdnBase) const
{
    QProcessEnvironment env = launcherProcessEnvironment();
    const QString home = m_home->path();
    env.insert(u"HOME"_s, home);
    env.insert(u"XDG_DATA_HOME"_s, home + u"/.local/share"_s);
    env.insert(u"XDG_CONFIG_HOME"_s, home + u"/.config"_s);
    env.insert(u"XDG_CACHE_HOME"_s, home + u"/.cache"_s);
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    env.insert(u"ZEPHYN_CDN_URL"_s, cdnBase);
    // The certificate nginx shows, trusted the way an operator trusts a private authority.
    if (cdnBase.startsWith(u"https:"))
        env.insert(u"ZEPHYN_EXTRA_CA_CERTS"_s, m_certificate.certificateFile);
    env.insert(u"ZEPHYN_E2E_DIR"_s, e2eDir());
    return env;
}

int tst_E2eNginx::clientStarts() const
{
    return int(readFile(e2eDir() + u"/starts"_s).count('\n'));
}

QJsonObject tst_E2eNginx::clientEnvironment(int start) const
{
    return readJson(e2eDir() + u"/start-"_s + QString::number(start) + u".json"_s)
        .value(u"environment"_s)
        .toObject();
}

void tst_E2eNginx::planClientStarts(const QList<QByteArray>& options)
{
    QByteArray plan;
    for (const QByteArray& line : options)
        plan += line + '\n';
    QVERIFY(writeFile(e2eDir() + u"/plan"_s, plan));
}

// Every published file is installed byte for byte, with the markers of a complete installation.
void tst_E2eNginx::verifyInstalled(const QString& name) const
{
    for (const QString& source : { gameOf(name), assetsOf(name) }) {
        QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString relative = QDir(source).relativeFilePath(file);
            QVERIFY2(readFile(packageDir() + u'/' + relative) == readFile(file),
                     qPrintable(relative));
        }
    }
    QCOMPARE(readFile(packageDir() + u"/package.json.version"_s),
             readFile(treeOf(name) + kVersionFile));
    QVERIFY(!QFileInfo::exists(packageDir() + u"/partial.package.json.version"_s));
    QCOMPARE(
        readFile(packageDir() + u"/assets.json.sha256"_s),
        readFile(treeOf(name) + u"/launcher/packages/vanor/linux-x86_64/assets-version.txt"_s));
}

void tst_E2eNginx::freshInstallStartsTheClient_data()
{
    QTest::addColumn<Site>("site");
    QTest::addColumn<bool>("chunks"); // files are assembled from chunks; else packed files
    QTest::newRow("http") << Site::Http << true;
    QTest::newRow("https") << Site::Https << true;
    QTest::newRow("http, packed files") << Site::Http << false;
}

void tst_E2eNginx::freshInstallStartsTheClient()
{
    QFETCH(Site, site);
    QFETCH(bool, chunks);
    const QString name = u"fresh-%1%2"_s.arg(site == Site::Http ? u"http"_s : u"https"_s,
                                             chunks ? QString() : u"-packed"_s);
    makeGame(name);
    publish(name, u"1.0.0"_s);
    const QString base = cdn(site, name);

    QProcessEnvironment launcherEnv = environment(base);
    if (!chunks)
        launcherEnv.insert(u"ZEPHYN_CHUNKS"_s, u"0"_s);
    QString output;
    QVERIFY(runToExit(launcherEnv, { u"--patch"_s }, &output));
    QVERIFY2(output.contains(u"launcher CDN: "_s + base), qPrintable(output));

    verifyInstalled(name);
    QCOMPARE(clientStarts(), 1);
    const QJsonObject env = clientEnvironment(1);
    QCOMPARE(env.value(u"ZEPHYN_LAUNCHER"_s).toString(), u"1"_s);
    QCOMPARE(env.value(u"ZEPHYN_CLIENT_REVISION"_s).toString(), u"1.0.0"_s);
    QCOMPARE(env.value(u"ZEPHYN_ASSET_BASE"_s).toString(), base);
    QCOMPARE(env.value(u"ZEPHYN_RESTART_FILE"_s).toString(), dataDir() + u"/.restart"_s);
    QCOMPARE(env.value(u"ZEPHYN_LAUNCHER_BIN"_s).toString(),
             QFileInfo(QStringLiteral(LAUNCHER)).canonicalFilePath());
    QCOMPARE(readFile(m_home->path() + u"/.local/share/Zephyn/launcher.path"_s),
             QFileInfo(QStringLiteral(LAUNCHER)).canonicalFilePath().toUtf8());

    // Each packed file, chunk or part of a chunk stream came once, and nothing the launcher
    // asked for was missing.
    const QList<NginxServer::Request> requests = m_nginx.requests(site, '/' + name.toUtf8());
    QSet<QByteArray> packed;
    QSet<QByteArray> chunkPaths;
    for (const NginxServer::Request& request : requests) {
        // Hint images load in the background and may be cut off when the launcher quits.
        if (request.path.contains("/images/"))
            continue;
        const bool stream = request.path.contains("/launcher/chunks/files/");
        QVERIFY2(request.status == (stream ? 206 : 200), request.path.constData());
        QVERIFY2(stream != request.range.isEmpty(), request.path.constData());
        QSet<QByteArray>& seen = request.path.contains("/launcher/chunks/") ? chunkPaths : packed;
        if (request.path.contains("/launcher/files/") || &seen == &chunkPaths) {
            const QByteArray what = request.path + ' ' + request.range;
            QVERIFY2(!seen.contains(what), what.constData());
            seen.insert(what);
        }
    }
    // Four game files and two assets, from their packed files or from their chunks.
    QCOMPARE(packed.size(), chunks ? 0 : 6);
    QCOMPARE(chunkPaths.isEmpty(), !chunks);
}

void tst_E2eNginx::updateDownloadsOnlyChangedFiles()
{
    const QString name = u"update"_s;
    makeGame(name);
    publish(name, u"1.0.0"_s);
    const QString base = cdn(Site::Http, name);
    QVERIFY(runToExit(environment(base), { u"--patch"_s }));
    const qsizetype before = m_nginx.requests(Site::Http, '/' + name.toUtf8()).size();

    QVERIFY(writeFile(gameOf(name) + u"/share/release.txt"_s, "second release\n"));
    publish(name, u"1.1.0"_s);
    const QString changedPacked
        = publishedFile(name, u"share/release.txt"_s).value(u"packedhash"_s).toString();
    QVERIFY(!changedPacked.isEmpty());

    // The packed path: a changed file comes whole.
    QProcessEnvironment packedOnly = environment(base);
    packedOnly.insert(u"ZEPHYN_CHUNKS"_s, u"0"_s);
    QVERIFY(runToExit(packedOnly, { u"--patch"_s }));

    verifyInstalled(name);
    QCOMPARE(clientStarts(), 2);
    QCOMPARE(clientEnvironment(2).value(u"ZEPHYN_CLIENT_REVISION"_s).toString(), u"1.1.0"_s);
    QStringList downloaded;
    const QList<NginxServer::Request> requests
        = m_nginx.requests(Site::Http, '/' + name.toUtf8()).mid(before);
    for (const NginxServer::Request& request : requests) {
        if (request.path.contains("/launcher/files/"))
            downloaded.append(
                QString::fromUtf8(request.path.mid(request.path.lastIndexOf('/') + 1)));
    }
    QCOMPARE(downloaded, QStringList { changedPacked + u".lzma"_s });
}

void tst_E2eNginx::updateFetchesOnlyChangedChunks_data()
{
    QTest::addColumn<bool>("deltas"); // the publisher makes deltas (its default)

    QTest::newRow("chunks") << false;
    QTest::newRow("a delta") << true;
}

// A large file changed a little: the update fetches the chunks that changed, a small part of its
// packed file, or, where the publisher made one, the file's delta, smaller still; and installs
// the same bytes.
void tst_E2eNginx::updateFetchesOnlyChangedChunks()
{
    QFETCH(bool, deltas);
    const QString name = deltas ? u"delta-update"_s : u"chunked-update"_s;
    makeGame(name);
    // Real bytes that do not repeat, the same in every build: 4 MiB of the Qt library we run on.
    QByteArray big
        = readFile(QLibraryInfo::path(QLibraryInfo::LibrariesPath) + u"/libQt6Core.so.6"_s);
    QVERIFY(big.size() >= (4 << 20));
    big.truncate(4 << 20);
    QVERIFY(writeFile(gameOf(name) + u"/data/big.pak"_s, big));
    QStringList fast { u"--chunk-level"_s, u"3"_s };
    if (!deltas)
        fast << u"--delta-versions"_s << u"0"_s;
    publish(name, u"1.0.0"_s, fast);
    const QString base = cdn(Site::Http, name);
    QVERIFY(runToExit(environment(base), { u"--patch"_s }));
    const qsizetype before = m_nginx.requests(Site::Http, '/' + name.toUtf8()).size();

    big.replace(big.size() / 2, 64 << 10, QByteArray(64 << 10, 'u'));
    QVERIFY(writeFile(gameOf(name) + u"/data/big.pak"_s, big));
    publish(name, u"1.1.0"_s, fast);
    const qint64 packedSize
        = publishedFile(name, u"data/big.pak"_s).value(u"packedsize"_s).toVariant().toLongLong();
    QVERIFY(packedSize > 0);

    QString output;
    QVERIFY(runToExit(environment(base), { u"--patch"_s }, &output));
    verifyInstalled(name);
    QCOMPARE(clientEnvironment(2).value(u"ZEPHYN_CLIENT_REVISION"_s).toString(), u"1.1.0"_s);
    QVERIFY2(!output.contains(u"from its packed file"_s), qPrintable(output));
    qint64 chunkBytes = 0;
    qint64 deltaBytes = 0;
    const QList<NginxServer::Request> requests
        = m_nginx.requests(Site::Http, '/' + name.toUtf8()).mid(before);
    for (const NginxServer::Request& request : requests) {
        QVERIFY2(!request.path.contains("/launcher/files/"), request.path.constData());
        if (request.path.contains("/launcher/chunks/"))
            chunkBytes += request.bodyBytes;
        if (request.path.contains("/launcher/deltas/"))
            deltaBytes += request.bodyBytes;
    }
    if (deltas) {
        // 64 KiB of one byte: the delta is a few hundred bytes where the chunks are tens of KiB.
        QCOMPARE(chunkBytes, 0);
        QVERIFY(deltaBytes > 0);
        QVERIFY2(deltaBytes < 4096, qPrintable(QString::number(deltaBytes)));
        return;
    }
    QCOMPARE(deltaBytes, 0);
    QVERIFY(chunkBytes > 0);
    qInfo("The update fetched %lld bytes of chunks; the packed file has %lld.", chunkBytes,
          packedSize);
    QVERIFY2(chunkBytes * 10 < packedSize,
             qPrintable(u"%1 bytes of chunks, packed file %2"_s.arg(chunkBytes).arg(packedSize)));
}

void tst_E2eNginx::httpsRedirectedToHttpIsRefused()
{
    const QString name = u"redirect"_s;
    makeGame(name);
    publish(name, u"1.0.0"_s);
    const QString base = cdn(Site::HttpsToHttp, name);

    LauncherProcess launcher(environment(base));
    launcher.start({ u"--patch"_s });
    // The documents come over HTTPS; chunks and then the packed file are sent on to plain HTTP.
    const QByteArray failure = "Download failed: " + base.toUtf8() + "/launcher/files/";
    QVERIFY2(launcher.waitForOutput(failure, kRunTimeoutMs), qPrintable(launcher.output()));
    // The launcher stays open with the failure shown; a start of the game would come now.
    QVERIFY2(!launcher.waitForExit(3000), qPrintable(launcher.output()));

    QCOMPARE(clientStarts(), 0);
    QVERIFY(!QFileInfo::exists(packageDir() + u"/package.json.version"_s));
    QVERIFY(m_nginx.requests(Site::Http, '/' + name.toUtf8()).isEmpty());
    bool redirected = false;
    const QList<NginxServer::Request> requests
        = m_nginx.requests(Site::HttpsToHttp, '/' + name.toUtf8());
    for (const NginxServer::Request& request : requests)
        redirected
            = redirected || (request.status == 301 && request.path.contains("/launcher/files/"));
    // The chunks were sent on too, and refused, before the packed file was tried.
    QVERIFY2(launcher.output().contains(u"from its packed file"_s), qPrintable(launcher.output()));
    QVERIFY(redirected);
}

void tst_E2eNginx::restartMarkerRunsTheStartUpAgain()
{
    const QString name = u"restart"_s;
    makeGame(name);
    publish(name, u"1.0.0"_s);
    planClientStarts({ "--auto-restart", "--auto-quit" });
    const QString base = cdn(Site::Http, name);

    QVERIFY(runToExit(environment(base), { u"--patch"_s }));

    QCOMPARE(clientStarts(), 2);
    QVERIFY(!QFileInfo::exists(dataDir() + u"/.restart"_s));
    int metadataFetches = 0;
    const QList<NginxServer::Request> requests = m_nginx.requests(Site::Http, '/' + name.toUtf8());
    for (const NginxServer::Request& request : requests)
        metadataFetches += request.path.endsWith("/launcher/vanormetadata.json") ? 1 : 0;
    QCOMPARE(metadataFetches, 2);
}

void tst_E2eNginx::developerShortcutSkipsTheCdn()
{
    const QString name = u"shortcut"_s;
    const QString dump = m_home->filePath(u"dev client.json"_s);
    const QJsonObject descriptor { { u"desktop"_s,
                                     QJsonObject { { u"exe"_s, QStringLiteral(DEMO_CLIENT) },
                                                   { u"cwd"_s, m_home->path() },
                                                   { u"revision"_s, u"dev-e2e"_s } } } };
    const QString descriptorFile = m_home->filePath(u"dev.json"_s);
    QVERIFY(writeFile(descriptorFile, QJsonDocument(descriptor).toJson()));

    QProcessEnvironment env = environment(cdn(Site::Http, name));
    env.insert(u"ZEPHYN_AUTOPLAY"_s, u"1"_s);
    env.insert(u"ZEPHYN_DEV_JSON"_s, descriptorFile);
    env.insert(u"ZEPHYN_CLIENT_ARGS"_s, u"--auto-quit --exit-code 3 --dump-env \""_s + dump + u'"');
    QString output;
    QVERIFY(runToExit(env, {}, &output));

    const QJsonObject report = readJson(dump);
    const QJsonObject given = report.value(u"environment"_s).toObject();
    QCOMPARE(given.value(u"ZEPHYN_LAUNCHER"_s).toString(), u"1"_s);
    QCOMPARE(given.value(u"ZEPHYN_CLIENT_REVISION"_s).toString(), u"dev-e2e"_s);
    QVERIFY(given.value(u"ZEPHYN_RESTART_FILE"_s).isNull());
    QCOMPARE(QFileInfo(report.value(u"workingDirectory"_s).toString()).canonicalFilePath(),
             QFileInfo(m_home->path()).canonicalFilePath());
    QVERIFY(!output.contains(u"launcher CDN:"_s));
    QVERIFY(m_nginx.requests(Site::Http, '/' + name.toUtf8()).isEmpty());
}

void tst_E2eNginx::signedPublicationOverHttps_data()
{
    QTest::addColumn<QString>("launcher");
    QTest::addColumn<bool>("checks");
    QTest::newRow("launcher trusting the key") << QStringLiteral(SIGNED_LAUNCHER) << true;
    QTest::newRow("launcher without keys, which ignores the record")
        << QStringLiteral(LAUNCHER) << false;
}

void tst_E2eNginx::signedPublicationOverHttps()
{
    QFETCH(QString, launcher);
    QFETCH(bool, checks);
    const QString name = checks ? u"signed"_s : u"signed-unchecked"_s;
    makeGame(name);
    publish(name, u"1.0.0"_s, { u"--signing-key"_s, QStringLiteral(TEST_KEYS "/trusted.key") });
    const QString base = cdn(Site::Https, name);

    QVERIFY(runToExit(environment(base), { u"--patch"_s }, nullptr, launcher));

    verifyInstalled(name);
    QCOMPARE(clientStarts(), 1);
    QCOMPARE(clientEnvironment(1).value(u"ZEPHYN_CLIENT_REVISION"_s).toString(), u"1.0.0"_s);
    const QList<NginxServer::Request> requests = m_nginx.requests(Site::Https, '/' + name.toUtf8());
    QVERIFY(!requests.isEmpty());
    const QByteArray record = '/' + name.toUtf8() + "/launcher/publication.json";
    if (checks) {
        // Before anything else, and the number kept for the next start.
        QCOMPARE(requests.first().path, record);
        QCOMPARE(requests.first().status, 200);
        QCOMPARE(readFile(dataDir() + u"/publication.number"_s), "1");
    } else {
        for (const NginxServer::Request& request : requests)
            QVERIFY(request.path != record);
        QVERIFY(!QFileInfo::exists(dataDir() + u"/publication.number"_s));
    }
}

void tst_E2eNginx::underWaylandTheWindowMapsAndPatchPlays()
{
    if (WestonCompositor::executable().isEmpty())
        QSKIP("weston is not installed");
    if (!WestonCompositor::qtPlatformAvailable())
        QSKIP("Qt's Wayland platform plugin (qt6-wayland) is not installed");
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    WestonCompositor weston;
    QString error;
    QVERIFY2(weston.start(runtime.path(), &error), qPrintable(error));

    const QString name = u"wayland"_s;
    makeGame(name);
    publish(name, u"1.0.0"_s);
    QProcessEnvironment env = environment(cdn(Site::Http, name));
    weston.addClientEnvironment(&env); // the game runs there too
    // Under the sanitizers: a library of the Wayland platform that is unloaded before the leak
    // check at exit leaves a block it still held unreachable, with no module left to suppress it
    // by. Leaks are checked in every other run; this one checks everything else.
    if (env.contains(u"ASAN_OPTIONS"_s))
        env.insert(u"ASAN_OPTIONS"_s, env.value(u"ASAN_OPTIONS"_s) + u":detect_leaks=0"_s);

    QString output;
    QVERIFY(runToExit(env, { u"--patch"_s }, &output));
    verifyInstalled(name);
    QCOMPARE(clientStarts(), 1);
    QCOMPARE(clientEnvironment(1).value(u"ZEPHYN_CLIENT_REVISION"_s).toString(), u"1.0.0"_s);

    // The launcher opened one window, named like its desktop entry, and drew it.
    QList<WestonCompositor::Window> launcherWindows;
    const QList<WestonCompositor::Window> windows = weston.windows();
    for (const WestonCompositor::Window& window : windows) {
        if (window.appId == QStringLiteral(APP_ID))
            launcherWindows.append(window);
    }
    QVERIFY2(launcherWindows.size() == 1, qPrintable(output));
    QCOMPARE(launcherWindows.first().title, u"Zephyn"_s);
    QVERIFY(launcherWindows.first().drawn);
    // Nothing else of the launcher's connection became a window.
    for (const WestonCompositor::Window& window : windows) {
        if (window.client == launcherWindows.first().client)
            QCOMPARE(window.appId, QStringLiteral(APP_ID));
    }
}

QPair<qint64, QString> tst_E2eNginx::packedOf(const QString& name, const QString& localfile) const
{
    const QJsonObject file = publishedFile(name, localfile);
    return { file[u"packedsize"_s].toVariant().toLongLong(), file[u"packedhash"_s].toString() };
}

void tst_E2eNginx::redirectedPackageInstallsEveryTime_data()
{
    QTest::addColumn<Site>("site");
    QTest::addColumn<int>("code");
    QTest::newRow("301") << Site::Redirect301 << 301;
    QTest::newRow("302") << Site::Redirect302 << 302;
    QTest::newRow("307") << Site::Redirect307 << 307;
    QTest::newRow("308") << Site::Redirect308 << 308;
}

// Storage-backed CDNs redirect every packed file; an installation of many of them ends every
// time, whatever the redirect.
void tst_E2eNginx::redirectedPackageInstallsEveryTime()
{
    QFETCH(Site, site);
    QFETCH(int, code);
    constexpr int kManyFiles = 80;
    constexpr int kRuns = 3;
    const QString name = u"many"_s;
    if (!QFileInfo::exists(treeOf(name))) {
        makeGame(name);
        for (int i = 0; i < kManyFiles; ++i)
            QVERIFY(writeFile(gameOf(name) + u"/data/many/part-%1.dat"_s.arg(i),
                              sampleContent(100 + i, 500 + 97 * i)));
        publish(name, u"1.0.0"_s);
    }
    QProcessEnvironment env = environment(cdn(site, name));
    env.insert(u"ZEPHYN_CHUNKS"_s, u"0"_s); // the packed files are what is redirected
    // The safety net: a transfer that hangs fails within seconds instead of the test timing out.
    env.insert(u"ZEPHYN_STALL_SECONDS"_s, u"5"_s);
    env.insert(u"ZEPHYN_RETRIES"_s, u"0"_s);
    const QByteArray prefix = '/' + name.toUtf8();
    for (int run = 0; run < kRuns; ++run) {
        const qsizetype before = m_nginx.requests(site).size();
        QVERIFY(QDir(dataDir()).removeRecursively());
        QString output;
        QVERIFY2(runToExit(env, { u"--patch"_s }, &output), qPrintable(u"run %1"_s.arg(run + 1)));
        QVERIFY2(!hasQtComplaint(output), qPrintable(output));
        verifyInstalled(name);
        // Each packed file was redirected once and then came whole from its real place.
        int redirected = 0;
        int real = 0;
        const QList<NginxServer::Request> requests = m_nginx.requests(site).mid(before);
        for (const NginxServer::Request& request : requests) {
            if (!request.path.contains("/launcher/files/"))
                continue;
            if (request.path.startsWith(prefix)) {
                QCOMPARE(request.status, code);
                ++redirected;
            } else {
                QVERIFY2(request.path.startsWith(QByteArray(QByteArray("/real") + prefix)),
                         request.path.constData());
                QCOMPARE(request.status, 200);
                ++real;
            }
        }
        QCOMPARE(redirected, kManyFiles + 6);
        QCOMPARE(real, kManyFiles + 6);
    }
    QCOMPARE(clientStarts(), kRuns);
}

void tst_E2eNginx::cutDownloadResumes_data()
{
    QTest::addColumn<bool>("nextRun");
    QTest::newRow("a retry within the run") << false;
    QTest::newRow("the next run, after the launcher was killed") << true;
}

// A line that drops in the middle of a large packed file: what arrived is not fetched again.
void tst_E2eNginx::cutDownloadResumes()
{
    QFETCH(bool, nextRun);
    const QString name = nextRun ? u"cut-next-run"_s : u"cut-retry"_s;
    const QString large = u"data/large.pak"_s;
    makeGame(name);
    QByteArray noise(8 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    QVERIFY(writeFile(gameOf(name) + u'/' + large, noise));
    publish(name, u"1.0.0"_s);
    const auto [packedSize, packedHash] = packedOf(name, large);
    QVERIFY(packedSize > 8 * 1024 * 1024);
    const qint64 cut = packedSize * 9 / 10;
    // Bytes that reached the launcher but not yet its reader when the line dropped go with the
    // connection: at most what the reply holds (1 MiB) and as much in Qt's network thread.
    constexpr qint64 kInFlight = 2 * 1024 * 1024;

    CuttingProxy proxy(quint16(QUrl(m_nginx.base(Site::Http)).port()), packedHash.toUtf8(), cut);
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    const QString base = u"http://127.0.0.1:%1/"_s.arg(proxy.serverPort()) + name;
    QProcessEnvironment env = environment(base);
    env.insert(u"ZEPHYN_CHUNKS"_s, u"0"_s); // a packed file is what is cut
    env.insert(u"ZEPHYN_RETRIES"_s, nextRun ? u"0"_s : u"1"_s);
    env.insert(u"ZEPHYN_RETRY_PAUSE_MS"_s, u"10"_s);
    if (nextRun) {
        LauncherProcess first(env);
        first.start({ u"--patch"_s });
        QVERIFY2(first.waitForOutput("Download failed: " + base.toUtf8() + "/launcher/files/",
                                     kRunTimeoutMs),
                 qPrintable(first.output()));
        // Killed once the bytes that arrived are kept.
        const auto keptSize = [&] {
            QDirIterator it(packageDir() + u"/.zephyn-staging/kept"_s, { packedHash }, QDir::Files,
                            QDirIterator::Subdirectories);
            return it.hasNext() ? QFileInfo(it.next()).size() : qint64(-1);
        };
        QTRY_VERIFY_WITH_TIMEOUT(keptSize() >= cut - kInFlight, 30000);
        first.kill();
        QVERIFY2(!hasQtComplaint(first.output()), qPrintable(first.output()));
        QCOMPARE(clientStarts(), 0);
    }
    LauncherProcess launcher(env);
    launcher.start({ u"--patch"_s });
    QVERIFY2(launcher.waitForExit(kRunTimeoutMs) && launcher.exitedNormally(),
             qPrintable(launcher.output()));
    QVERIFY2(!hasQtComplaint(launcher.output()), qPrintable(launcher.output()));
    QVERIFY(proxy.hasCut());
    verifyInstalled(name);
    QCOMPARE(clientStarts(), 1);

    // The file was asked for again from the byte the cut stopped at, and only the rest came.
    QList<NginxServer::Request> fetches;
    const QList<NginxServer::Request> requests = m_nginx.requests(Site::Http, '/' + name.toUtf8());
    for (const NginxServer::Request& request : requests) {
        if (request.path.contains(packedHash.toUtf8()))
            fetches.append(request);
    }
    QCOMPARE(fetches.size(), 2);
    QCOMPARE(fetches.at(0).range, QByteArray());
    const QByteArray range = fetches.at(1).range;
    QVERIFY2(range.startsWith("bytes=") && range.endsWith('-'), range.constData());
    const qint64 from = range.mid(6, range.size() - 7).toLongLong();
    QVERIFY2(from >= cut - kInFlight && from <= cut,
             qPrintable(u"from %1, cut at %2 of %3"_s.arg(from).arg(cut).arg(packedSize)));
    QCOMPARE(fetches.at(1).status, 206);
    QCOMPARE(fetches.at(1).bodyBytes, packedSize - from);
}

// The tree the format page makes with a shell, xz and sha256sum installs with the real launcher.
void tst_E2eNginx::handMadeTreeFromTheFormatPage()
{
    const QString name = u"hand-made"_s;
    makeGame(name);
    const QByteArray script = codeAfter(QStringLiteral(FORMAT_FILE), "<!-- hand-made tree -->");
    QVERIFY(!script.isEmpty());
    const QString work = m_dir.filePath(u"hand-made-work"_s);
    QVERIFY(QDir().mkpath(work));
    QVERIFY(QFile::link(gameOf(name), work + u"/game"_s));
    QVERIFY(runShell(script, work));
    QVERIFY(QDir().rename(work + u"/tree"_s, treeOf(name)));

    QString output;
    QVERIFY(runToExit(environment(cdn(Site::Http, name)), { u"--patch"_s }, &output));
    QDirIterator it(gameOf(name), QDir::Files, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
        const QString file = it.next();
        const QString relative = QDir(gameOf(name)).relativeFilePath(file);
        QVERIFY2(readFile(packageDir() + u'/' + relative) == readFile(file), qPrintable(relative));
        ++files;
    }
    QCOMPARE(files, 4);
    QCOMPARE(readFile(packageDir() + u"/package.json.version"_s), "1.0.0");
    QCOMPARE(clientStarts(), 1);
    QCOMPARE(clientEnvironment(1).value(u"ZEPHYN_CLIENT_REVISION"_s).toString(), u"1.0.0"_s);
    // Without a chunk index the packed files are what came.
    QVERIFY2(output.contains(u"launcher CDN: "_s), qPrintable(output));
}

// The README's mirror recipe, run as it stands against an empty local folder.
void tst_E2eNginx::mirrorRecipeFillsAnEmptyMirror()
{
    if (QStandardPaths::findExecutable(u"rsync"_s).isEmpty())
        QSKIP("rsync is not installed (scripts/setup --test installs it)");
    const QString name = u"mirrored"_s;
    makeGame(name);
    publish(name, u"1.0.0"_s);
    QByteArray recipe = codeAfter(QStringLiteral(README_FILE), "<!-- mirror recipe -->");
    QList<QByteArray> lines = recipe.split('\n');
    QVERIFY2(lines.size() == 6 && lines.first().startsWith("src="), recipe.constData());
    // The mirror's folder does not exist yet, nor does its parent.
    const QString mirror = treeOf(u"mirror/of/"_s + name);
    lines.first() = "src='" + treeOf(name).toUtf8() + "/' dst='" + mirror.toUtf8() + "/'";

    // Everything but the last line: files, chunks and chunk indexes, and no document yet.
    QVERIFY(runShell(lines.mid(0, 4).join('\n'), m_dir.path()));
    const auto below = [](const QString& root, const QString& filter) {
        QStringList found;
        QDirIterator it(root, { filter }, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(QDir(root).relativeFilePath(it.next()));
        found.sort();
        return found;
    };
    QVERIFY(!below(mirror + u"/launcher/files"_s, u"*.lzma"_s).isEmpty());
    QCOMPARE(below(mirror + u"/launcher/files"_s, u"*"_s),
             below(treeOf(name) + u"/launcher/files"_s, u"*"_s));
    QCOMPARE(below(mirror + u"/launcher/chunks"_s, u"*"_s),
             below(treeOf(name) + u"/launcher/chunks"_s, u"*"_s));
    QCOMPARE(below(mirror, u"*.chunks"_s), below(treeOf(name), u"*.chunks"_s));
    QCOMPARE(below(mirror, u"*.json"_s), QStringList());
    QCOMPARE(below(mirror, u"*.txt"_s), QStringList());

    QVERIFY(runShell(lines.join('\n'), m_dir.path()));
    QCOMPARE(below(mirror, u"*"_s), below(treeOf(name), u"*"_s));
    QVERIFY(runToExit(environment(cdn(Site::Http, u"mirror/of/"_s + name)), { u"--patch"_s }));
    verifyInstalled(name);
}

void tst_E2eNginx::behindACache_data()
{
    QTest::addColumn<Site>("cache");
    QTest::addColumn<bool>("inFlight"); // the update meets old documents in the cache
    QTest::newRow("slices, publication in flight") << Site::CacheSlice << true;
    QTest::newRow("whole files") << Site::CacheWhole << false;
}

// A slow origin behind a cache: installs and updates come right, and with slices the origin
// sends about what launchers fetch.
void tst_E2eNginx::behindACache()
{
    QFETCH(Site, cache);
    QFETCH(bool, inFlight);
    const QString name = cache == Site::CacheSlice ? u"cached-slices"_s : u"cached-whole"_s;
    const QByteArray prefix = '/' + name.toUtf8();
    const QByteArray versionText = prefix + "/launcher/packages/vanor/linux-x86_64/version.txt";
    makeGame(name);
    // Some slices of noise, so that what a cache keeps of a file shows.
    QByteArray noise(2 * 1024 * 1024 + 4321, Qt::Uninitialized);
    QRandomGenerator generator(11);
    generator.fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    QVERIFY(writeFile(gameOf(name) + u"/data/large.pak"_s, noise));
    const QStringList fast { u"--chunk-level"_s, u"1"_s };
    publish(name, u"1.0.0"_s, fast);
    const QProcessEnvironment env = environment(cdn(cache, name));

    QVERIFY(runToExit(env, { u"--patch"_s }));
    verifyInstalled(name);

    // A small change in the large file, published at the origin.
    generator.fillRange(reinterpret_cast<quint32*>(noise.data() + 1024 * 1024 + 512 * 1024), 4096);
    QVERIFY(writeFile(gameOf(name) + u"/data/large.pak"_s, noise));
    publish(name, u"1.1.0"_s, fast);
    if (!inFlight)
        QVERIFY(m_nginx.expireCachedDocuments(prefix) > 0);
    const qsizetype versionReads = m_nginx.requests(Site::SlowOrigin, versionText).size();

    LauncherProcess launcher(env);
    launcher.start({ u"--patch"_s });
    if (inFlight) {
        // The cache serves the documents of 1.0.0 beside the version text of 1.1.0 (version
        // texts always come from the origin): the launcher reads again rather than idling or
        // acting on the mix.
        const auto readAgain = [&] {
            return m_nginx.requests(Site::SlowOrigin, versionText).size() >= versionReads + 2;
        };
        QTRY_VERIFY_WITH_TIMEOUT(readAgain(), 15000);
        // The cache's documents run out; the next read is of 1.1.0 throughout.
        QVERIFY(m_nginx.expireCachedDocuments(prefix) > 0);
    }
    QVERIFY2(launcher.waitForExit(kRunTimeoutMs) && launcher.exitedNormally(),
             qPrintable(launcher.output()));
    verifyInstalled(name);
    QCOMPARE(clientEnvironment(clientStarts()).value(u"ZEPHYN_CLIENT_REVISION"_s).toString(),
             u"1.1.0"_s);

    const qint64 fetched = bodyBytes(m_nginx.requests(cache, prefix));
    const qint64 fromOrigin = bodyBytes(m_nginx.requests(Site::SlowOrigin, prefix));
    qInfo("Through the cache: the launcher fetched %lld bytes, the origin sent %lld.", fetched,
          fromOrigin);
    if (cache == Site::CacheSlice)
        QVERIFY2(fromOrigin * 10 <= fetched * 11,
                 qPrintable(u"origin %1, fetched %2"_s.arg(fromOrigin).arg(fetched)));
}

QTEST_GUILESS_MAIN(tst_E2eNginx)
#include "tst_e2e_nginx.moc"
