/*
 * Runs a real nginx as a child process, with one local server per site: plain, TLS, redirecting,
 * rate-limited and caching. start() picks the ports, writes a configuration into the run folder
 * and waits until each port accepts connections. The sites share one document root, and the two
 * caches fetch from the slow origin. Tests address a site through base() and afterwards read its
 * access log through requests(), which relies on the log format that start() writes.
 */
#include "nginxserver.h"

#include "httptestserver.h"
#include "installfixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <iterator>
#include <unistd.h>
#include <utility>

namespace {

// Indexed by the value of Site, so the order must follow the enumerators. The assertion below
// checks the count only, not the order.
const char* const kLogNames[]
    = { "http.log",         "https.log",        "https-to-http.log", "redirect-301.log",
        "redirect-302.log", "redirect-307.log", "redirect-308.log",  "slow-origin.log",
        "cache-whole.log",  "cache-slice.log" };
const char* const kCacheFolders[] = { "cache-whole", "cache-slice" };
static_assert(std::size(kLogNames) == NginxServer::kSites);

// Listening without a port number lets the system choose an unused one. The probe closes on
// return, which leaves the port for nginx to bind; 0 means that listening failed.
quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

bool answers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

} // namespace

NginxServer::~NginxServer()
{
    stop();
}

QString NginxServer::executable()
{
    QString found = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (found.isEmpty()) // the PATH of ordinary users often lacks the sbin folders
        found
            = QStandardPaths::findExecutable(QStringLiteral("nginx"),
                                             { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                               QStringLiteral("/usr/local/sbin") });
    return found;
}

bool NginxServer::start(const QString& root, const QString& runDir,
                        const TestCertificate& certificate, QString* error)
{
    m_runDir = runDir;
    // Ports come first because site() and base() write them into the configuration below.
    for (quint16& port : m_ports)
        port = freePort();

    const QByteArray run = runDir.toUtf8();
    const QByteArray tls = "ssl_certificate " + certificate.certificateFile.toUtf8()
        + "; ssl_certificate_key " + certificate.keyFile.toUtf8() + ";";
    const auto site
        = [&](Site which, const QByteArray& listen, const QByteArray& extra) -> QByteArray {
        const int i = int(which);
        return "    server {\n        listen 127.0.0.1:" + QByteArray::number(m_ports[i]) + listen
            + ";\n        root " + root.toUtf8() + ";\n        access_log " + run + '/'
            + kLogNames[i] + " e2e;\n" + extra + "    }\n";
    };
    // Without daemon and master process, the child that QProcess started is the server itself, so
    // stopping it stops all of nginx.
    QByteArray config = "worker_processes 1;\ndaemon off;\nmaster_process off;\n"
                        "pid "
        + run + "/nginx.pid;\nerror_log " + run + "/error.log;\n";
    if (::geteuid() == 0) // root's nginx would otherwise serve as "nobody"
        config += "user root;\n";
    // requests() splits these four fields at blanks and reads them by position, so a change here
    // needs the same change there.
    config += "events { worker_connections 64; }\nhttp {\n"
              "    log_format e2e '$status $body_bytes_sent $http_range $request_uri';\n"
              "    default_type application/octet-stream;\n";
    // Keeps the temporary folders inside the run folder, since nginx's built-in locations may not
    // be writable for an ordinary user.
    for (const char* temp : { "client_body", "proxy", "fastcgi", "uwsgi", "scgi" })
        config += "    " + QByteArray(temp) + "_temp_path " + run + "/temp-" + temp + ";\n";
    config += site(Site::Http, "", "");
    config += site(Site::Https, " ssl", "        " + tls + "\n");
    // Only files and chunks are sent on to the plain site; the documents are still answered over
    // TLS.
    config += site(Site::HttpsToHttp, " ssl",
                   "        " + tls + "\n        location ~ /launcher/(files|chunks)/ { return 301 "
                       + base(Site::Http).toUtf8() + "$request_uri; }\n");
    for (const auto& [which, code] :
         { std::pair { Site::Redirect301, "301" }, std::pair { Site::Redirect302, "302" },
           std::pair { Site::Redirect307, "307" }, std::pair { Site::Redirect308, "308" } }) {
        // The first matching regular expression wins, so "/real/" must stand first:
        // "/real/launcher/files/a" matches both patterns and would otherwise redirect again
        // without end. A request for "/launcher/files/a" is sent to "/real/launcher/files/a",
        // which the alias maps back to "launcher/files/a" below the root.
        config += site(which, "",
                       "        location ~ ^/real/(.*)$ { alias " + root.toUtf8()
                           + "/$1; }\n        location ~ ^(.*/launcher/files/.*)$ { return " + code
                           + " /real$1; }\n");
    }
    config += site(Site::SlowOrigin, "", "        limit_rate 4m;\n");
    // Both caches: every answer kept for an hour, except version texts, which always come from
    // the origin; so a publication at the origin meets old documents in the cache.
    const QByteArray origin = base(Site::SlowOrigin).toUtf8();
    // The folder name doubles as the name of the key zone, which the proxy_cache lines below must
    // repeat.
    for (const char* folder : kCacheFolders)
        config += "    proxy_cache_path " + run + '/' + folder + " levels=1:2 keys_zone=" + folder
            + ":1m max_size=1g inactive=1h use_temp_path=off;\n";
    const QByteArray versionTexts = "        location ~ \\.txt$ { proxy_pass " + origin + "; }\n";
    config += site(Site::CacheWhole, "",
                   versionTexts + "        location / { proxy_pass " + origin
                       + "; proxy_cache cache-whole; proxy_cache_key $uri; "
                         "proxy_cache_valid 200 206 1h; }\n");
    // Fetches and stores pieces of 1 MiB, each under its own key, because the piece's range is
    // part of the key. A request starting at byte 1500000 is served from the piece
    // "bytes=1048576-2097151". The origin answers such pieces with 206, so that status has to be
    // cacheable.
    config += site(Site::CacheSlice, "",
                   versionTexts + "        location / { slice 1m; proxy_pass " + origin
                       + "; proxy_cache cache-slice; proxy_cache_key $uri$slice_range; "
                         "proxy_set_header Range $slice_range; proxy_http_version 1.1; "
                         "proxy_cache_valid 200 206 1h; }\n");
    config += "}\n";

    const QString configFile = runDir + QStringLiteral("/nginx.conf");
    if (!writeFile(configFile, config)) {
        *error = QStringLiteral("cannot write ") + configFile;
        return false;
    }

    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(executable(),
                    { QStringLiteral("-e"), runDir + QStringLiteral("/error.log"),
                      QStringLiteral("-p"), runDir, QStringLiteral("-c"), configFile });
    // One limit of ten seconds for all ports together, not for each.
    const QDeadlineTimer deadline(10000);
    for (quint16 port : m_ports) {
        while (!answers(port)) {
            if (m_process.state() == QProcess::NotRunning || deadline.hasExpired()) {
                *error = QStringLiteral("nginx did not start: ")
                    + QString::fromLocal8Bit(m_process.readAll()
                                             + readFile(runDir + QStringLiteral("/error.log")));
                stop();
                return false;
            }
            QThread::msleep(50);
        }
    }
    return true;
}

void NginxServer::stop()
{
    // Makes a repeated call harmless, as when the destructor runs after a failed start() has
    // already stopped the process.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString NginxServer::base(Site site) const
{
    const bool tls = site == Site::Https || site == Site::HttpsToHttp;
    const QString scheme = tls ? QStringLiteral("https") : QStringLiteral("http");
    return scheme + QStringLiteral("://127.0.0.1:") + QString::number(m_ports[int(site)]);
}

QString NginxServer::logFile(Site site) const
{
    return m_runDir + u'/' + QLatin1StringView(kLogNames[int(site)]);
}

// Yields the requests in log order. The line "206 1000 bytes=0-999 /a" becomes path "/a", status
// 206, 1000 body bytes and that range. An unreadable log and the empty piece after the last
// newline give a single field, so the size check drops them.
QList<NginxServer::Request> NginxServer::requests(Site site, const QByteArray& prefix) const
{
    QList<Request> result;
    const QList<QByteArray> lines = readFile(logFile(site)).split('\n');
    for (const QByteArray& line : lines) {
        // A missing header is logged as "-"; the path comes last and holds no blank.
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 4 || !fields.at(3).startsWith(prefix))
            continue;
        const QByteArray range = fields.at(2) == "-" ? QByteArray() : fields.at(2);
        result.append({ fields.at(3), fields.at(0).toInt(), fields.at(1).toLongLong(), range });
    }
    return result;
}

// Deletes the cached JSON documents whose key starts with `prefix` from both cache folders and
// returns how many files went. Files and chunks stay cached, so a test can have new documents meet
// old content.
int NginxServer::expireCachedDocuments(const QByteArray& prefix)
{
    int dropped = 0;
    for (const char* folder : kCacheFolders) {
        QDirIterator it(m_runDir + u'/' + QLatin1StringView(folder), QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            // A cache file holds its key on a line of its own: "KEY: <key>".
            const QString path = it.next();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray head = file.read(4096);
            const qsizetype at = head.indexOf("\nKEY: ");
            // The marker "\nKEY: " is six bytes long. Found at 300 with the next newline at 330,
            // it gives the 24 bytes from 306 on. Without a marker the key stays empty and the file
            // is kept.
            const QByteArray key
                = at < 0 ? QByteArray() : head.mid(at + 6, head.indexOf('\n', at + 1) - at - 6);
            // Looks for ".json" anywhere in the key, not at its end, because the slice cache
            // appends the range: "/a.json" is stored there as "/a.jsonbytes=0-1048575". Each
            // stored slice therefore counts separately.
            if (key.startsWith(prefix) && key.contains(".json") && QFile::remove(path))
                ++dropped;
        }
    }
    return dropped;
}
