// Which source a file comes from: the cost of each, and the requests a file's chunks take.
#include "launcher/install/sourcecost.h"

#include <QTest>
#include <limits>

using namespace Qt::StringLiterals;
using SourceCost::Need;
using SourceCost::Source;

// Test data columns are looked up by meta-type, so both optional types are declared here, ahead of
// the tables that use them.
Q_DECLARE_METATYPE(std::optional<Need>)
Q_DECLARE_METATYPE(std::optional<Source>)

namespace {

// The price of one request, in bytes. It is taken from the code under test, so the rows that tip
// by a single byte follow it when it changes.
constexpr qint64 kRequest = SourceCost::kRequestBytes;
constexpr qint64 KiB = 1024;

// Returns the optional rather than a bare Need because a streamed value must have exactly the type
// its column was declared with.
std::optional<Need> need(qint64 bytes, qint64 requests)
{
    return Need { bytes, requests };
}

// A chunk of `stored` bytes, its digest made of `name`.
ChunkEntry chunk(char name, quint32 stored)
{
    // chunkRequests() builds its digests the same way, 32 times the letter, so the two must change
    // together. The run sizes in the table below are worked out against `stored`; the 64 KiB is
    // the same for each chunk and plays no part in them.
    return { QByteArray(32, name), 64 * 1024, stored };
}

} // namespace

class tst_SourceCost : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cheapest_data();
    void cheapest();
    void costSaturates();
    void chunkRequests_data();
    void chunkRequests();
};

void tst_SourceCost::cheapest_data()
{
    QTest::addColumn<std::optional<Need>>("chunks");
    QTest::addColumn<std::optional<Need>>("packed");
    QTest::addColumn<std::optional<Need>>("delta");
    QTest::addColumn<std::optional<Source>>("expected");

    // An empty optional is a source that is not offered. It differs from need(0, 0), which is
    // offered, costs nothing and therefore wins.
    const std::optional<Need> none;
    QTest::newRow("nothing offered") << none << none << none << std::optional<Source>();
    QTest::newRow("chunks alone") << need(900 * KiB, 40) << none << none
                                  << std::optional(Source::Chunks);
    QTest::newRow("fewer bytes of chunks, one run")
        << need(300 * KiB, 1) << need(310 * KiB, 1) << none << std::optional(Source::Chunks);
    // Eleven requests more against 10 KiB less: the packed file wins as long as a request is
    // priced above 10240 / 11, about 931 bytes.
    QTest::newRow("fewer bytes of chunks, but a request each")
        << need(300 * KiB, 12) << need(310 * KiB, 1) << none << std::optional(Source::Packed);
    QTest::newRow("chunks of a rebuilt binary cost more than its packed file")
        << need(3235 * KiB, 2) << need(3060 * KiB, 1) << none << std::optional(Source::Packed);
    QTest::newRow("a kept prefix makes the packed file cheaper")
        << need(600 * KiB, 1) << need(200 * KiB, 1) << none << std::optional(Source::Packed);
    QTest::newRow("a fully kept packed file costs nothing")
        << need(20 * KiB, 1) << need(0, 0) << none << std::optional(Source::Packed);
    QTest::newRow("kept chunks make the chunks cheaper")
        << need(25 * KiB, 1) << need(500 * KiB, 1) << none << std::optional(Source::Chunks);
    QTest::newRow("every chunk held: nothing to fetch")
        << need(0, 0) << need(500 * KiB, 1) << none << std::optional(Source::Chunks);
    QTest::newRow("a delta below both") << need(185 * KiB, 3) << need(4215 * KiB, 5)
                                        << need(29 * KiB, 1) << std::optional(Source::Delta);
    // With one request each, only the bytes decide: 30 KiB beats 31 KiB, and a delta gets no
    // preference for being one.
    QTest::newRow("a delta larger than the chunks")
        << need(30 * KiB, 1) << need(500 * KiB, 1) << need(31 * KiB, 1)
        << std::optional(Source::Chunks);
    QTest::newRow("a delta beside the packed file alone")
        << none << need(500 * KiB, 1) << need(100 * KiB, 1) << std::optional(Source::Delta);
    // Ties go to what keeps being useful, then to what a failure falls back from.
    QTest::newRow("a tie of chunks and packed file")
        << need(100 * KiB, 1) << need(100 * KiB, 1) << none << std::optional(Source::Chunks);
    // Together with the tie above, this fixes the order for equal costs: chunks, then the packed
    // file, then the delta.
    QTest::newRow("a tie of packed file and delta")
        << none << need(100 * KiB, 1) << need(100 * KiB, 1) << std::optional(Source::Packed);
    // The price of a request is what tips these.
    QTest::newRow("one request more outweighs fewer bytes")
        << need(100 * KiB, 2) << need(100 * KiB + kRequest - 1, 1) << none
        << std::optional(Source::Packed);
    // Chunks cost 100 KiB and two requests. The packed file costs 100 KiB, one request and
    // kRequest + 1 bytes, which is one byte more, so chunks win. With kRequest - 1 in the row
    // above it is one byte less and the packed file wins.
    QTest::newRow("fewer bytes outweigh one request more")
        << need(100 * KiB, 2) << need(100 * KiB + kRequest + 1, 1) << none
        << std::optional(Source::Chunks);
}

void tst_SourceCost::cheapest()
{
    QFETCH(std::optional<Need>, chunks);
    QFETCH(std::optional<Need>, packed);
    QFETCH(std::optional<Need>, delta);
    QFETCH(std::optional<Source>, expected);
    // The braces fill the offer by position, so the order chunks, packed, delta matters: all three
    // have the same type and a swap would still compile.
    QCOMPARE(SourceCost::cheapest({ chunks, packed, delta }), expected);
}

// A document may claim any size: a cost never wraps into a small one.
void tst_SourceCost::costSaturates()
{
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    // The first case would overflow when the request's price is added, the second already when the
    // requests are multiplied by it.
    QCOMPARE(SourceCost::costOf({ kMax, 1 }), kMax);
    QCOMPARE(SourceCost::costOf({ 1, kMax }), kMax);
    // Negative sizes and counts cost nothing instead of lowering the total.
    QCOMPARE(SourceCost::costOf({ -5, -1 }), 0);
    // The chunks saturate at kMax while the packed file, without a request, stays at kMax - 1. Had
    // the first sum wrapped, the chunks would look cheaper.
    QCOMPARE(SourceCost::cheapest({ need(kMax, kMax), need(kMax - 1, 0), std::nullopt }),
             std::optional(Source::Packed));
}

void tst_SourceCost::chunkRequests_data()
{
    QTest::addColumn<QVector<ChunkEntry>>("chunks");
    QTest::addColumn<QByteArray>("missing"); // names of the chunks to fetch
    QTest::addColumn<bool>("stream");
    QTest::addColumn<qint64>("runBytes");
    QTest::addColumn<qint64>("expected");

    const QVector<ChunkEntry> file { chunk('a', 1000), chunk('b', 2000), chunk('c', 3000),
                                     chunk('d', 4000), chunk('e', 5000) };
    // Far above the 15000 bytes of the whole file, so in the rows with kRun only gaps can split a
    // run.
    const qint64 kRun = 4 * 1024 * 1024;
    QTest::newRow("nothing missing") << file << QByteArray() << true << kRun << qint64(0);
    QTest::newRow("all in one run") << file << QByteArray("abcde") << true << kRun << qint64(1);
    QTest::newRow("all without a stream")
        << file << QByteArray("abcde") << false << kRun << qint64(5);
    QTest::newRow("two runs around a held chunk")
        << file << QByteArray("abde") << true << kRun << qint64(2);
    // a, b and c add up to exactly 6000 and still share a run; d with e would make 9000, so each
    // goes alone: three requests.
    QTest::newRow("runs split at their size")
        << file << QByteArray("abcde") << true << qint64(6000) << qint64(3);
    QTest::newRow("a chunk larger than a run is a run of its own")
        << file << QByteArray("de") << true << qint64(3000) << qint64(2);
    // A repeated chunk is fetched at its first place: the run after it goes on from there.
    const QVector<ChunkEntry> repeated { chunk('a', 1000), chunk('b', 2000), chunk('a', 1000),
                                         chunk('c', 3000) };
    // a and b make the first run. The second a is not fetched again but still lies between b and
    // c, so c needs a second run.
    QTest::newRow("a repeated chunk, once")
        << repeated << QByteArray("abc") << true << kRun << qint64(2);
    // Three and not four: without a stream the count is per distinct digest, not per place in the
    // file.
    QTest::newRow("a repeated chunk without a stream")
        << repeated << QByteArray("abc") << false << kRun << qint64(3);
}

void tst_SourceCost::chunkRequests()
{
    QFETCH(QVector<ChunkEntry>, chunks);
    QFETCH(QByteArray, missing);
    QFETCH(bool, stream);
    QFETCH(qint64, runBytes);
    QFETCH(qint64, expected);
    // A set, as a digest is either missing or held, however many places of the file use it.
    QSet<QByteArray> digests;
    for (const char name : std::as_const(missing))
        digests.insert(QByteArray(32, name));
    QCOMPARE(SourceCost::chunkRequests(chunks, digests, stream, runBytes), expected);
}

QTEST_GUILESS_MAIN(tst_SourceCost)
#include "tst_sourcecost.moc"
