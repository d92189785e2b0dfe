// Content-defined chunk boundaries: where they fall, that they do not depend on how the bytes
// arrive, and that an edit changes only the chunks around it.
#include "launcher/documents/chunker.h"

#include <QCryptographicHash>
#include <QSet>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Deterministic bytes (splitmix64): the same on every machine and Qt version.
QByteArray noise(quint64 seed, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; i += 8) {
        seed += 0x9e3779b97f4a7c15ULL;
        quint64 z = seed;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        for (qsizetype j = i; j < qMin(size, i + 8); ++j, z >>= 8)
            bytes[j] = char(z);
    }
    return bytes;
}

// The chunks of `data`, fed `piece` bytes at a time.
QList<QByteArray> chunksOf(const QByteArray& data, const ChunkSizes& sizes,
                           qsizetype piece = 1 << 20)
{
    QList<QByteArray> chunks;
    Chunker chunker(sizes);
    const Chunker::Emit keep = [&](const char* bytes, qint64 size) {
        chunks.append(QByteArray(bytes, size));
        return true;
    };
    for (qsizetype at = 0; at < data.size(); at += piece)
        chunker.add(data.constData() + at, qMin(piece, data.size() - at), keep);
    chunker.finish(keep);
    return chunks;
}

QSet<QByteArray> digests(const QList<QByteArray>& chunks)
{
    QSet<QByteArray> result;
    for (const QByteArray& chunk : chunks)
        result.insert(QCryptographicHash::hash(chunk, QCryptographicHash::Sha256));
    return result;
}

} // namespace

class tst_Chunker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sizes_data();
    void sizes();
    void boundariesArePinned();
    void piecesDoNotMatter_data();
    void piecesDoNotMatter();
    void editsChangeOnlyNearbyChunks_data();
    void editsChangeOnlyNearbyChunks();
    void stopsWhenTold();
};

void tst_Chunker::sizes_data()
{
    QTest::addColumn<quint32>("average");
    QTest::newRow("64 KiB") << quint32(64 << 10);
    QTest::newRow("256 KiB") << quint32(256 << 10);
    QTest::newRow("1 MiB") << quint32(1 << 20);
}

void tst_Chunker::sizes()
{
    QFETCH(quint32, average);
    const ChunkSizes sizes = ChunkSizes::forAverage(average);
    QVERIFY(sizes.valid());
    QCOMPARE(sizes.minimum, average / 4);
    QCOMPARE(sizes.maximum, average * 4);

    const QByteArray data = noise(1, 32 << 20);
    const QList<QByteArray> chunks = chunksOf(data, sizes);
    QCOMPARE(chunks.join(), data);
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        QVERIFY(chunks[i].size() <= qsizetype(sizes.maximum));
        if (i + 1 < chunks.size())
            QVERIFY(chunks[i].size() >= qsizetype(sizes.minimum));
    }
    // Normalized chunking keeps the sizes near the average.
    const double mean = double(data.size()) / double(chunks.size());
    QVERIFY2(mean > average * 0.6 && mean < average * 1.6, qPrintable(QString::number(mean)));

    // Bytes that never match the mask, like a long run of zeros, are cut at the maximum.
    const QList<QByteArray> zeros = chunksOf(QByteArray(sizes.maximum * 3 + 5, '\0'), sizes);
    QVERIFY(zeros.size() >= 3);
    QCOMPARE(chunksOf({}, sizes).size(), 0);
    QCOMPARE(chunksOf("x", sizes), QList<QByteArray> { "x" });
    QVERIFY(!ChunkSizes::forAverage(100 << 10).valid());
    QVERIFY(!(ChunkSizes { 1, 65536, 262144 }).valid());
}

void tst_Chunker::boundariesArePinned()
{
    // Published chunks are named by these boundaries: a change to the gear table or the masks
    // would make every launcher fetch every chunk again.
    const QList<QByteArray> chunks
        = chunksOf(noise(7, 1 << 20), ChunkSizes::forAverage(kDefaultChunkAverage));
    QStringList lengths;
    for (const QByteArray& chunk : chunks)
        lengths.append(QString::number(chunk.size()));
    QCOMPARE(
        lengths.join(u' '),
        u"66299 86844 104205 68544 68008 79431 41741 84636 115883 104217 68985 75859 28644 55280"_s);
}

void tst_Chunker::piecesDoNotMatter_data()
{
    QTest::addColumn<qsizetype>("piece");
    QTest::newRow("1 byte") << qsizetype(1);
    QTest::newRow("7 bytes") << qsizetype(7);
    QTest::newRow("4 KiB") << qsizetype(4096);
    QTest::newRow("3 MiB") << qsizetype(3 << 20);
}

void tst_Chunker::piecesDoNotMatter()
{
    QFETCH(qsizetype, piece);
    const ChunkSizes sizes = ChunkSizes::forAverage(64 << 10);
    const QByteArray data = noise(3, 3 << 20);
    QCOMPARE(chunksOf(data, sizes, piece), chunksOf(data, sizes));
}

void tst_Chunker::editsChangeOnlyNearbyChunks_data()
{
    QTest::addColumn<QString>("edit");
    QTest::addColumn<int>("atMost"); // chunks of the new bytes that the old ones lack

    // With the default average: an edit costs the chunks it touches and a few beside, until
    // the cuts fall where they fell before.
    QTest::newRow("overwrite 1 MiB in the middle") << u"overwrite"_s << 20;
    QTest::newRow("insert 64 KiB at 30 %") << u"insert"_s << 4;
    QTest::newRow("20 scattered 4 KiB edits") << u"scattered"_s << 40;
    QTest::newRow("prepend 1 byte") << u"prepend"_s << 2;
    QTest::newRow("delete 100 KiB at 60 %") << u"delete"_s << 3;
    QTest::newRow("append 1 MiB") << u"append"_s << 20;
}

void tst_Chunker::editsChangeOnlyNearbyChunks()
{
    QFETCH(QString, edit);
    QFETCH(int, atMost);
    const ChunkSizes sizes = ChunkSizes::forAverage(kDefaultChunkAverage);
    const QByteArray before = noise(11, 16 << 20);
    QByteArray after = before;
    const qsizetype size = before.size();
    if (edit == u"overwrite") {
        after.replace(size / 2, 1 << 20, noise(12, 1 << 20));
    } else if (edit == u"insert") {
        after.insert(size * 3 / 10, noise(13, 64 << 10));
    } else if (edit == u"scattered") {
        for (int i = 0; i < 20; ++i)
            after.replace(size / 21 * (i + 1), 4096, noise(100 + i, 4096));
    } else if (edit == u"prepend") {
        after.prepend('!');
    } else if (edit == u"delete") {
        after.remove(size * 6 / 10, 100 << 10);
    } else if (edit == u"append") {
        after.append(noise(14, 1 << 20));
    }
    const QList<QByteArray> oldChunks = chunksOf(before, sizes);
    const QList<QByteArray> newChunks = chunksOf(after, sizes);
    const QSet<QByteArray> fresh = digests(newChunks) - digests(oldChunks);
    qInfo("%s: %lld of %lld chunks new", qPrintable(edit), qlonglong(fresh.size()),
          qlonglong(newChunks.size()));
    QVERIFY2(fresh.size() <= atMost, qPrintable(QString::number(fresh.size())));
    QVERIFY(fresh.size() >= 1);
}

void tst_Chunker::stopsWhenTold()
{
    const ChunkSizes sizes = ChunkSizes::forAverage(64 << 10);
    const QByteArray data = noise(5, 4 << 20);
    Chunker chunker(sizes);
    int calls = 0;
    const Chunker::Emit stop = [&](const char*, qint64) {
        return ++calls < 2;
    };
    QVERIFY(!chunker.add(data.constData(), data.size(), stop));
    QCOMPARE(calls, 2);
}

QTEST_GUILESS_MAIN(tst_Chunker)
#include "tst_chunker.moc"
