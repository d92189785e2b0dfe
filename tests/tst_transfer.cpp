// Transfers on a poor network: silence, failures that pass, redirects and resumed bodies, each
// injected byte for byte by the in-process server.
#include "httptestserver.h"
#include "launcher/net/transfer.h"
#include "logcapture.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace Qt::StringLiterals;

// Each test pairs a Transfer with an HttpTestServer whose handler picks the reply for each
// request, then compares the bytes read, the failure and the requests the server recorded. Rows
// from the `_data` slots supply the replies and the expected outcome. The simpler tests go through
// run(), which connects, starts, waits and drains; those that need other timing, ranges or limits
// drive a Transfer themselves in the same order: configure, connect, start, wait for `finished`,
// read what is left. The environment test uses no network and checks only how a TransferPolicy is
// read. The metatype lets its rows carry a whole policy as a column.
Q_DECLARE_METATYPE(TransferPolicy)

namespace {

// Pauses of a millisecond: tests never wait for the backoff of a player's launcher.
TransferPolicy quickPolicy(int retries = 4, int stallSeconds = 30)
{
    // The defaults leave four retries and a stall time far longer than a local reply takes, so a
    // test that isn't about stalls or retry counts can call this without arguments.
    TransferPolicy policy;
    policy.retries = retries;
    policy.backoffMs = 1;
    policy.stallSeconds = stallSeconds;
    return policy;
}

// What outlives the Transfer: run() copies everything here before its local object goes away.
struct Result
{
    // Only the bytes since the last restart, so after a restart it still compares directly with
    // the whole document.
    QByteArray body;
    // Empty when the transfer succeeded.
    std::optional<TransportFailure> failure;
    int restarts = 0;
};

// Runs one transfer to its end, reading as bytes arrive, as the installer does, or only at the
// end (`readAtEnd`), as documents are read.
Result run(QNetworkAccessManager& nam, const QUrl& url, const TransferPolicy& policy,
           bool resumable = false, qint64 readBuffer = 0, bool readAtEnd = false)
{
    // Lives on the stack with the caller's `nam` behind it, so the manager must outlive this call.
    // All options are set before start().
    Transfer transfer(&nam, QNetworkRequest(url), policy);
    if (resumable)
        transfer.setResumable();
    // Zero keeps whatever buffer size Transfer has by itself.
    if (readBuffer > 0)
        transfer.setReadBufferSize(readBuffer);
    Result result;
    // Loops until nothing is available, because one readyRead can stand for more than 4096 bytes.
    // With a limited read buffer this is also what makes room for the network to go on.
    const auto drain = [&] {
        while (transfer.bytesAvailable() > 0)
            result.body += transfer.read(4096);
    };
    // Without this connection nothing is read until the end, so the bytes pile up inside the
    // transfer.
    if (!readAtEnd)
        QObject::connect(&transfer, &Transfer::readyRead, drain);
    // A restart means the body comes again from byte 0. Keeping the earlier bytes would put a
    // stale beginning in front of the new body.
    QObject::connect(&transfer, &Transfer::restarted, [&] {
        result.body.clear();
        ++result.restarts;
    });
    // The spy must exist before start(), or a `finished` emitted early would go uncounted.
    QSignalSpy finished(&transfer, &Transfer::finished);
    transfer.start();
    // wait() sees only signals emitted while it runs, so the count is checked first. A timeout of
    // one second just leads to another round, which lets transfers with several pauses or stalls
    // take their time.
    while (finished.isEmpty())
        finished.wait(1000);
    // With `readAtEnd` this is the only read; otherwise it picks up bytes that no readyRead
    // handler has taken yet.
    drain();
    if (transfer.failure())
        result.failure = transfer.failure();
    return result;
}

// Gives success an empty text, so a test can compare or print the outcome without first asking
// whether there was a failure.
QString textOf(const std::optional<TransportFailure>& failure)
{
    return failure ? failure->text : QString();
}

// Makes bytes that show a misplaced piece. The factor 131 alone would repeat every 256 bytes;
// adding i / 251 shifts the pattern, so byte 251 is 114 rather than 113, and the whole repeats
// only after 32128 bytes. A body joined at the wrong offset, say 0 in place of 300000, therefore
// compares unequal.
QByteArray fileBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 251) & 0xff);
    return bytes;
}

} // namespace

// QTest runs each private slot as a test, and a slot named with `_data` fills the table for its
// namesake, which then runs once per row. The class has no fields: each network test builds its
// own server and manager, so no connection or request count carries over between rows.
class tst_Transfer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void retries_data();
    void retries();
    void retryAfterIsHonoured();
    void stallEndsTheTransfer_data();
    void stallEndsTheTransfer();
    void slowReaderIsNoStall();
    void redirects_data();
    void redirects();
    void refusedRedirects_data();
    void refusedRedirects();
    void resume_data();
    void part_data();
    void part();
    void resume();
    void policyFromEnvironment_data();
    void policyFromEnvironment();
    void bounded_data();
    void bounded();
    void validators_data();
    void validators();
};

// `requests` counts the first attempt as well, so it is at most `retries` + 1.
void tst_Transfer::retries_data()
{
    QTest::addColumn<QList<HttpTestReply>>("answers"); // in order; the last one repeats
    QTest::addColumn<int>("retries");
    QTest::addColumn<int>("requests");
    QTest::addColumn<bool>("ok");

    const HttpTestReply good = HttpTestReply::ok("the document");
    // The text differs from the good one, so bytes left over from the broken attempt would show:
    // "the d" kept in front of the next body is not "the document".
    HttpTestReply cut = HttpTestReply::ok("the document, cut");
    cut.cutAfter = 5;
    HttpTestReply reset = cut;
    reset.reset = true;
    QTest::newRow("503 then 200") << QList { HttpTestReply::withStatus(503), good } << 4 << 2
                                  << true;
    QTest::newRow("500, 502, 503, 200")
        << QList { HttpTestReply::withStatus(500), HttpTestReply::withStatus(502),
                   HttpTestReply::withStatus(503), good }
        << 4 << 4 << true;
    QTest::newRow("408 then 200") << QList { HttpTestReply::withStatus(408), good } << 4 << 2
                                  << true;
    QTest::newRow("429 then 200") << QList { HttpTestReply::withStatus(429), good } << 4 << 2
                                  << true;
    QTest::newRow("cut, then whole") << QList { cut, good } << 4 << 2 << true;
    QTest::newRow("reset, then whole") << QList { reset, good } << 4 << 2 << true;
    // One answer that repeats: the first attempt and four retries make five requests.
    QTest::newRow("always 503: the last attempt's failure shows")
        << QList { HttpTestReply::withStatus(503) } << 4 << 5 << false;
    // The good answer is in the list but must never be asked for.
    QTest::newRow("no retries configured")
        << QList { HttpTestReply::withStatus(503), good } << 0 << 1 << false;
    // Four retries are allowed and a good answer is waiting, yet a single request is expected:
    // this status is final, unlike 408 and 429 above.
    QTest::newRow("404 is the server's answer")
        << QList { HttpTestReply::withStatus(404), good } << 4 << 1 << false;
    QTest::newRow("403 is the server's answer")
        << QList { HttpTestReply::withStatus(403), good } << 4 << 1 << false;
}

void tst_Transfer::retries()
{
    QFETCH(QList<HttpTestReply>, answers);
    QFETCH(int, retries);
    QFETCH(int, requests);
    QFETCH(bool, ok);
    int served = 0;
    HttpTestServer server([&](const HttpTestRequest&) {
        // Stops at the last index, so extra requests repeat the last answer instead of reading
        // past the list. With four answers the indexes run 0, 1, 2, 3, 3 and so on.
        return answers.at(std::min<qsizetype>(served++, answers.size() - 1));
    });
    QNetworkAccessManager nam;
    LogCapture log;
    const Result result = run(nam, server.url(u"/doc"_s), quickPolicy(retries));
    QCOMPARE(server.requestCount(), requests);
    QCOMPARE(!result.failure.has_value(), ok);
    if (ok) {
        QCOMPARE(result.body, QByteArray("the document"));
    } else {
        // Only the common prefix is checked, because the rest of the text depends on the row's
        // status.
        QVERIFY2(result.failure->text.startsWith(u"Download failed: "_s),
                 qPrintable(result.failure->text));
    }
    // Each retry says why, with the location.
    const int retried = std::min(requests - 1, retries);
    // Every request after the first is a retry and must leave one line: five requests give four
    // lines, a single request gives none.
    QCOMPARE(log.infos().filter(u"Download retry "_s).size(), retried);
    for (const QString& line : log.infos().filter(u"Download retry "_s))
        QVERIFY2(line.contains(server.url(u"/doc"_s).toString()), qPrintable(line));
}

// The first request gets a 429 that names a pause of one second, later ones get the document. The
// log line is the evidence for the pause chosen, so the test needs no clock.
void tst_Transfer::retryAfterIsHonoured()
{
    int served = 0;
    HttpTestServer server([&](const HttpTestRequest&) {
        if (served++ > 0)
            return HttpTestReply::ok("later");
        HttpTestReply busy = HttpTestReply::withStatus(429);
        busy.headers.append({ QByteArray("Retry-After"), QByteArray("1") });
        return busy;
    });
    QNetworkAccessManager nam;
    LogCapture log;
    const Result result = run(nam, server.url(u"/doc"_s), quickPolicy());
    QVERIFY(!result.failure);
    QCOMPARE(result.body, QByteArray("later"));
    // The pause is the server's second, not the policy's millisecond.
    QCOMPARE(log.infos().filter(u"Download retry 1 of 4 in 1000 ms: "_s).size(), 1);
}

void tst_Transfer::stallEndsTheTransfer_data()
{
    // How many of the body's 5000 bytes the server sends before it falls silent; 0 means none of
    // them.
    QTest::addColumn<qint64>("sentFirst");
    QTest::addColumn<bool>("readAtEnd");
    QTest::newRow("silent from the start") << qint64(0) << false;
    QTest::newRow("silent in the body, read as it comes") << qint64(100) << false;
    // The bytes that came wait for the end, unread: the silence is still the server's.
    QTest::newRow("silent in the body, read at the end") << qint64(100) << true;
}

// The stall time must run out both before the first body byte and in the middle of the body,
// whether or not anybody reads.
void tst_Transfer::stallEndsTheTransfer()
{
    QFETCH(qint64, sentFirst);
    QFETCH(bool, readAtEnd);
    HttpTestServer server([&](const HttpTestRequest&) {
        return HttpTestReply::stall(QByteArray(5000, 'x'), sentFirst);
    });
    QNetworkAccessManager nam;
    LogCapture log;
    // One retry and a stall time of one second: two silent attempts of 1 s each add up to the "2
    // s" expected in the text.
    const Result result
        = run(nam, server.url(u"/silent"_s), quickPolicy(1, 1), false, 0, readAtEnd);
    QVERIFY(result.failure);
    // Silent through both attempts: the text says how long in all.
    QCOMPARE(result.failure->text, u"Download failed: No data from the server for 2 s"_s);
    // The location is kept apart from the text; log() is what puts it between the prefix and the
    // reason, as the warning below shows.
    QCOMPARE(result.failure->location, server.url(u"/silent"_s).toString());
    result.failure->log();
    QCOMPARE(log.warnings(),
             QStringList { u"Download failed: %1 No data from the server for 2 s"_s.arg(
                 server.url(u"/silent"_s).toString()) });
    // A stall may pass: it was tried once more.
    QCOMPARE(server.requestCount(), 2);
}

void tst_Transfer::slowReaderIsNoStall()
{
    // The reader takes nothing for longer than the stall time while the body waits in the
    // reply: the network waits for us, not the other way round.
    const QByteArray body = fileBytes(4 * 1024 * 1024);
    HttpTestServer server([&](const HttpTestRequest&) { return HttpTestReply::ok(body); });
    QNetworkAccessManager nam;
    // No retries and a stall time of one second: a pause mistaken for a stall would end in a
    // failure at once, with no second attempt to hide it.
    Transfer transfer(&nam, QNetworkRequest(server.url(u"/big"_s)), quickPolicy(0, 1));
    transfer.setReadBufferSize(64 * 1024);
    QSignalSpy ready(&transfer, &Transfer::readyRead);
    transfer.start();
    // Waits for the first bytes, so that the pause that follows falls in the body and not before
    // the answer.
    QVERIFY(ready.wait(5000));
    // Half a second longer than the stall time. qWait() keeps the event loop running, so a stall
    // timer gets its chance to fire.
    QTest::qWait(1500);
    QByteArray received;
    const auto drain = [&] {
        while (transfer.bytesAvailable() > 0)
            received += transfer.read(64 * 1024);
    };
    // Connected only after the pause; until here nothing may read, or the buffer would not stay
    // full.
    connect(&transfer, &Transfer::readyRead, this, drain);
    QSignalSpy finished(&transfer, &Transfer::finished);
    // The signal for the bytes already waiting has gone by, and a full buffer may bring no other.
    // This first read by hand makes room and gets the body moving again.
    drain();
    while (finished.isEmpty())
        finished.wait(1000);
    drain();
    QVERIFY2(!transfer.failure(), qPrintable(textOf(transfer.failure())));
    QCOMPARE(received.size(), body.size());
}

void tst_Transfer::redirects_data()
{
    QTest::addColumn<int>("code");
    QTest::newRow("301") << 301;
    QTest::newRow("302") << 302;
    QTest::newRow("307") << 307;
    QTest::newRow("308") << 308;
}

// Fetches each file through one redirect with every redirect code of the table, and compares the
// whole body, not only its size.
void tst_Transfer::redirects()
{
    QFETCH(int, code);
    const QByteArray body = fileBytes(3 * 1024 * 1024);
    // The handler is set afterwards because it needs the server's own address to build the
    // redirect target.
    HttpTestServer server;
    server.setHandler([&](const HttpTestRequest& request) {
        // mid(7) cuts off "/files/", so "/files/f3" is sent on to "/real/f3", which no longer
        // matches this test and gets the body.
        if (request.path().startsWith("/files/"))
            return HttpTestReply::redirect(
                server.url(u"/real/"_s + QString::fromUtf8(request.path().mid(7))), code);
        return HttpTestReply::ok(body);
    });
    QNetworkAccessManager nam;
    // Many in a row, each with the packed files' small read buffer.
    for (int i = 0; i < 20; ++i) {
        // No retries, so a transfer that breaks once in a while fails the test instead of being
        // repaired quietly.
        const Result result
            = run(nam, server.url(u"/files/f%1"_s.arg(i)), quickPolicy(0), true, 64 * 1024);
        QVERIFY2(!result.failure, qPrintable(textOf(result.failure)));
        QCOMPARE(result.body.size(), body.size());
        QVERIFY(result.body == body);
    }
    // 20 files at two requests each, the redirect and the target. Any more would mean that
    // something was asked for twice.
    QCOMPARE(server.requestCount(), 40);
}

void tst_Transfer::refusedRedirects_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("error");
    QTest::newRow("file:") << u"file:///etc/passwd"_s
                           << u"Download failed: Only http and https locations are downloaded, "
                              "not 'file:///etc/passwd'"_s;
    QTest::newRow("data:") << u"data:text/plain,hello"_s
                           << u"Download failed: Only http and https locations are downloaded, "
                              "not 'data:text/plain,hello'"_s;
    // A relative target that leads back to the address asked for, so each answer redirects again.
    QTest::newRow("loop") << u"/loop"_s << u"Download failed: Too many redirects"_s;
}

void tst_Transfer::refusedRedirects()
{
    QFETCH(QString, target);
    QFETCH(QString, error);
    HttpTestServer server(
        [&](const HttpTestRequest&) { return HttpTestReply::redirect(QUrl(target), 301); });
    QNetworkAccessManager nam;
    // The default four retries are allowed here, which is what gives the request count below its
    // meaning. In the loop, 51 requests are the first one and 50 redirects followed.
    const Result result = run(nam, server.url(u"/loop"_s), quickPolicy());
    QVERIFY(result.failure);
    QCOMPARE(result.failure->text, error);
    // The failure names the address the caller asked for, not the redirect's target.
    QCOMPARE(result.failure->location, server.url(u"/loop"_s).toString());
    // Refusals are not retried: one request, or the redirect limit's worth.
    QCOMPARE(server.requestCount(), target == u"/loop"_s ? 51 : 1);
}

// The first answer always breaks off at byte 700000; the rows vary what the server says about the
// file and whether it heeds the range. `restarts` tells whether the 700000 bytes were kept (0) or
// thrown away (1).
void tst_Transfer::resume_data()
{
    QTest::addColumn<QByteArray>("etagBefore");
    QTest::addColumn<QByteArray>("etagAfter");
    QTest::addColumn<bool>("honoursRanges");
    QTest::addColumn<QByteArray>("secondRange"); // what the second request asks for
    QTest::addColumn<int>("restarts");

    // The second answer brings only the last 300000 bytes, which join those already read.
    QTest::newRow("cut, then the rest")
        << QByteArray("\"v1\"") << QByteArray("\"v1\"") << true << QByteArray("bytes=700000-") << 0;
    QTest::newRow("the file changed: all of it again")
        << QByteArray("\"v1\"") << QByteArray("\"v2\"") << true << QByteArray("bytes=700000-") << 1;
    // The range is asked for as before, but the answer starts at byte 0, so appending it would
    // double the beginning.
    QTest::newRow("a 200 answer to the range") << QByteArray("\"v1\"") << QByteArray("\"v1\"")
                                               << false << QByteArray("bytes=700000-") << 1;
    // Without a validator there is no way to tell that the rest belongs to the same file, so the
    // request carries no range at all.
    QTest::newRow("no validator: no range, all of it again")
        << QByteArray() << QByteArray() << true << QByteArray() << 1;
}

void tst_Transfer::resume()
{
    QFETCH(QByteArray, etagBefore);
    QFETCH(QByteArray, etagAfter);
    QFETCH(bool, honoursRanges);
    QFETCH(QByteArray, secondRange);
    QFETCH(int, restarts);
    const QByteArray body = fileBytes(1000000);
    constexpr qint64 kCut = 700000;
    bool first = true;
    HttpTestServer server([&](const HttpTestRequest& request) {
        // A copy, so that dropping the range changes only the reply. The server's record keeps
        // what was really sent, which the checks at the end rely on.
        HttpTestRequest asked = request;
        if (!honoursRanges)
            asked.headers.remove("range");
        // Only the first reply is cut, at byte 700000; -1 means no cut. The ETag changes over at
        // the same moment, as if the file had been replaced between the two requests.
        const HttpTestReply reply
            = HttpTestReply::ranged(asked, body, first ? etagBefore : etagAfter, first ? kCut : -1);
        first = false;
        return reply;
    });
    QNetworkAccessManager nam;
    Transfer transfer(&nam, QNetworkRequest(server.url(u"/pak"_s)), quickPolicy(2));
    transfer.setResumable();
    Result result;
    // Same duty as in run(): the bytes read so far are void once the body begins anew.
    connect(&transfer, &Transfer::restarted, this, [&] {
        result.body.clear();
        ++result.restarts;
    });
    const auto drain = [&] {
        while (transfer.bytesAvailable() > 0)
            result.body += transfer.read(64 * 1024);
    };
    connect(&transfer, &Transfer::readyRead, this, drain);
    QSignalSpy finished(&transfer, &Transfer::finished);
    transfer.start();
    while (finished.isEmpty())
        finished.wait(1000);
    drain();
    QVERIFY2(!transfer.failure(), qPrintable(textOf(transfer.failure())));
    QVERIFY(result.body == body);
    QCOMPARE(result.restarts, restarts);
    // Qt itself may send a request again on a connection the server closed; the last one is
    // the transfer's retry.
    QVERIFY(server.requestCount() >= 2);
    const HttpTestRequest last = server.requests().constLast();
    QCOMPARE(last.headers.value("range"), secondRange);
    // If-Range carries the validator of the bytes already held, even in the row where the server
    // has moved on to "v2"; that mismatch is how the change is noticed. No range means no If-Range
    // either.
    QCOMPARE(last.headers.value("if-range"), secondRange.isEmpty() ? QByteArray() : etagBefore);
}

void tst_Transfer::part_data()
{
    QTest::addColumn<QString>("server"); // "ranges", "no ranges", "another part"
    // Counted in the file, not in the part: 420000 means that 120000 bytes of the part arrive, and
    // the retry asks for the remaining 80000, bytes 420000 to 499999.
    QTest::addColumn<qint64>("cutAt"); // the file's byte before which the first answer ends
    QTest::addColumn<QByteArray>("lastRange"); // what the last request asks for
    QTest::addColumn<QString>("failure");

    QTest::newRow("the part") << u"ranges"_s << qint64(-1) << QByteArray("bytes=300000-499999")
                              << QString();
    QTest::newRow("cut in the part, then its rest")
        << u"ranges"_s << qint64(420000) << QByteArray("bytes=420000-499999") << QString();
    QTest::newRow("a 200 answer: never all of it")
        << u"no ranges"_s << qint64(-1) << QByteArray("bytes=300000-499999")
        << u"The server does not send parts of files"_s;
    QTest::newRow("another part") << u"another part"_s << qint64(-1)
                                  << QByteArray("bytes=300000-499999")
                                  << u"The server sends another part than asked"_s;
}

// A part of a file that never changes under its name, as chunk streams are read.
void tst_Transfer::part()
{
    QFETCH(QString, server);
    QFETCH(qint64, cutAt);
    QFETCH(QByteArray, lastRange);
    QFETCH(QString, failure);
    const QByteArray body = fileBytes(1000000);
    bool first = true;
    // Editing the copied request makes the server misbehave: without a range it sends the whole
    // file, and with another range it sends bytes 0 to 199999, as many as were asked for but from
    // the wrong place.
    HttpTestServer http([&](const HttpTestRequest& request) {
        HttpTestRequest asked = request;
        if (server == u"no ranges")
            asked.headers.remove("range");
        else if (server == u"another part")
            asked.headers.insert("range", "bytes=0-199999");
        const HttpTestReply reply
            = HttpTestReply::ranged(asked, body, "\"v1\"", first ? cutAt : -1);
        first = false;
        return reply;
    });
    QNetworkAccessManager nam;
    Transfer transfer(&nam, QNetworkRequest(http.url(u"/stream"_s)), quickPolicy(2));
    // Both ends are inclusive: 499999 - 300000 + 1 = 200000 bytes.
    transfer.setRange(300000, 499999);
    QByteArray received;
    connect(&transfer, &Transfer::readyRead, this, [&] { received += transfer.readAll(); });
    QSignalSpy finished(&transfer, &Transfer::finished);
    transfer.start();
    QVERIFY(finished.wait(10000));
    // An empty `failure` is contained in any text, so it is the next line that tells success from
    // failure.
    QCOMPARE(textOf(transfer.failure()).contains(failure), true);
    QCOMPARE(bool(transfer.failure()), !failure.isEmpty());
    if (failure.isEmpty()) {
        received += transfer.readAll();
        QVERIFY(received == body.mid(300000, 200000));
    } else {
        // A wrong answer must be turned down before its first byte reaches the reader.
        QVERIFY(received.isEmpty());
        QCOMPARE(http.requestCount(), 1); // not tried again
    }
    QCOMPARE(http.requests().constLast().headers.value("range"), lastRange);
    // The server does offer an ETag, but a part is continued by its range alone.
    QVERIFY(!http.requests().constLast().headers.contains("if-range"));
}

// The values are raw bytes as the environment holds them; a null one means that the variable is
// unset. The rows fix the bounds: stall seconds 1 to 3600, retries 0 to 20, pause 0 to 60000 ms.
void tst_Transfer::policyFromEnvironment_data()
{
    QTest::addColumn<QByteArray>("stall");
    QTest::addColumn<QByteArray>("retries");
    QTest::addColumn<QByteArray>("pause");
    QTest::addColumn<TransferPolicy>("expected");

    const auto policy = [](int stall, int retries, int pause) {
        TransferPolicy p;
        p.stallSeconds = stall;
        p.retries = retries;
        p.backoffMs = pause;
        return p;
    };
    QTest::newRow("unset: the defaults")
        << QByteArray() << QByteArray() << QByteArray() << policy(30, 4, 1000);
    QTest::newRow("numbers in range")
        << QByteArray("7") << QByteArray("2") << QByteArray("5") << policy(7, 2, 5);
    QTest::newRow("the ends of the ranges")
        << QByteArray("1") << QByteArray("0") << QByteArray("0") << policy(1, 0, 0);
    // Text that merely starts like a number counts as none: "2x" is not 2, and "0x10" is neither 0
    // nor 16.
    QTest::newRow("not numbers: the defaults")
        << QByteArray("none") << QByteArray("2x") << QByteArray("0x10") << policy(30, 4, 1000);
    // A number outside its range moves to the nearest end instead of falling back to the default:
    // 0 stall seconds become 1, -3 retries become 0.
    QTest::newRow("below the ranges")
        << QByteArray("0") << QByteArray("-3") << QByteArray("-1") << policy(1, 0, 0);
    // Stall seconds in milliseconds and a pause doubled 16 times would overflow an int.
    QTest::newRow("2^30 and 2147484") << QByteArray("2147484") << QByteArray("1073741824")
                                      << QByteArray("1073741824") << policy(3600, 20, 60000);
    // Too long for any integer type, yet still numbers: the sign decides the end, so the retries
    // go to 20 and the pause to 0 rather than to the defaults.
    QTest::newRow("beyond 64 bits")
        << QByteArray("99999999999999999999999") << QByteArray("+99999999999999999999999")
        << QByteArray("-99999999999999999999999") << policy(3600, 20, 0);
}

void tst_Transfer::policyFromEnvironment()
{
    QFETCH(QByteArray, stall);
    QFETCH(QByteArray, retries);
    QFETCH(QByteArray, pause);
    QFETCH(TransferPolicy, expected);
    // Null unsets the variable, so the row for the defaults doesn't depend on the environment the
    // test was started from.
    const auto set = [](const char* name, const QByteArray& value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    set("ZEPHYN_STALL_SECONDS", stall);
    set("ZEPHYN_RETRIES", retries);
    set("ZEPHYN_RETRY_PAUSE_MS", pause);
    const TransferPolicy policy = TransferPolicy::fromEnvironment();
    // Cleared before the comparisons, because a failing QCOMPARE returns from the function and
    // would leave the variables set for whatever runs next.
    qunsetenv("ZEPHYN_STALL_SECONDS");
    qunsetenv("ZEPHYN_RETRIES");
    qunsetenv("ZEPHYN_RETRY_PAUSE_MS");
    QCOMPARE(policy.stallSeconds, expected.stallSeconds);
    QCOMPARE(policy.retries, expected.retries);
    QCOMPARE(policy.backoffMs, expected.backoffMs);
}

// The file the bounded rows read: 1,000,000 bytes, of which bytes 300000-499999 are asked for.
constexpr qint64 kBoundedSize = 1000000;

// Each row describes one answer, and its header, body and length can disagree on purpose. Three
// kinds of refusal are told apart: a different part, more bytes than the bound, and no part at
// all.
void tst_Transfer::bounded_data()
{
    QTest::addColumn<bool>("part"); // a part (setRange); else the whole file with its limit
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange"); // empty: none
    QTest::addColumn<qint64>("from"); // the bytes of the file the body holds
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("announced"); // Content-Length; -1: none (only when endless)
    QTest::addColumn<bool>("endless"); // filler without end after the body
    QTest::addColumn<QString>("failure"); // empty: the bytes asked for arrive

    const QString another = u"The server sends another part than asked"_s;
    const QString morePart = u"The server sends more than the part asked for"_s;
    const QString moreFile = u"The server sends more than the file holds"_s;
    QTest::newRow("the part") << true << 206 << QByteArray("bytes 300000-499999/1000000")
                              << qint64(300000) << qint64(200000) << qint64(200000) << false
                              << QString();
    // An unknown total, "*", contradicts nothing and is accepted, unlike a total that differs.
    QTest::newRow("the part of a file of unknown size")
        << true << 206 << QByteArray("bytes 300000-499999/*") << qint64(300000) << qint64(200000)
        << qint64(200000) << false << QString();
    // Header, body and length agree with one another here; only the start is off by one from what
    // was asked.
    QTest::newRow("another start")
        << true << 206 << QByteArray("bytes 300001-499999/1000000") << qint64(300001)
        << qint64(199999) << qint64(199999) << false << another;
    // Starts at the right byte, so the first 200000 bytes would even be correct; the end alone
    // gives it away.
    QTest::newRow("another end") << true << 206 << QByteArray("bytes 300000-599999/1000000")
                                 << qint64(300000) << qint64(300000) << qint64(300000) << false
                                 << another;
    QTest::newRow("the rest of the file")
        << true << 206 << QByteArray("bytes 300000-999999/1000000") << qint64(300000)
        << qint64(700000) << qint64(700000) << false << another;
    // The part itself is right, but a file of 2000000 bytes can't be the one of 1000000 that
    // setRange() was told about.
    QTest::newRow("another total")
        << true << 206 << QByteArray("bytes 300000-499999/2000000") << qint64(300000)
        << qint64(200000) << qint64(200000) << false << another;
    QTest::newRow("no Content-Range") << true << 206 << QByteArray() << qint64(300000)
                                      << qint64(200000) << qint64(200000) << false << another;
    // 0x7a11f is 499999, the very end asked for, but the header takes decimal digits only.
    QTest::newRow("a malformed Content-Range")
        << true << 206 << QByteArray("bytes 300000-0x7a11f/1000000") << qint64(300000)
        << qint64(200000) << qint64(200000) << false << another;
    // The Content-Range is right while the length promises 200001 bytes, one too many.
    QTest::newRow("a longer length announced")
        << true << 206 << QByteArray("bytes 300000-499999/1000000") << qint64(300000)
        << qint64(200001) << qint64(200001) << false << morePart;
    // No length is announced and the header is right, so the excess shows only when bytes keep
    // coming after the 200000th.
    QTest::newRow("an endless 206")
        << true << 206 << QByteArray("bytes 300000-499999/1000000") << qint64(300000)
        << qint64(200000) << qint64(-1) << true << morePart;
    QTest::newRow("200 to a range")
        << true << 200 << QByteArray() << qint64(0) << kBoundedSize << kBoundedSize << false
        << u"The server does not send parts of files"_s;
    QTest::newRow("the whole file within its limit")
        << false << 200 << QByteArray() << qint64(0) << kBoundedSize << kBoundedSize << false
        << QString();
    // One byte over the limit, the smallest excess there is.
    QTest::newRow("a longer file announced")
        << false << 200 << QByteArray() << qint64(0) << kBoundedSize + 1 << kBoundedSize + 1
        << false << moreFile;
    QTest::newRow("an endless file") << false << 200 << QByteArray() << qint64(0) << kBoundedSize
                                     << qint64(-1) << true << moreFile;
}

// What a transfer bounded by its part or its limit takes from a server that sends another part
// or more: it fails, not tried again, holding nothing past the bound.
void tst_Transfer::bounded()
{
    QFETCH(bool, part);
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(qint64, from);
    QFETCH(qint64, size);
    QFETCH(qint64, announced);
    QFETCH(bool, endless);
    QFETCH(QString, failure);
    // One byte longer than the limit, so that the row for a longer file has a real byte to send
    // past it.
    const QByteArray file = fileBytes(kBoundedSize + 1);
    HttpTestServer http([&](const HttpTestRequest&) {
        HttpTestReply reply = HttpTestReply::withStatus(status, file.mid(from, size));
        if (!contentRange.isEmpty())
            reply.headers.append({ "Content-Range", contentRange });
        // Set apart from the body's real size; -1 leaves the header out, and then only the count
        // of bytes received can reveal the excess.
        reply.contentLength = announced;
        reply.endless = endless;
        return reply;
    });
    QNetworkAccessManager nam;
    Transfer transfer(&nam, QNetworkRequest(http.url(u"/file"_s)), quickPolicy(2));
    // The third argument is the file's whole size, against which the total in Content-Range is
    // checked. Without a part only the limit applies.
    if (part)
        transfer.setRange(300000, 499999, kBoundedSize);
    else
        transfer.setLimit(kBoundedSize);
    transfer.setReadBufferSize(64 * 1024);
    QByteArray received;
    qint64 mostHeld = 0;
    connect(&transfer, &Transfer::readyRead, this, [&] {
        // Measured before the read below empties the buffer, so it catches the most that was held
        // at any signal.
        mostHeld = std::max(mostHeld, transfer.bytesAvailable());
        while (transfer.bytesAvailable() > 0)
            received += transfer.read(16 * 1024);
    });
    QSignalSpy finished(&transfer, &Transfer::finished);
    transfer.start();
    while (finished.isEmpty())
        finished.wait(1000);
    received += transfer.readAll();
    QCOMPARE(textOf(transfer.failure()),
             failure.isEmpty() ? QString() : u"Download failed: "_s + failure);
    // True only for the two "sends more" failures; another part, or a 200 in reply to a range, is
    // a refusal but no overrun.
    QCOMPARE(transfer.overran(), failure.startsWith(u"The server sends more"_s));
    const qint64 first = part ? 300000 : 0;
    const qint64 last = part ? 499999 : kBoundedSize - 1;
    // Holds in the failing rows too: an endless answer may hand over good bytes before it fails,
    // but never one beyond the bound.
    QVERIFY(received.size() <= last - first + 1);
    QVERIFY(received == file.mid(first, received.size()) || !failure.isEmpty());
    if (failure.isEmpty())
        QCOMPARE(received.size(), last - first + 1);
    else
        QCOMPARE(http.requestCount(), 1); // not tried again
    // The reply's buffer, and at most one read of the socket beyond it.
    QVERIFY2(mostHeld <= 128 * 1024, qPrintable(QString::number(mostHeld)));
}

// Rows with `sent` false must be dropped whole, not trimmed to a usable piece.
void tst_Transfer::validators_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("sent"); // goes out as If-Range

    QTest::newRow("a strong ETag") << QByteArray("\"5f3a-1c\"") << true;
    QTest::newRow("an HTTP date") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << true;
    QTest::newRow("empty") << QByteArray() << false;
    // If-Range needs a strong validator: a weak one doesn't promise that the bytes are identical,
    // so pieces could not be joined on its word.
    QTest::newRow("a weak ETag") << QByteArray("W/\"5f3a\"") << false;
    // The line break would end the If-Range line and turn the rest into a header of its own.
    QTest::newRow("an ETag with CR/LF") << QByteArray("\"v1\"\r\nX-Planted: 1") << false;
    QTest::newRow("CR/LF inside the quotes") << QByteArray("\"v1\r\nX-Planted: 1\"") << false;
    QTest::newRow("a date with LF") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT\nX: 1") << false;
    QTest::newRow("a date with a final LF")
        << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT\n") << false;
    // The length is given because the text would otherwise end at the NUL, leaving only the
    // opening quote and the v.
    QTest::newRow("a NUL") << QByteArray("\"v\0\"", 4) << false;
    QTest::newRow("a space inside the quotes") << QByteArray("\"v 1\"") << false;
    QTest::newRow("unquoted text") << QByteArray("v1") << false;
    // Ends in GMT as a date should, but has no such weekday and no day 99.
    QTest::newRow("a date that is none") << QByteArray("Someday, 99 Nov 1994 GMT") << false;
    QTest::newRow("longer than any") << QByteArray('"' + QByteArray(300, 'a') + '"') << false;
}

// Only a validator goes out as If-Range; anything else makes the body begin at byte 0, and
// nothing it holds reaches a header.
void tst_Transfer::validators()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, sent);
    QCOMPARE(Transfer::isValidator(value), sent);
    const QByteArray body = fileBytes(4096);
    HttpTestServer server([&](const HttpTestRequest& request) {
        // An accepted value is also the server's current ETag or date, so the range is honoured;
        // the other rows get an ETag that has nothing to do with the value.
        return HttpTestReply::ranged(request, body, sent ? value : QByteArray("\"x\""));
    });
    QNetworkAccessManager nam;
    Transfer transfer(&nam, QNetworkRequest(server.url(u"/pak"_s)), quickPolicy(0));
    // Stands for a caller that already holds the first 1000 bytes from an earlier run, together
    // with the validator it noted then.
    transfer.setResumable(1000, value);
    QSignalSpy finished(&transfer, &Transfer::finished);
    transfer.start();
    QVERIFY(finished.wait(10000));
    QVERIFY(!transfer.failure());
    // Nothing is read in this test, so the position still shows where the body begins: at 1000,
    // with 3096 bytes to come, or at 0.
    QCOMPARE(transfer.position(), sent ? 1000 : 0);
    const HttpTestRequest request = server.requests().constFirst();
    QCOMPARE(request.headers.value("if-range"), sent ? value : QByteArray());
    QCOMPARE(request.headers.value("range"), sent ? QByteArray("bytes=1000-") : QByteArray());
    // These are the names that the rows with line breaks would have added; the record keeps header
    // names in lower case.
    QVERIFY(!request.headers.contains("x-planted") && !request.headers.contains("x"));
}

// Starts a core application without a GUI: the network classes need its event loop, but no
// display.
QTEST_GUILESS_MAIN(tst_Transfer)
#include "tst_transfer.moc"
