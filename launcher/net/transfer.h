#pragma once

#include "launcher/net/transportfailure.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// How hard a transfer tries: how long the server may stay silent, how often a failure that may
// pass is tried again, and the first pause before that (doubled each time).
struct TransferPolicy
{
    int stallSeconds = 30;
    int retries = 4;
    int backoffMs = 1000;

    // The ranges the environment may choose from: beyond them a value is taken as the nearest
    // end, so no setting makes a pause or a deadline overflow into one that never ends.
    static constexpr int kStallSecondsRange[2] = { 1, 3600 };
    static constexpr int kRetriesRange[2] = { 0, 20 };
    static constexpr int kBackoffMsRange[2] = { 0, 60000 };

    // ZEPHYN_STALL_SECONDS, ZEPHYN_RETRIES and ZEPHYN_RETRY_PAUSE_MS, where set to a number
    // (clamped to the ranges above); the defaults otherwise.
    static TransferPolicy fromEnvironment();
};

// One download from the CDN as the launcher wants it, over as many requests as it takes: the
// server's silence ends it (bytes decide, not the clock), redirects are followed here (http and
// https only, never from https to http), and a failure that may pass is tried again after a
// pause. A resumable transfer continues where its bytes stopped (Range with If-Range); when the
// server sends the whole body instead, restarted() says so and the body begins again.
//
// The reader sees one body: readyRead() while bytes wait, finished() once, at the end.
class Transfer : public QObject
{
    Q_OBJECT

public:
    Transfer(QNetworkAccessManager* nam, const QNetworkRequest& request,
             const TransferPolicy& policy, QObject* parent = nullptr);
    ~Transfer() override;

    // Before start(): the body may continue at byte `offset` when the server still holds the
    // same file (`validator`, its ETag or Last-Modified, as the first reply gave it). A
    // validator that is neither (see isValidator) is not sent: the body begins at byte 0.
    void setResumable(qint64 offset = 0, const QByteArray& validator = {});
    // Whether `value` may name a file's version in If-Range: a strong ETag ("..." of visible
    // characters) or an HTTP date, never a control character that would end the header.
    static bool isValidator(const QByteArray& value);
    // Before start(): only bytes `from` to `to` (both included) of a file that never changes
    // under its name, of `total` bytes in all when known (-1: unknown). A retry asks for the rest
    // of the part; an answer that is not exactly that part (its Content-Range names another
    // start, end or total, or its body runs past `to`) fails the transfer at once.
    void setRange(qint64 from, qint64 to, qint64 total = -1);
    // Before start(): the file holds at most `size` bytes. A body that announces or sends more
    // fails the transfer at its first byte beyond, and is not tried again.
    void setLimit(qint64 size);
    // Whether the transfer failed because the server sent more than the part or the limit.
    bool overran() const { return m_overran; }
    // Before start(): what a reply holds before the network waits for the reader.
    void setReadBufferSize(qint64 size);
    void start();
    // Stops at once: finished() follows with a stopped failure, and nothing is tried again.
    void abort();

    bool isFinished() const { return m_finished; }
    qint64 bytesAvailable() const;
    QByteArray read(qint64 maxSize);
    QByteArray readAll();
    // Why the transfer failed; empty when it did not (yet).
    const std::optional<TransportFailure>& failure() const { return m_failure; }
    // Where the next byte read lies in the file.
    qint64 position() const { return m_position; }
    // The file's ETag (strong only), else its Last-Modified; empty when the server gave neither.
    QByteArray validator() const { return m_validator; }
    QUrl url() const { return m_request.url(); }

Q_SIGNALS:
    void readyRead();
    // Bytes of the body received so far and announced in all (-1: unknown), counting from the
    // file's first byte.
    void downloadProgress(qint64 received, qint64 total);
    // What was read so far does not count: the body begins again at byte 0.
    void restarted();
    // A failure that may pass: attempt `attempt` of `of` follows after a pause.
    void retrying(int attempt, int of, const QString& reason);
    void finished();

private:
    void issue();
    void metaData();
    void replyReadyRead();
    void replyFinished();
    void stalled();
    void fail(const TransportFailure& failure, bool mayPass, int retryAfterMs = -1);
    void end(std::optional<TransportFailure> failure);
    void dropReply();
    bool followRedirect();
    void beginAgain();
    // Where the file's bytes must end (one past the last); -1: anywhere.
    qint64 end() const;
    // Fails the transfer when the current reply announced or holds bytes past end().
    bool overrunCheck();

    QNetworkAccessManager* const m_nam;
    const QNetworkRequest m_request;
    const TransferPolicy m_policy;
    QUrl m_current; // where the next request goes
    QPointer<QNetworkReply> m_reply;
    QTimer m_silence; // the server's silence
    QTimer m_pause; // before the next attempt
    qint64 m_readBufferSize = 0;
    bool m_resumable = false;
    qint64 m_rangeEnd = -1; // the last byte of a part asked for; -1: the whole file
    qint64 m_rangeTotal = -1; // the size of the file the part is of; -1: unknown
    qint64 m_limit = -1; // the most the file may hold; -1: no bound
    bool m_overran = false;
    qint64 m_position = 0; // bytes of the file read so far
    QByteArray m_carry; // what a failed reply still held, to be read before the next one's
    qint64 m_replyStart = 0; // where the current reply's body begins in the file
    qint64 m_replyRead = 0; // bytes read from the current reply
    qint64 m_replyLength = -1; // what the current reply announced, unencoded; -1: unknown
    QByteArray m_validator;
    bool m_accepted = false; // the current reply's body is the file's
    bool m_judged = false; // the current reply's status has been looked at
    int m_redirects = 0;
    int m_attempt = 0; // attempts after the first
    bool m_finished = false;
    bool m_stalled = false;
    int m_silentAttempts = 0; // attempts that ended in the server's silence
    std::optional<TransportFailure> m_failure;
};
