// The chunk index: written, read back front to back, and refused when damaged; and the stored
// form of one chunk.
#include "launcher/documents/chunkcodec.h"
#include "launcher/documents/chunkindex.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QtEndian>

using namespace Qt::StringLiterals;

namespace {

// With an average of 65536, the minimum is a quarter of it, 16384, and the maximum four times it,
// 262144. Every index built here uses these limits, and the damaged rows step just outside them.
const ChunkSizes kSizes = ChunkSizes::forAverage(64 << 10);

// Returns the 32 raw bytes of the digest, not its hex form, which is how the index records hold
// it.
QByteArray digestOf(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// A file of `count` chunks of the average size, then `tail` bytes.
ChunkedFile fileOf(int seed, int count, quint32 tail)
{
    // The digests are hashes of numbers made from the seed, so no file contents are needed, and
    // the same seed and counts give an equal file again. Chunk digests differ between seeds as
    // long as a file has fewer than 1000 chunks.
    ChunkedFile file;
    // A tail of 0 adds no chunk, so a count of 0 with no tail makes an empty file with an empty
    // chunk list.
    for (int i = 0; i < count + (tail > 0 ? 1 : 0); ++i) {
        const quint32 size = i < count ? kSizes.average : tail;
        // The added 1 keeps the stored size above zero even for a tail of 1 or 2 bytes, since an
        // index with an empty stored form is refused. A full chunk gets 65536 / 3 + 1 = 21846.
        file.chunks.append({ digestOf(QByteArray::number(seed * 1000 + i)), size, size / 3 + 1 });
        file.size += size;
    }
    file.digest = digestOf(QByteArray::number(seed));
    return file;
}

// Returns the files read before the end or the first damage. The list alone does not tell these
// apart, so callers must look at `error`, which stays empty after a sound index.
QList<ChunkedFile> readAll(const QByteArray& bytes, QString* error)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    ChunkIndexReader reader(&buffer);
    QList<ChunkedFile> files;
    if (!reader.readHeader(error))
        return {};
    ChunkedFile file;
    // readFile() gives false both at the end and on damage; only the latter sets the error.
    while (reader.readFile(&file, error))
        files.append(file);
    return files;
}

bool sameFile(const ChunkedFile& a, const ChunkedFile& b)
{
    // The chunk counts are compared before the loop, which indexes both lists by the length of the
    // first.
    if (a.digest != b.digest || a.size != b.size || a.chunks.size() != b.chunks.size())
        return false;
    for (qsizetype i = 0; i < a.chunks.size(); ++i) {
        if (a.chunks[i].digest != b.chunks[i].digest || a.chunks[i].size != b.chunks[i].size
            || a.chunks[i].storedSize != b.chunks[i].storedSize)
            return false;
    }
    return true;
}

// Offsets into an index of one file: header 36 bytes, file record 48, chunk records 40.
constexpr qsizetype kFirstFile = 36;
// Byte 84. Within a file record the size is at +32 and the chunk count at +40; within a chunk
// record the size is at +32 and the stored size at +36, each after a 32-byte digest.
constexpr qsizetype kFirstChunk = kFirstFile + 48;

// Takes the bytes by value, so the caller's array stays as it was and one good index can serve
// many rows. The offset is not checked: four bytes from `at` on must lie inside the array.
QByteArray withWord32(QByteArray bytes, qsizetype at, quint32 value)
{
    qToLittleEndian(value, bytes.data() + at);
    return bytes;
}

QByteArray withWord64(QByteArray bytes, qsizetype at, quint64 value)
{
    qToLittleEndian(value, bytes.data() + at);
    return bytes;
}

} // namespace

// Qt Test runs the slots in the order declared and calls each slot ending in _data first, to make
// the rows for the slot of the same name. The slots share no fields, so each one builds its own
// index.
class tst_ChunkIndex : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip();
    void findReadsOnlyWhatItNeeds();
    void catalogFindsEveryFile();
    void damagedIndexRefused_data();
    void damagedIndexRefused();
    void reference_data();
    void reference();
    void storedChunk();
    void storedChunkRefusesOtherFrames_data();
    void storedChunkRefusesOtherFrames();
    void chunkLocationIsNamedByDigest();
};

void tst_ChunkIndex::roundTrip()
{
    // The shapes an index must hold: full chunks with a tail (3 * 65536 + 100 = 196708 bytes), one
    // short chunk, full chunks with no tail, and an empty file. The last entry repeats the first,
    // so five go in and four come out.
    const QList<ChunkedFile> files { fileOf(1, 3, 100), fileOf(2, 0, 5), fileOf(3, 2, 0),
                                     fileOf(4, 0, 0), fileOf(1, 3, 100) };
    const QByteArray bytes = chunkIndexBytes(kSizes, files);
    QString error;
    const QList<ChunkedFile> read = readAll(bytes, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // In digest order, each content once.
    QCOMPARE(read.size(), 4);
    // A strict comparison proves both the order and that no digest occurs twice.
    for (qsizetype i = 1; i < read.size(); ++i)
        QVERIFY(read[i - 1].digest < read[i].digest);
    for (const ChunkedFile& file : files) {
        QVERIFY(std::any_of(read.begin(), read.end(),
                            [&](const ChunkedFile& r) { return sameFile(r, file); }));
    }
    // The same files in another order make the same bytes.
    QCOMPARE(chunkIndexBytes(kSizes, { files[3], files[2], files[1], files[0] }), bytes);

    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    ChunkIndexReader reader(&buffer);
    QVERIFY(reader.readHeader(&error));
    // Both values come from the header alone, before any file record is read, and the count is the
    // one left after the repeat was dropped.
    QCOMPARE(reader.sizes(), kSizes);
    QCOMPARE(reader.fileCount(), 4);
}

void tst_ChunkIndex::findReadsOnlyWhatItNeeds()
{
    QList<ChunkedFile> files;
    // One to five chunks each. Every fifth file is a single chunk of 7 bytes, so ten files share
    // that size and only the digest tells them apart.
    for (int seed = 0; seed < 50; ++seed)
        files.append(fileOf(seed, seed % 5, 7));
    const QByteArray bytes = chunkIndexBytes(kSizes, files);
    QString error;
    // A fresh reader over the index for each lookup, as a launcher reads it.
    qint64 readUpTo = 0; // where the last lookup stopped reading
    const auto find = [&](const QByteArray& digest, qint64 size, ChunkedFile* found) {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        ChunkIndexReader reader(&buffer);
        const bool ok = reader.readHeader(&error) && reader.find(digest, size, found, &error);
        // Taken whether or not the lookup succeeded, so a failed search can be measured too.
        readUpTo = buffer.pos();
        return ok;
    };
    for (const ChunkedFile& wanted : std::as_const(files)) {
        ChunkedFile found;
        QVERIFY2(find(wanted.digest, wanted.size, &found), qPrintable(error));
        QVERIFY(sameFile(found, wanted));
    }
    ChunkedFile found;
    // The digest is listed but with another size, so nothing is found. That is a plain miss and
    // not damage, hence the error must stay empty. Records are in digest order, so the search can
    // end without reading the rest, and the position checked below is the one this lookup left.
    QVERIFY(!find(files[0].digest, files[0].size + 1, &found));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // A search for the smallest digest stops at the first file.
    QVERIFY(readUpTo < bytes.size());
}

// One pass makes the catalog: every file's chunk list by digest and size, and which of a set of
// chunks any file is cut into.
void tst_ChunkIndex::catalogFindsEveryFile()
{
    QList<ChunkedFile> files;
    for (int seed = 0; seed < 50; ++seed)
        files.append(fileOf(seed, seed % 5, 7));
    ChunkCatalog catalog;
    QString error;
    QVERIFY2(catalog.read(chunkIndexBytes(kSizes, files), &error), qPrintable(error));
    QCOMPARE(catalog.fileCount(), files.size());
    QCOMPARE(catalog.sizes(), kSizes);
    QSet<QByteArray> chunkDigests;
    for (const ChunkedFile& wanted : std::as_const(files)) {
        QVector<ChunkEntry> chunks;
        QVERIFY(catalog.chunksOf(wanted.digest, wanted.size, &chunks));
        // Compares the lists in order, since a file is put together from its chunks in sequence.
        QCOMPARE(chunks, wanted.chunks);
        for (const ChunkEntry& chunk : std::as_const(chunks))
            chunkDigests.insert(chunk.digest);
    }
    QVector<ChunkEntry> none;
    QVERIFY(!catalog.chunksOf(files[0].digest, files[0].size + 1, &none));
    QVERIFY(!catalog.chunksOf(QByteArray(32, 'z'), files[0].size, &none));
    QVERIFY(!chunkDigests.isEmpty());
    const QByteArray unknown(32, '\x7f');
    // One digest that no file uses and one taken from the catalog's own answers: only the second
    // may come back.
    QSet<QByteArray> asked { unknown };
    asked.insert(*chunkDigests.cbegin());
    QCOMPARE(catalog.listed(asked), QSet<QByteArray> { *chunkDigests.cbegin() });
}

void tst_ChunkIndex::damagedIndexRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");

    const QString damaged = u"The chunk index is damaged."_s;
    // Two full chunks and a tail of 10: 131082 bytes in three chunks. The index is 36 + 48 + 3 *
    // 40 = 204 bytes long, and each row below changes a copy of it.
    const QByteArray good = chunkIndexBytes(kSizes, { fileOf(1, 2, 10) });
    QTest::newRow("empty") << QByteArray() << damaged;
    QTest::newRow("another magic") << QByteArray(good).replace(0, 1, "X") << damaged;
    QTest::newRow("a later format") << withWord32(good, 8, 2)
                                    << u"The chunk index has a format this launcher does not "
                                       "read."_s;
    // Only part of the message is given, which is enough because the test looks for it inside the
    // error.
    QTest::newRow("another compression") << withWord32(good, 12, 9) << u"does not read"_s;
    QTest::newRow("sizes of no chunker") << withWord32(good, 20, 100000) << damaged;
    QTest::newRow("cut in a chunk record") << good.left(good.size() - 3) << damaged;
    // The one file promised by the header reads well here, so the reader must also check that
    // nothing follows it.
    QTest::newRow("trailing bytes") << good + "x" << damaged;
    QTest::newRow("more files than there are") << withWord64(good, 28, 2) << damaged;
    // The file claims 131083 bytes while its chunks add up to 131082.
    QTest::newRow("chunks that do not add up")
        << withWord64(good, kFirstFile + 32, fileOf(1, 2, 10).size + 1) << damaged;
    // With every chunk but the last at least 16384 bytes, a file of 131082 bytes can have nine
    // chunks at most.
    QTest::newRow("a chunk count beyond the size")
        << withWord64(good, kFirstFile + 40, 1000000) << damaged;
    QTest::newRow("a chunk below the minimum before the last")
        << withWord32(good, kFirstChunk + 32, kSizes.minimum - 1) << damaged;
    QTest::newRow("a chunk above the maximum")
        << withWord32(good, kFirstChunk + 32, kSizes.maximum + 1) << damaged;
    // 131072 stored bytes for a chunk of 65536. Data that does not compress grows only a little in
    // a zstd frame, so no frame of that chunk gets so long.
    QTest::newRow("a stored size beyond any frame")
        << withWord32(good, kFirstChunk + 36, kSizes.average * 2) << damaged;
    QTest::newRow("an empty stored form") << withWord32(good, kFirstChunk + 36, 0) << damaged;
    // The count is raised to 2 and the whole record, chunks included, is appended again. Each
    // record is sound by itself; what is broken is that digests must strictly rise.
    QTest::newRow("the same file twice")
        << QByteArray(withWord64(good, 28, 2) + good.mid(kFirstFile)) << damaged;
}

void tst_ChunkIndex::damagedIndexRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QString error;
    // The files returned are ignored, as those before the damage may be among them. Only the
    // message counts.
    readAll(bytes, &error);
    QVERIFY2(error.contains(message), qPrintable(error));
    // The catalog reads every record the same way, and keeps nothing of a damaged index.
    ChunkCatalog catalog;
    // Without this the message left by the reader could satisfy the check on the catalog.
    error.clear();
    QVERIFY(!catalog.read(bytes, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(catalog.fileCount(), 0);
}

void tst_ChunkIndex::reference_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("url"); // empty: no reference
    QTest::addColumn<QString>("lists"); // the table of chunk lists; empty: none

    const QString digest = QString(64, u'a');
    // Stops right after the "lists" key with two objects open, so each row using it adds the value
    // and then two closing braces.
    const QByteArray index = R"({"chunks": {"url": "package.chunks", "size": 36, "sha256": ")"
        + digest.toLatin1() + R"(", "lists": )";
    QTest::newRow("package document")
        << (R"({"version": "1", "files": [], "chunks": {"url": "package.chunks", "size": 36, )"
            R"("sha256": ")"
            + digest.toLatin1() + R"("}})")
        << u"package.chunks"_s << QString();
    QTest::newRow("with a table of chunk lists")
        << (index + R"({"url": "package.chunklists", "size": 36, "sha256": ")" + digest.toLatin1()
            + R"("}}})")
        << u"package.chunks"_s << u"package.chunklists"_s;
    // A broken table leaves the index to be read whole.
    QTest::newRow("a table without its size")
        << (index + R"({"url": "package.chunklists", "sha256": ")" + digest.toLatin1() + R"("}}})")
        << u"package.chunks"_s << QString();
    QTest::newRow("a table whose digest is short")
        << (index + R"({"url": "package.chunklists", "size": 36, "sha256": "ab"}}})")
        << u"package.chunks"_s << QString();
    QTest::newRow("a table that is no object")
        << (index + R"("package.chunklists"}})") << u"package.chunks"_s << QString();
    QTest::newRow("none") << QByteArray(R"({"files": []})") << QString() << QString();
    QTest::newRow("not JSON") << QByteArray("{") << QString() << QString();
    // The same digest passes in small letters above. A fault in the index entry itself voids the
    // whole reference, while a fault in the table costs just the table.
    QTest::newRow("digest in capitals") << (R"({"chunks": {"url": "a", "size": 36, "sha256": ")"
                                            + digest.toUpper().toLatin1() + R"("}})")
                                        << QString() << QString();
    QTest::newRow("size missing") << (R"({"chunks": {"url": "a", "sha256": ")" + digest.toLatin1()
                                      + R"("}})")
                                  << QString() << QString();
}

void tst_ChunkIndex::reference()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, url);
    QFETCH(QString, lists);
    const ChunkIndexReference reference = chunkIndexReference(document);
    QCOMPARE(reference.url, url);
    // An empty url column stands for a null reference, so one column gives both expectations.
    QCOMPARE(reference.isNull(), url.isEmpty());
    if (!url.isEmpty())
        QCOMPARE(reference.size, 36);
    QCOMPARE(reference.lists.url, lists);
    QCOMPARE(reference.lists.isNull(), lists.isEmpty());
    if (!lists.isEmpty())
        QCOMPARE(reference.lists.size, 36);
}

void tst_ChunkIndex::storedChunk()
{
    QByteArray bytes;
    // The lines repeat every 97, so these 277930 bytes shrink to well under the quarter asked for
    // below.
    for (int i = 0; i < 20000; ++i)
        bytes += "chunk line " + QByteArray::number(i % 97) + '\n';
    const QByteArray stored = compressChunk(bytes.constData(), bytes.size(), 3);
    QVERIFY(!stored.isEmpty() && stored.size() < bytes.size() / 4);
    QVERIFY(stored.size() <= chunkStoredBound(bytes.size()));
    QByteArray out;
    // The original size has to be passed in; the rows of the next test show that it must match
    // exactly.
    QVERIFY(decompressChunk(stored, bytes.size(), &out));
    QCOMPARE(out, bytes);

    // The standard tool reads it as a zstd frame.
    if (QStandardPaths::findExecutable(u"zstd"_s).isEmpty())
        QSKIP("zstd is not installed (scripts/setup --test)");
    QProcess zstd;
    zstd.start(u"zstd"_s, { u"-dc"_s });
    zstd.write(stored);
    // Ends the tool's input. Without it zstd would wait for more bytes and waitForFinished() would
    // time out.
    zstd.closeWriteChannel();
    QVERIFY(zstd.waitForFinished());
    QCOMPARE(zstd.exitCode(), 0);
    QCOMPARE(zstd.readAllStandardOutput(), bytes);
}

void tst_ChunkIndex::storedChunkRefusesOtherFrames_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<qint64>("size");

    const QByteArray bytes(100000, 'z');
    const QByteArray stored = compressChunk(bytes.constData(), bytes.size(), 1);
    // 99999 here and 100001 in the next row, one to each side of the true 100000.
    QTest::newRow("more bytes than promised") << stored << qint64(bytes.size() - 1);
    QTest::newRow("fewer bytes than promised") << stored << qint64(bytes.size() + 1);
    // The size is right for the first frame, so the refusal must come from the bytes left over
    // after it.
    QTest::newRow("a second frame after it") << stored + stored << qint64(bytes.size());
    QTest::newRow("cut short") << stored.left(stored.size() - 1) << qint64(bytes.size());
    // The text is 8 bytes long and 8 are promised, so a matching length must not let bytes through
    // that are no frame.
    QTest::newRow("no frame") << QByteArray("not zstd") << qint64(8);
}

void tst_ChunkIndex::storedChunkRefusesOtherFrames()
{
    QFETCH(QByteArray, stored);
    QFETCH(qint64, size);
    QByteArray out;
    QVERIFY(!decompressChunk(stored, size, &out));
}

void tst_ChunkIndex::chunkLocationIsNamedByDigest()
{
    const QByteArray digest = digestOf("chunk");
    const QString hex = QString::fromLatin1(digest.toHex());
    // The first two hex digits name a directory, which spreads the chunks over up to 256 of them.
    // A digest starting with ab lies in launcher/chunks/ab/, and its file name still has all 64
    // digits.
    QCOMPARE(chunkLocation(digest), u"launcher/chunks/"_s + hex.left(2) + u'/' + hex + u".zst");
}

QTEST_GUILESS_MAIN(tst_ChunkIndex)
#include "tst_chunkindex.moc"
