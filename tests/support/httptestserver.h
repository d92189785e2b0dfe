#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QUrl>
#include <functional>
#include <utility>

class QTcpSocket;

struct HttpTestRequest
{
    QByteArray method;
    QByteArray target; // as sent: path plus query
    QHash<QByteArray, QByteArray> headers; // names in lower case

    QByteArray path() const; // target without its query, still percent-encoded
};

// What the server puts on the wire for one request.
struct HttpTestReply
{
    int status = 200;
    QByteArray reason; // empty: the usual phrase for the status
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    qint64 contentLength = -1; // announced length; -1: the body's size
    qint64 cutAfter = -1; // close the connection after this many body bytes
    bool reset = false; // with cutAfter: abort the connection (RST) instead of closing it
    bool hold = false; // with cutAfter: keep the connection open and send nothing more
    int delayMs = 0; // wait before answering
    // After the body, filler bytes without end until the client goes away; no Content-Length
    // is announced unless contentLength is set, so only the client can end the body.
    bool endless = false;

    static HttpTestReply ok(const QByteArray& body);
    static HttpTestReply withStatus(int code, const QByteArray& body = {});
    static HttpTestReply redirect(const QUrl& to, int code = 302);
    // The first `bytes` of `body` (announced whole), then silence on an open connection.
    static HttpTestReply stall(const QByteArray& body, qint64 bytes);
    // `body` as a server with range support sends it to `request`: 206 with the part a
    // "Range: bytes=N-" or "bytes=N-M" names, when its If-Range (if any) is `etag`; otherwise
    // 200 with all of it. `etag` goes out as the ETag, unless empty. `cutAt` (when >= 0) ends the
    // connection once the file's byte `cutAt` would be next, whichever part is sent.
    static HttpTestReply ranged(const HttpTestRequest& request, const QByteArray& body,
                                const QByteArray& etag, qint64 cutAt = -1);
};

// An HTTP/1.1 server on 127.0.0.1 whose handler decides every reply, byte for byte.
// Optionally speaks TLS with a certificate made for the test (see TestCertificate).
class HttpTestServer : public QTcpServer
{
    Q_OBJECT

public:
    using Handler = std::function<HttpTestReply(const HttpTestRequest&)>;

    explicit HttpTestServer(Handler handler = {}, QObject* parent = nullptr);
    ~HttpTestServer() override;

    void setHandler(Handler handler);
    // Serves the given paths with 200 and answers 404 to everything else.
    void serveFiles(const QHash<QByteArray, QByteArray>& files);
    void useTls(const QSslCertificate& certificate, const QSslKey& key);

    QUrl url(const QString& path = {}) const; // http(s)://127.0.0.1:port + path
    QList<HttpTestRequest> requests() const { return m_requests; }
    int requestCount(const QByteArray& path = {}) const;
    void clearRequests() { m_requests.clear(); }

Q_SIGNALS:
    // A request has arrived; its reply is sent right after.
    void requestArrived(const QByteArray& path);
    // A client connection has ended, whichever side closed it.
    void connectionClosed();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void readRequests(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const HttpTestRequest& request);
    void send(QTcpSocket* socket, const HttpTestRequest& request, const HttpTestReply& reply);

    Handler m_handler;
    QList<HttpTestRequest> m_requests;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QSslCertificate m_certificate;
    QSslKey m_key;
};

// A self-signed certificate for 127.0.0.1, made with the openssl tool for one test run and
// trusted by this process's default TLS configuration.
struct TestCertificate
{
    QSslCertificate certificate;
    QSslKey key;
    QString certificateFile;
    QString keyFile;

    // Writes the files into `dir`; returns false (with the reason in `error`) when it cannot.
    bool create(const QString& dir, QString* error);
    void trustForThisProcess() const;
};
