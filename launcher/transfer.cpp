#include "transfer.h"

#include "weblocation.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <algorithm>

namespace {

constexpr int kLongestPauseMs = 60000; // a Retry-After beyond this is not waited for
constexpr int kMaxShift = 16; // the doubling of pauses stops here

int environmentNumber(const char* name, int fallback, int lowest)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value >= lowest ? value : fallback;
}

int statusOf(const QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isRedirect(const QNetworkReply* reply)
{
    const int status = statusOf(reply);
    return status >= 300 && status < 400
        && reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid();
}

// Failures that may be gone on the next attempt: the server or the way to it had a moment.
bool mayPass(const QNetworkReply* reply)
{
    const int status = statusOf(reply);
    if (status >= 500 || status == 408 || status == 429)
        return true;
    if (status >= 400)
        return false;
    switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return true;
    default:
        return false;
    }
}

// Retry-After in milliseconds (seconds, or an HTTP date); -1 when there is none.
int retryAfterMs(const QNetworkReply* reply)
{
    const QByteArray value = reply->rawHeader("Retry-After").trimmed();
    if (value.isEmpty())
        return -1;
    bool ok = false;
    const qint64 seconds = value.toLongLong(&ok);
    if (ok)
        return seconds < 0 ? -1 : int(std::min<qint64>(seconds * 1000, kLongestPauseMs));
    const QDateTime when = QDateTime::fromString(QString::fromLatin1(value), Qt::RFC2822Date);
    if (!when.isValid())
        return -1;
    return int(
        std::clamp<qint64>(QDateTime::currentDateTimeUtc().msecsTo(when), 0, kLongestPauseMs));
}

// What names this version of the file for If-Range: a strong ETag, else Last-Modified.
QByteArray validatorOf(const QNetworkReply* reply)
{
    const QByteArray etag = reply->rawHeader("ETag").trimmed();
    if (!etag.isEmpty() && !etag.startsWith("W/"))
        return etag;
    return reply->rawHeader("Last-Modified").trimmed();
}

// The first byte of a 206 answer's Content-Range ("bytes 100-199/200"); -1 when unreadable.
qint64 rangeStart(const QNetworkReply* reply)
{
    const QByteArray range = reply->rawHeader("Content-Range").trimmed();
    if (!range.startsWith("bytes "))
        return -1;
    const qsizetype dash = range.indexOf('-');
    bool ok = false;
    const qint64 start = range.mid(6, dash - 6).trimmed().toLongLong(&ok);
    return ok ? start : -1;
}

} // namespace

TransferPolicy TransferPolicy::fromEnvironment()
{
    TransferPolicy policy;
    policy.stallSeconds = environmentNumber("ZEPHYN_STALL_SECONDS", policy.stallSeconds, 1);
    policy.retries = environmentNumber("ZEPHYN_RETRIES", policy.retries, 0);
    policy.backoffMs = environmentNumber("ZEPHYN_RETRY_PAUSE_MS", policy.backoffMs, 0);
    return policy;
}

Transfer::Transfer(QNetworkAccessManager* nam, const QNetworkRequest& request,
                   const TransferPolicy& policy, QObject* parent)
    : QObject(parent)
    , m_nam(nam)
    , m_request(request)
    , m_policy(policy)
    , m_current(request.url())
{
    m_silence.setSingleShot(true);
    m_silence.setInterval(std::max(policy.stallSeconds, 1) * 1000);
    connect(&m_silence, &QTimer::timeout, this, &Transfer::stalled);
    m_pause.setSingleShot(true);
    connect(&m_pause, &QTimer::timeout, this, &Transfer::issue);
}

Transfer::~Transfer()
{
    dropReply();
}

void Transfer::setResumable(qint64 offset, const QByteArray& validator)
{
    m_resumable = true;
    m_position = std::max<qint64>(offset, 0);
    m_validator = validator;
    if (m_validator.isEmpty())
        m_position = 0;
}

void Transfer::setRange(qint64 from, qint64 to)
{
    m_resumable = false;
    m_position = std::max<qint64>(from, 0);
    m_rangeEnd = std::max(to, m_position);
}

void Transfer::setReadBufferSize(qint64 size)
{
    m_readBufferSize = size;
}

void Transfer::start()
{
    issue();
}

void Transfer::abort()
{
    if (m_finished)
        return;
    dropReply();
    end(TransportFailure { QStringLiteral("Download stopped"),
                           transferFailure(m_request.url(), {}).location,
                           {},
                           true });
}

qint64 Transfer::bytesAvailable() const
{
    return m_carry.size()
        + (m_accepted && m_reply && m_reply->isOpen() ? m_reply->bytesAvailable() : 0);
}

QByteArray Transfer::read(qint64 maxSize)
{
    if (!m_carry.isEmpty()) {
        const QByteArray bytes = m_carry.left(maxSize);
        m_carry.remove(0, bytes.size());
        m_position += bytes.size();
        return bytes;
    }
    if (!m_accepted || !m_reply || !m_reply->isOpen())
        return {};
    const QByteArray bytes = m_reply->read(maxSize);
    m_position += bytes.size();
    m_replyRead += bytes.size();
    // The reader made room: the network may go on, and its silence counts from now.
    if (m_silence.isActive())
        m_silence.start();
    return bytes;
}

QByteArray Transfer::readAll()
{
    // A failed reply's page is there to read too; an aborted one has nothing.
    QByteArray bytes = std::exchange(m_carry, QByteArray());
    m_position += bytes.size();
    if (!m_reply || !m_reply->isOpen())
        return bytes;
    const QByteArray rest = m_reply->readAll();
    bytes += rest;
    if (m_accepted) {
        m_position += rest.size();
        m_replyRead += rest.size();
    }
    return bytes;
}

void Transfer::issue()
{
    QNetworkRequest request(m_request);
    request.setUrl(m_current);
    // Redirects are followed here: Qt's own following hands a second answer to a reply that is
    // already receiving the first when the reply's buffer is limited.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    m_replyStart = 0;
    m_replyRead = 0;
    m_replyLength = -1;
    // Offsets count the bytes as stored, so a resumable body must come as it is stored.
    if (m_resumable || m_rangeEnd >= 0)
        request.setRawHeader("Accept-Encoding", "identity");
    const qint64 from = m_position + m_carry.size();
    if (m_rangeEnd >= 0) {
        request.setRawHeader(
            "Range", "bytes=" + QByteArray::number(from) + '-' + QByteArray::number(m_rangeEnd));
        m_replyStart = from;
    } else if (m_resumable && from > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(from) + '-');
        request.setRawHeader("If-Range", m_validator);
        m_replyStart = from;
    }
    m_accepted = m_judged = false;
    QNetworkReply* reply = m_nam->get(request);
    reply->setParent(this);
    if (m_readBufferSize > 0)
        reply->setReadBufferSize(m_readBufferSize);
    m_reply = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, &Transfer::metaData);
    connect(reply, &QNetworkReply::readyRead, this, &Transfer::replyReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        m_silence.start();
        if (m_accepted)
            Q_EMIT downloadProgress(m_replyStart + received,
                                    total < 0 ? total : m_replyStart + total);
    });
    connect(reply, &QNetworkReply::finished, this, &Transfer::replyFinished);
    m_silence.start();
}

// Decides once per reply, from its status, whether its body is the file's.
void Transfer::metaData()
{
    if (m_judged || !m_reply)
        return;
    const int status = statusOf(m_reply);
    if (status == 0)
        return;
    m_judged = true;
    m_silence.start();
    if (status < 200 || status >= 300 || isRedirect(m_reply))
        return; // an error page or a redirect: read only at the end
    if (m_rangeEnd >= 0) {
        if (status != 206 || rangeStart(m_reply) != m_replyStart) {
            dropReply();
            fail(transferFailure(m_request.url(),
                                 QStringLiteral("The server does not send parts of files")),
                 false);
            return;
        }
    } else if (m_replyStart > 0) {
        const QByteArray validator = validatorOf(m_reply);
        const bool continues = status == 206 && rangeStart(m_reply) == m_replyStart
            && (validator.isEmpty() || validator == m_validator);
        if (!continues && status == 206) {
            // Some other part of some file: ask for all of it.
            dropReply();
            beginAgain();
            issue();
            return;
        }
        if (!continues) {
            beginAgain(); // the whole file came instead of its rest
            m_replyStart = 0;
        }
    } else if (status == 206) {
        // A part nobody asked for is not the file.
        dropReply();
        fail(transferFailure(m_request.url(), QStringLiteral("Unexpected partial content")), false);
        return;
    }
    if (m_replyStart == 0)
        m_validator = validatorOf(m_reply);
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    const QByteArray encoding = m_reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (length.isValid() && (encoding.isEmpty() || encoding == "identity"))
        m_replyLength = length.toLongLong();
    m_accepted = true;
}

void Transfer::replyReadyRead()
{
    m_silence.start();
    metaData();
    if (m_accepted)
        Q_EMIT readyRead();
}

void Transfer::replyFinished()
{
    m_silence.stop();
    QNetworkReply* reply = m_reply;
    if (!reply)
        return;
    metaData();
    if (reply != m_reply || m_finished)
        return;
    if (isRedirect(reply)) {
        followRedirect();
        return;
    }
    if (reply->error() == QNetworkReply::NoError) {
        // A connection closed early can pass for a whole body: the announced length decides.
        if (m_accepted && m_replyLength >= 0
            && m_replyRead + reply->bytesAvailable() < m_replyLength) {
            fail(transferFailure(m_request.url(), QStringLiteral("Connection closed")), true);
            return;
        }
        m_accepted = true;
        end(std::nullopt);
        return;
    }
    fail(transportFailure(reply, m_request.url()), mayPass(reply), retryAfterMs(reply));
}

void Transfer::stalled()
{
    if (m_finished || !m_reply)
        return;
    if (m_readBufferSize > 0 && m_reply->bytesAvailable() >= m_readBufferSize) {
        // A full buffer waits for the reader, not for the server. A body read only at its end
        // has no such limit: its silence is the server's.
        m_silence.start();
        return;
    }
    dropReply();
    fail(transferFailure(
             m_request.url(),
             QStringLiteral("No data from the server for %1 s").arg(m_policy.stallSeconds)),
         true);
}

void Transfer::fail(const TransportFailure& failure, bool retry, int pauseMs)
{
    if (!retry || m_attempt >= m_policy.retries) {
        end(failure);
        return;
    }
    ++m_attempt;
    int pause = m_policy.backoffMs << std::min(m_attempt - 1, kMaxShift);
    if (pauseMs >= 0)
        pause = std::max(pause, pauseMs);
    pause = std::min(pause, kLongestPauseMs);
    qInfo("Download retry %d of %d in %d ms: %s %s", m_attempt, m_policy.retries, pause,
          qUtf8Printable(failure.location), qUtf8Printable(failure.description));
    Q_EMIT retrying(m_attempt, m_policy.retries, failure.description);
    dropReply();
    // Without a validator the rest cannot be asked for safely: the file begins again.
    if (m_rangeEnd < 0 && m_position + m_carry.size() > 0
        && (!m_resumable || m_validator.isEmpty()))
        beginAgain();
    m_current = m_request.url();
    m_redirects = 0;
    m_pause.start(pause);
}

void Transfer::end(std::optional<TransportFailure> failure)
{
    m_silence.stop();
    m_pause.stop();
    m_finished = true;
    m_failure = std::move(failure);
    if (m_reply)
        m_reply->disconnect(this);
    Q_EMIT finished();
}

void Transfer::dropReply()
{
    if (!m_reply)
        return;
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    // What the reply received is the file's all the same.
    if (m_accepted && reply->isOpen())
        m_carry += reply->readAll();
    m_accepted = false;
    reply->disconnect(this);
    if (!reply->isFinished())
        reply->abort();
    reply->deleteLater();
}

bool Transfer::followRedirect()
{
    const QUrl target = m_reply->url().resolved(
        m_reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
    if (++m_redirects > m_request.maximumRedirectsAllowed()) {
        fail(transferFailure(m_request.url(), QStringLiteral("Too many redirects")), false);
        return false;
    }
    if (!isWebLocation(target)) {
        TransportFailure refused = refusedLocation(shownLocation(target));
        refused.location = transferFailure(m_request.url(), {}).location;
        fail(refused, false);
        return false;
    }
    if (m_current.scheme() == u"https" && target.scheme() == u"http") {
        fail(transferFailure(m_request.url(), QStringLiteral("Insecure redirect")), false);
        return false;
    }
    dropReply();
    m_current = target;
    issue();
    return true;
}

void Transfer::beginAgain()
{
    m_carry.clear();
    m_position = 0;
    m_replyStart = 0;
    m_validator.clear();
    Q_EMIT restarted();
}
