#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>

struct TestCertificate;

// nginx serving one folder on 127.0.0.1, started as a child process with a configuration of
// its own, on free ports: plain HTTP, HTTPS with a test certificate, HTTPS that sends every
// packed file and chunk (a path holding "/launcher/files/" or "/launcher/chunks/") on to the
// plain HTTP site, and plain HTTP sites that redirect every packed file with 301, 302, 307 or
// 308 to the same file below "/real/" on the same site, the way storage-backed CDNs do; and a
// slow origin (4 MiB/s per connection) behind two caching proxies, one that caches whole files
// and one that caches 1 MiB slices, the way an operator puts a cache in front of a CDN origin.
// The caches keep every answer but version texts, which they always ask the origin for. Each
// site logs its requests to a file of its own.
class NginxServer
{
public:
    enum class Site
    {
        Http,
        Https,
        HttpsToHttp,
        Redirect301,
        Redirect302,
        Redirect307,
        Redirect308,
        SlowOrigin,
        CacheWhole,
        CacheSlice,
    };
    static constexpr int kSites = 10;

    struct Request
    {
        QByteArray path; // as sent
        int status = 0;
        qint64 bodyBytes = 0; // body bytes nginx sent (to the socket: not all may have arrived)
        QByteArray range; // the Range header, empty without one
    };

    NginxServer() = default;
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // The nginx program, or an empty text when it is not installed.
    static QString executable();

    // Serves `root`, keeping configuration, logs and temporary files in `runDir`. False, with
    // the reason in `error`, when nginx does not answer on every port within 10 seconds.
    bool start(const QString& root, const QString& runDir, const TestCertificate& certificate,
               QString* error);
    void stop();

    QString base(Site site) const; // scheme://127.0.0.1:port
    // The requests a site has answered so far whose path begins with `prefix`, in order.
    QList<Request> requests(Site site, const QByteArray& prefix = {}) const;
    // Drops what the caches keep of the JSON documents whose path begins with `prefix`, as when
    // their time in the cache is up; they come from the origin at the next request. Returns how
    // many entries went.
    int expireCachedDocuments(const QByteArray& prefix);

private:
    QString logFile(Site site) const;

    QProcess m_process;
    QString m_runDir;
    quint16 m_ports[kSites] = {};
};
