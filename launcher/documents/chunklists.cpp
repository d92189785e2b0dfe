/*
 * Writes and reads the binary table that gives each file's chunk count, and checks the separate
 * chunk lists that the table names. chunkListTableBytes() lays out the fields in the order and
 * widths in which ChunkListTable::read() takes them apart, so a change to one needs the same
 * change to the other. A record from find() then goes one of two ways: inlined() is enough for a
 * file of at most one chunk, while a file of more needs its list's bytes passed to
 * readChunkList().
 */
#include "launcher/documents/chunklists.h"

#include "launcher/base/digest.h"
#include "launcher/documents/cdnlayout.h"
#include "launcher/documents/chunkcodec.h"

#include <QBuffer>
#include <QtEndian>
#include <algorithm>
#include <limits>

namespace {

constexpr char kMagic[8] = { 'Z', 'C', 'H', 'U', 'N', 'K', 'L', 'T' };
// 36 bytes: the magic, five 32-bit words and the 64-bit file count. read() depends on this layout
// when it takes the words from offset 8 and the count from offset 28.
constexpr qint64 kHeaderSize = 8 + 4 * 5 + 8;
constexpr qint64 kFileRecordSize = 32 + 8 + 8;
// A list is an index of one file: the index's header and file record, then its chunk records.
constexpr qint64 kListOverhead = 8 + 4 * 5 + 8 + 32 + 8 + 8;
constexpr qint64 kChunkRecordSize = 32 + 4 + 4;

template<typename T> void put(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, qsizetype(sizeof(T)));
}

// The size follows the digest as 8 fixed bytes, so two different files with 32-byte digests cannot
// share a key.
QByteArray keyOf(const QByteArray& digest, qint64 size)
{
    QByteArray key = digest;
    put<quint64>(key, quint64(size));
    return key;
}

// A strict order: of two equal files neither comes before the other, which is how read() notices a
// duplicate.
bool before(const ChunkedFile& a, const ChunkedFile& b)
{
    return a.digest != b.digest ? a.digest < b.digest : a.size < b.size;
}

QByteArray rawSha256(const QByteArray& bytes)
{
    return QByteArray::fromHex(sha256Hex(bytes).toLatin1());
}

bool damaged(QString* error)
{
    if (error)
        *error = QStringLiteral("The chunk list table is damaged.");
    return false;
}

} // namespace

// Three chunks give 84 + 3 * 40 = 204 bytes.
qint64 ListedFile::listSize() const
{
    return kListOverhead + chunkCount * kChunkRecordSize;
}

ChunkedFile ListedFile::inlined() const
{
    ChunkedFile file { digest, size, {} };
    // A single chunk is the whole file, so it takes the file's digest and size. read() accepts one
    // chunk only for a size up to the maximum chunk size, a 32-bit number, so the cast loses
    // nothing for a record from a table. A file of more chunks comes back with none.
    if (chunkCount == 1)
        file.chunks.append({ digest, quint32(size), storedSize });
    return file;
}

QString chunkListLocation(const QByteArray& listDigest)
{
    const QString hex = QString::fromLatin1(listDigest.toHex());
    return kChunkListFolder + u'/' + hex.left(2) + u'/' + hex + kChunkIndexSuffix;
}

QByteArray chunkListBytes(const ChunkSizes& sizes, const ChunkedFile& file)
{
    return chunkIndexBytes(sizes, { file });
}

QByteArray chunkListTableBytes(const ChunkSizes& sizes, QVector<ChunkedFile> files)
{
    // Sorting has to come first: std::unique() drops only neighbours, and read() refuses records
    // out of order.
    std::sort(files.begin(), files.end(), before);
    files.erase(std::unique(files.begin(), files.end(),
                            [](const ChunkedFile& a, const ChunkedFile& b) {
                                return a.digest == b.digest && a.size == b.size;
                            }),
                files.end());
    QByteArray out;
    out.append(kMagic, sizeof kMagic);
    for (const quint32 word : { kChunkListTableFormat, kChunkCompressionZstd, sizes.minimum,
                                sizes.average, sizes.maximum })
        put<quint32>(out, word);
    put<quint64>(out, quint64(files.size()));
    for (const ChunkedFile& file : std::as_const(files)) {
        out.append(file.digest);
        put<quint64>(out, quint64(file.size));
        put<quint64>(out, quint64(file.chunks.size()));
        // The digest is taken over the exact bytes of chunkListBytes(), so the stored list must be
        // made from the same sizes and file or readChunkList() refuses it.
        if (file.chunks.size() == 1)
            put<quint32>(out, file.chunks.first().storedSize);
        else if (file.chunks.size() > 1)
            out.append(rawSha256(chunkListBytes(sizes, file)));
    }
    return out;
}

bool ChunkListTable::read(const QByteArray& bytes, QString* error)
{
    m_files.clear();
    const char* at = bytes.constData();
    const char* end = at + bytes.size();
    if (bytes.size() < kHeaderSize || !std::equal(kMagic, kMagic + 8, at))
        return damaged(error);
    const auto word = [&](int i) {
        return qFromLittleEndian<quint32>(at + 8 + 4 * i);
    };
    if (word(0) != kChunkListTableFormat || word(1) != kChunkCompressionZstd) {
        if (error)
            *error
                = QStringLiteral("The chunk list table has a format this launcher does not read.");
        return false;
    }
    m_sizes = { word(2), word(3), word(4) };
    // A table of 132 bytes has room for (132 - 36) / 48 = 2 records at most, so a count of 3 is
    // refused before reserve() asks for memory.
    const quint64 count = qFromLittleEndian<quint64>(at + 28);
    // Every record takes at least a file record: a count beyond that cannot be.
    if (!m_sizes.valid() || count > quint64((bytes.size() - kHeaderSize) / kFileRecordSize))
        return damaged(error);
    at += kHeaderSize;
    m_files.reserve(qsizetype(count));
    ChunkedFile last;
    for (quint64 n = 0; n < count; ++n) {
        // The count was checked against the fixed parts alone. The 4 or 32 bytes that may follow a
        // record use up room too, so what is left is tested before every read.
        if (end - at < kFileRecordSize)
            return damaged(error);
        ListedFile file;
        file.digest = QByteArray(at, 32);
        const quint64 size = qFromLittleEndian<quint64>(at + 32);
        const quint64 chunks = qFromLittleEndian<quint64>(at + 40);
        at += kFileRecordSize;
        // The index's rule: every chunk but the last is at least the minimum.
        const quint64 most = size / m_sizes.minimum + 1;
        // With a minimum of 4 and a maximum of 16, a file of 40 bytes may have 3 to 11 chunks: 40
        // / 16 rounded up, and 40 / 4 + 1. The sum can wrap for a huge size, but the test of size
        // below refuses such a record anyway.
        const quint64 least = (size + m_sizes.maximum - 1) / m_sizes.maximum;
        if (size > quint64(std::numeric_limits<qint64>::max()) || chunks > most || chunks < least)
            return damaged(error);
        file.size = qint64(size);
        file.chunkCount = qint64(chunks);
        if (chunks == 1) {
            if (end - at < 4)
                return damaged(error);
            file.storedSize = qFromLittleEndian<quint32>(at);
            at += 4;
            if (file.storedSize == 0 || file.storedSize > chunkStoredBound(file.size))
                return damaged(error);
        } else if (chunks > 1) {
            if (end - at < 32)
                return damaged(error);
            file.list = QByteArray(at, 32);
            at += 32;
        }
        // Demanding a strictly ascending order also rules out duplicates, so no insert replaces an
        // earlier record.
        const ChunkedFile current { file.digest, file.size, {} };
        if (n > 0 && !before(last, current))
            return damaged(error);
        last = current;
        m_files.insert(keyOf(file.digest, file.size), file);
    }
    if (at != end) {
        m_files.clear();
        return damaged(error);
    }
    return true;
}

bool ChunkListTable::find(const QByteArray& digest, qint64 size, ListedFile* file) const
{
    const auto found = m_files.constFind(keyOf(digest, size));
    if (found == m_files.cend())
        return false;
    *file = *found;
    return true;
}

QVector<QByteArray> ChunkListTable::lists() const
{
    QVector<QByteArray> out;
    for (const ListedFile& file : m_files) {
        if (file.hasList())
            out.append(file.list);
    }
    return out;
}

bool readChunkList(const QByteArray& bytes, const ChunkSizes& sizes, const ListedFile& listed,
                   ChunkedFile* file, QString* why)
{
    const auto refuse = [why](const QString& text) {
        if (why)
            *why = text;
        return false;
    };
    if (bytes.size() != listed.listSize())
        return refuse(
            QStringLiteral("it has %1 bytes, not %2").arg(bytes.size()).arg(listed.listSize()));
    if (rawSha256(bytes) != listed.list)
        return refuse(QStringLiteral("it is not the one the chunk list table names"));
    // QBuffer wants a pointer to a non-const array. The copy and the buffer must both outlive the
    // reader.
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    ChunkIndexReader reader(&buffer);
    QString error;
    ChunkedFile read;
    if (!reader.readHeader(&error) || !reader.readFile(&read, &error))
        return refuse(error.isEmpty() ? QStringLiteral("it lists no file") : error);
    ChunkedFile more;
    // The digest shows only that the table names these bytes; what they say must still agree with
    // the record. nextFile() has to fail here, because a list holds one file and no more.
    if (reader.sizes() != sizes || reader.fileCount() != 1 || read.digest != listed.digest
        || read.size != listed.size || read.chunks.size() != listed.chunkCount
        || reader.nextFile(&more, &error))
        return refuse(QStringLiteral("it lists another file than the table"));
    *file = read;
    return true;
}
