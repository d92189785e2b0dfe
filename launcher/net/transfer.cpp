#include "launcher/net/transfer.h"

#include "launcher/net/weblocation.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <algorithm>

namespace {

constexpr int kLongestPauseMs = 60000; // a Retry-After beyond this is not waited for
constexpr int kMaxShift = 16; // the doubling of pauses stops here

// A number of the environment clamped to `range`: the arithmetic on it never overflows.
int environmentNumber(const char* name, int fallback, const int (&range)[2])
{
    bool ok = false;
    const QByteArray text = qgetenv(name).trimmed();
    const qint64 value = text.toLongLong(&ok);
    if (ok)
        return int(std::clamp<qint64>(value, range[0], range[1]));
    // Digits beyond what a number holds are still a number, and a large one.
    static const QRegularExpression digits(
        QRegularExpression::anchoredPattern(QStringLiteral("[+-]?[0-9]+")));
    if (!digits.match(QString::fromLatin1(text)).hasMatch())
        return fallback;
    return text.startsWith('-') ? range[0] : range[1];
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

// What names this version of the file for If-Range: a strong ETag, else Last-Modified; empty
// when neither is a validator.
QByteArray validatorOf(const QNetworkReply* reply)
{
    const QByteArray etag = reply->rawHeader("ETag").trimmed();
    if (Transfer::isValidator(etag))
        return etag;
    const QByteArray modified = reply->rawHeader("Last-Modified").trimmed();
    return Transfer::isValidator(modified) ? modified : QByteArray();
}

// A 206 answer's Content-Range ("bytes 100-199/200"; the total may be "*", given as -1).
struct ContentRange
{
    qint64 start = -1;
    qint64 last = -1;
    qint64 total = -1;
};

// Digits only: no sign, no spaces, no hex.
qint64 rangeNumber(const QByteArray& text)
{
    if (text.isEmpty() || text.size() > 18)
        return -1;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
    }
    return text.toLongLong();
}

// The Content-Range of `reply`; nullopt when it is missing or malformed.
std::optional<ContentRange> contentRange(const QNetworkReply* reply)
{
    const QByteArray range = reply->rawHeader("Content-Range").trimmed();
    if (!range.startsWith("bytes "))
        return std::nullopt;
    const QByteArray bytes = range.mid(6).trimmed();
    const qsizetype dash = bytes.indexOf('-');
    const qsizetype slash = bytes.indexOf('/');
    if (dash < 0 || slash < dash)
        return std::nullopt;
    ContentRange parsed;
    parsed.start = rangeNumber(bytes.left(dash));
    parsed.last = rangeNumber(bytes.mid(dash + 1, slash - dash - 1));
    const QByteArray total = bytes.mid(slash + 1);
    parsed.total = total == "*" ? -1 : rangeNumber(total);
    if (parsed.start < 0 || parsed.last < parsed.start
        || (total != "*" && parsed.total <= parsed.last))
        return std::nullopt;
    return parsed;
}

} // namespace

TransferPolicy TransferPolicy::fromEnvironment()
{
    TransferPolicy policy;
    policy.stallSeconds
        = environmentNumber("ZEPHYN_STALL_SECONDS", policy.stallSeconds, kStallSecondsRange);
    policy.retries = environmentNumber("ZEPHYN_RETRIES", policy.retries, kRetriesRange);
    policy.backoffMs
        = environmentNumber("ZEPHYN_RETRY_PAUSE_MS", policy.backoffMs, kBackoffMsRange);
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
    m_silence.setInterval(std::clamp(policy.stallSeconds, TransferPolicy::kStallSecondsRange[0],
                                     TransferPolicy::kStallSecondsRange[1])
                          * 1000);
    connect(&m_silence, &QTimer::timeout, this, &Transfer::stalled);
    m_pause.setSingleShot(true);
    connect(&m_pause, &QTimer::timeout, this, &Transfer::issue);
}

Transfer::~Transfer()
{
    dropReply();
}

bool Transfer::isValidator(const QByteArray& value)
{
    constexpr qsizetype kLongest = 256;
    if (value.size() < 2 || value.size() > kLongest)
        return false;
    if (value.startsWith('"')) {
        if (!value.endsWith('"'))
            return false;
        for (qsizetype i = 1; i + 1 < value.size(); ++i) {
            const char c = value[i];
            if (c <= 0x20 || c == '"' || c >= 0x7f)
                return false;
        }
        return true;
    }
    // An HTTP date as servers send Last-Modified: "Sun, 06 Nov 1994 08:49:37 GMT".
    // Anchored whole: "$" alone would let a final line feed through.
    static const QRegularExpression date(QRegularExpression::anchoredPattern(
        QStringLiteral("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                       "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")));
    return date.match(QString::fromLatin1(value)).hasMatch();
}

void Transfer::setResumable(qint64 offset, const QByteArray& validator)
{
    m_resumable = true;
    m_position = std::max<qint64>(offset, 0);
    m_validator = isValidator(validator) ? validator : QByteArray();
    if (m_validator.isEmpty())
        m_position = 0;
}

void Transfer::setRange(qint64 from, qint64 to, qint64 total)
{
    m_resumable = false;
    m_position = std::max<qint64>(from, 0);
    m_rangeEnd = std::max(to, m_position);
    m_rangeTotal = total > m_rangeEnd ? total : -1;
}

void Transfer::setLimit(qint64 size)
{
    m_limit = std::max<qint64>(size, 0);
}

qint64 Transfer::end() const
{
    if (m_rangeEnd >= 0)
        return m_rangeEnd + 1;
    return m_limit;
}

bool Transfer::overrunCheck()
{
    const qint64 bound = end();
    if (!m_accepted || !m_reply || bound < 0)
        return false;
    const qint64 announced = m_replyLength >= 0 ? m_replyStart + m_replyLength : -1;
    const qint64 held = m_replyStart + m_replyRead + m_reply->bytesAvailable();
    if (announced <= bound && held <= bound)
        return false;
    // Nothing past the bound is kept, not even for the reader: the transfer is over.
    m_accepted = false;
    m_overran = true;
    dropReply();
    fail(transferFailure(m_request.url(),
                         m_rangeEnd >= 0
                             ? QStringLiteral("The server sends more than the part asked for")
                             : QStringLiteral("The server sends more than the file holds")),
         false);
    return true;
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
    const std::optional<ContentRange> range = contentRange(m_reply);
    if (m_rangeEnd >= 0) {
        if (status != 206 || !range || range->start != m_replyStart || range->last != m_rangeEnd
            || (m_rangeTotal >= 0 && range->total >= 0 && range->total != m_rangeTotal)) {
            dropReply();
            fail(transferFailure(m_request.url(),
                                 status != 206
                                     ? QStringLiteral("The server does not send parts of files")
                                     : QStringLiteral("The server sends another part than asked")),
                 false);
            return;
        }
    } else if (m_replyStart > 0) {
        const QByteArray validator = validatorOf(m_reply);
        // The rest as asked for: from our next byte to the file's end, of the file's size.
        const bool continues = status == 206 && range && range->start == m_replyStart
            && (range->total < 0 || range->last == range->total - 1)
            && (m_limit < 0 || range->total < 0 || range->total == m_limit)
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
    overrunCheck();
}

void Transfer::replyReadyRead()
{
    m_silence.start();
    metaData();
    if (m_accepted && !overrunCheck())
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
    if (overrunCheck())
        return;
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
    // The text says how long the server was silent in all, over every attempt.
    TransportFailure failure = transferFailure(
        m_request.url(), noDataText(qint64(m_policy.stallSeconds) * (m_silentAttempts + 1)));
    failure.unreachable = true;
    ++m_silentAttempts;
    fail(failure, true);
}

void Transfer::fail(const TransportFailure& failure, bool retry, int pauseMs)
{
    if (!retry || m_attempt >= m_policy.retries) {
        end(failure);
        return;
    }
    ++m_attempt;
    const qint64 backoff = std::clamp(m_policy.backoffMs, 0, kLongestPauseMs);
    qint64 pause = backoff << std::min(m_attempt - 1, kMaxShift);
    if (pauseMs >= 0)
        pause = std::max<qint64>(pause, pauseMs);
    pause = std::min<qint64>(pause, kLongestPauseMs);
    qInfo("Download retry %d of %d in %lld ms: %s %s", m_attempt, m_policy.retries, pause,
          qUtf8Printable(failure.location), qUtf8Printable(failure.description));
    Q_EMIT retrying(m_attempt, m_policy.retries, failure.description);
    dropReply();
    // Without a validator the rest cannot be asked for safely: the file begins again.
    if (m_rangeEnd < 0 && m_position + m_carry.size() > 0
        && (!m_resumable || m_validator.isEmpty()))
        beginAgain();
    m_current = m_request.url();
    m_redirects = 0;
    m_pause.start(int(pause));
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
