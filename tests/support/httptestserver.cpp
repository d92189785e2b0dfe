#include "httptestserver.h"

#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

QByteArray HttpTestRequest::path() const
{
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

HttpTestReply HttpTestReply::ok(const QByteArray& body)
{
    HttpTestReply reply;
    reply.body = body;
    return reply;
}

HttpTestReply HttpTestReply::withStatus(int code, const QByteArray& body)
{
    HttpTestReply reply;
    reply.status = code;
    reply.body = body;
    return reply;
}

HttpTestReply HttpTestReply::redirect(const QUrl& to, int code)
{
    HttpTestReply reply;
    reply.status = code;
    reply.headers.append({ "Location", to.toEncoded() });
    return reply;
}

HttpTestReply HttpTestReply::stall(const QByteArray& body, qint64 bytes)
{
    HttpTestReply reply = ok(body);
    reply.cutAfter = bytes;
    reply.hold = true;
    return reply;
}

HttpTestReply HttpTestReply::ranged(const HttpTestRequest& request, const QByteArray& body,
                                    const QByteArray& etag, qint64 cutAt)
{
    HttpTestReply reply = ok(body);
    if (!etag.isEmpty())
        reply.headers.append({ "ETag", etag });
    qint64 from = 0;
    const QByteArray range = request.headers.value("range");
    const QByteArray ifRange = request.headers.value("if-range");
    const qsizetype dash = range.indexOf('-');
    if (range.startsWith("bytes=") && dash > 6 && (ifRange.isEmpty() || ifRange == etag)) {
        bool ok = false;
        bool endOk = true;
        const qint64 start = range.mid(6, dash - 6).toLongLong(&ok);
        const bool closed = dash + 1 < range.size();
        const qint64 end = closed ? range.mid(dash + 1).toLongLong(&endOk) : body.size() - 1;
        // "bytes=0-" is all of it, as a 200.
        if (ok && endOk && (start > 0 || closed) && start <= end && start < body.size()) {
            const qint64 last = std::min<qint64>(end, body.size() - 1);
            from = start;
            reply.status = 206;
            reply.body = body.mid(start, last - start + 1);
            reply.headers.append({ "Content-Range",
                                   "bytes " + QByteArray::number(start) + '-'
                                       + QByteArray::number(last) + '/'
                                       + QByteArray::number(body.size()) });
        }
    }
    if (cutAt >= from && cutAt < body.size())
        reply.cutAfter = cutAt - from;
    return reply;
}

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 408:
        return "Request Timeout";
    case 429:
        return "Too Many Requests";
    case 502:
        return "Bad Gateway";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

HttpTestServer::HttpTestServer(Handler handler, QObject* parent)
    : QTcpServer(parent)
    , m_handler(std::move(handler))
{
    listen(QHostAddress::LocalHost, 0);
}

HttpTestServer::~HttpTestServer() = default;

void HttpTestServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

void HttpTestServer::serveFiles(const QHash<QByteArray, QByteArray>& files)
{
    m_handler = [files](const HttpTestRequest& request) {
        const auto it = files.constFind(request.path());
        return it == files.constEnd() ? HttpTestReply::withStatus(404, "not found")
                                      : HttpTestReply::ok(it.value());
    };
}

void HttpTestServer::useTls(const QSslCertificate& certificate, const QSslKey& key)
{
    m_certificate = certificate;
    m_key = key;
}

QUrl HttpTestServer::url(const QString& path) const
{
    QUrl url;
    url.setScheme(m_certificate.isNull() ? QStringLiteral("http") : QStringLiteral("https"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(serverPort());
    return url.resolved(QUrl(path));
}

int HttpTestServer::requestCount(const QByteArray& path) const
{
    if (path.isEmpty())
        return int(m_requests.size());
    int count = 0;
    for (const HttpTestRequest& request : m_requests)
        count += request.path() == path ? 1 : 0;
    return count;
}

void HttpTestServer::incomingConnection(qintptr descriptor)
{
    QTcpSocket* socket = nullptr;
    if (m_certificate.isNull()) {
        socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
    } else {
        auto* tls = new QSslSocket(this);
        tls->setSocketDescriptor(descriptor);
        tls->setLocalCertificate(m_certificate);
        tls->setPrivateKey(m_key);
        tls->startServerEncryption();
        socket = tls;
    }
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequests(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        m_buffers.remove(socket);
        socket->deleteLater();
        Q_EMIT connectionClosed();
    });
}

void HttpTestServer::readRequests(QTcpSocket* socket)
{
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    for (;;) {
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        buffer.remove(0, end + 4);
        HttpTestRequest request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
        }
        answer(socket, request);
    }
}

void HttpTestServer::answer(QTcpSocket* socket, const HttpTestRequest& request)
{
    m_requests.append(request);
    Q_EMIT requestArrived(request.path());
    const HttpTestReply reply
        = m_handler ? m_handler(request) : HttpTestReply::withStatus(404, "no handler");
    if (reply.delayMs <= 0) {
        send(socket, request, reply);
        return;
    }
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(reply.delayMs, this, [this, guard, request, reply] {
        if (guard)
            send(guard, request, reply);
    });
}

void HttpTestServer::send(QTcpSocket* socket, const HttpTestRequest& request,
                          const HttpTestReply& reply)
{
    const qint64 announced = reply.contentLength >= 0 ? reply.contentLength : reply.body.size();
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' '
        + (reply.reason.isEmpty() ? reasonPhrase(reply.status) : reply.reason) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
        hasLength = hasLength || name.compare("content-length", Qt::CaseInsensitive) == 0;
    }
    // An endless body announces no length unless one is set: only the client can end it.
    const bool announcesLength = !hasLength && !(reply.endless && reply.contentLength < 0);
    if (announcesLength)
        head += "Content-Length: " + QByteArray::number(announced) + "\r\n";
    else if (reply.endless)
        head += "Connection: close\r\n";
    head += "\r\n";
    socket->write(head);

    const bool cut = reply.cutAfter >= 0 && reply.cutAfter < reply.body.size();
    const bool headOnly = request.method == "HEAD";
    if (!headOnly)
        socket->write(cut ? reply.body.left(reply.cutAfter) : reply.body);
    if (reply.endless && !headOnly) {
        // Keeps about a mebibyte queued until the client closes the connection.
        const auto topUp = [socket] {
            while (socket->state() == QAbstractSocket::ConnectedState
                   && socket->bytesToWrite() < 1024 * 1024)
                socket->write(QByteArray(64 * 1024, 'z'));
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, topUp);
        topUp();
        return;
    }
    if (cut && reply.hold) {
        socket->flush();
        return;
    }
    if (cut || (!headOnly && announced > reply.body.size())) {
        socket->flush();
        if (reply.reset)
            socket->abort();
        else
            socket->disconnectFromHost();
    }
}

bool TestCertificate::create(const QString& dir, QString* error)
{
    certificateFile = dir + QStringLiteral("/cert.pem");
    keyFile = dir + QStringLiteral("/key.pem");
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                    QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                    QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                    QStringLiteral("-addext"),
                    QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost"),
                    QStringLiteral("-keyout"), keyFile, QStringLiteral("-out"), certificateFile });
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(openssl.readAll());
        return false;
    }
    QFile certFile(certificateFile);
    QFile privateKey(keyFile);
    if (!certFile.open(QIODevice::ReadOnly) || !privateKey.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read the certificate files");
        return false;
    }
    certificate = QSslCertificate(&certFile, QSsl::Pem);
    key = QSslKey(&privateKey, QSsl::Rsa, QSsl::Pem);
    return !certificate.isNull() && !key.isNull();
}

void TestCertificate::trustForThisProcess() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(configuration);
}
