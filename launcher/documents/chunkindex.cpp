/*
 * Writes and reads the binary list of the chunks each file is cut into, and finds the reference to
 * it in a JSON document. chunkIndexBytes() produces the sorted form; ChunkIndexReader walks it
 * strictly forward, header first, then each file record followed by its chunk records, and stays
 * broken after the first damage. ChunkCatalog runs that reader once over bytes it keeps, remembers
 * where each file's chunk records begin, and afterwards decodes them straight from there.
 */
#include "launcher/documents/chunkindex.h"

#include "launcher/documents/cdnlayout.h"
#include "launcher/documents/chunkcodec.h"

#include <QBuffer>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>
#include <algorithm>
#include <limits>

namespace {

constexpr char kMagic[8] = { 'Z', 'C', 'H', 'U', 'N', 'K', 'I', 'X' };
// 36 bytes: the magic, five 32-bit words from offset 8, and the file count at offset 28.
constexpr qint64 kHeaderSize = 8 + 4 * 5 + 8;
constexpr qint64 kFileRecordSize = 32 + 8 + 8;
constexpr qint64 kChunkRecordSize = 32 + 4 + 4;

template<typename T> void put(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, qsizetype(sizeof(T)));
}

bool isHexDigest(const QString& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

// The writer's sort, the reader's order check and find() all rely on this one order.
bool before(const ChunkedFile& a, const ChunkedFile& b)
{
    return a.digest != b.digest ? a.digest < b.digest : a.size < b.size;
}

} // namespace

ChunkIndexReference chunkIndexReference(const QByteArray& document)
{
    const QJsonValue value = QJsonDocument::fromJson(document).object().value(u"chunks");
    const QJsonObject object = value.toObject();
    // A missing or non-numeric size becomes -1 and fails the test below, as does JSON that does
    // not parse, which yields an empty object.
    ChunkIndexReference reference { object.value(u"url").toString(),
                                    qint64(object.value(u"size").toDouble(-1)),
                                    object.value(u"sha256").toString(),
                                    object.value(u"streams").toBool() };
    if (reference.url.isEmpty() || reference.size <= 0 || !isHexDigest(reference.sha256))
        return {};
    const QJsonObject lists = object.value(u"lists").toObject();
    ChunkListTableReference table { lists.value(u"url").toString(),
                                    qint64(lists.value(u"size").toDouble(-1)),
                                    lists.value(u"sha256").toString() };
    // A broken "lists" entry is left out without rejecting the index reference itself.
    if (!table.url.isEmpty() && table.size > 0 && isHexDigest(table.sha256))
        reference.lists = table;
    return reference;
}

QString chunkLocation(const QByteArray& digest)
{
    const QString hex = QString::fromLatin1(digest.toHex());
    return kChunkFolder + u'/' + hex.left(2) + u'/' + hex + u".zst";
}

QString chunkStreamLocation(const QByteArray& digest)
{
    const QString hex = QString::fromLatin1(digest.toHex());
    return kChunkFolder + QStringLiteral("/files/") + hex.left(2) + u'/' + hex + u".zst";
}

QByteArray chunkIndexBytes(const ChunkSizes& sizes, QVector<ChunkedFile> files)
{
    // std::unique removes only neighbours, so equal files must be sorted together first.
    std::sort(files.begin(), files.end(), before);
    files.erase(std::unique(files.begin(), files.end(),
                            [](const ChunkedFile& a, const ChunkedFile& b) {
                                return a.digest == b.digest && a.size == b.size;
                            }),
                files.end());
    QByteArray out;
    out.append(kMagic, sizeof kMagic);
    for (const quint32 word :
         { kChunkIndexFormat, kChunkCompressionZstd, sizes.minimum, sizes.average, sizes.maximum })
        put<quint32>(out, word);
    put<quint64>(out, quint64(files.size()));
    for (const ChunkedFile& file : std::as_const(files)) {
        // Digests go in raw with no length before them; one that is not 32 bytes would shift every
        // record after it.
        out.append(file.digest);
        put<quint64>(out, quint64(file.size));
        put<quint64>(out, quint64(file.chunks.size()));
        for (const ChunkEntry& chunk : file.chunks) {
            out.append(chunk.digest);
            put<quint32>(out, chunk.size);
            put<quint32>(out, chunk.storedSize);
        }
    }
    return out;
}

ChunkIndexReader::ChunkIndexReader(QIODevice* device)
    : m_device(device)
{ }

bool ChunkIndexReader::read(char* data, qint64 size)
{
    return !m_broken && m_device->read(data, size) == size;
}

bool ChunkIndexReader::damaged(QString* error)
{
    // The flag is never reset: every later read fails, so nothing is decoded from a misaligned
    // position.
    m_broken = true;
    if (error)
        *error = QStringLiteral("The chunk index is damaged.");
    return false;
}

bool ChunkIndexReader::readHeader(QString* error)
{
    char header[kHeaderSize];
    if (!read(header, kHeaderSize) || !std::equal(kMagic, kMagic + 8, header))
        return damaged(error);
    const auto word = [&](int i) {
        return qFromLittleEndian<quint32>(header + 8 + 4 * i);
    };
    if (word(0) != kChunkIndexFormat || word(1) != kChunkCompressionZstd) {
        m_broken = true;
        if (error)
            *error = QStringLiteral("The chunk index has a format this launcher does not read.");
        return false;
    }
    m_sizes = { word(2), word(3), word(4) };
    const quint64 count = qFromLittleEndian<quint64>(header + 28);
    // Valid sizes have a minimum of at least 256, which nextFile() needs in order to divide by it.
    if (!m_sizes.valid() || count > quint64(std::numeric_limits<qint64>::max()))
        return damaged(error);
    m_fileCount = qint64(count);
    return true;
}

bool ChunkIndexReader::nextFile(ChunkedFile* file, QString* error)
{
    ChunkEntry skipped;
    // Unread chunks are passed over with nextChunk(), so they are checked too and the device ends
    // up at the next file record.
    while (m_chunksLeft > 0) {
        if (!nextChunk(&skipped, error))
            return false;
    }
    if (m_broken)
        return damaged(error);
    // After the last file one more byte is asked for; getting one means trailing data, which
    // counts as damage.
    if (m_filesRead == m_fileCount) {
        char extra;
        return m_device->read(&extra, 1) == 0 ? false : damaged(error);
    }
    char record[kFileRecordSize];
    if (!read(record, kFileRecordSize))
        return damaged(error);
    ChunkedFile read;
    read.digest = QByteArray(record, 32);
    const quint64 size = qFromLittleEndian<quint64>(record + 32);
    const quint64 count = qFromLittleEndian<quint64>(record + 40);
    // Every chunk but the last is at least the minimum: more chunks than that cannot add up.
    const quint64 most = size / m_sizes.minimum + 1;
    // Rounded up. With chunks of 16384 to 262144 bytes, a file of 300000 needs 2 to 19 of them. A
    // huge size may wrap this sum, but the next test refuses such a size anyway.
    const quint64 least = (size + m_sizes.maximum - 1) / m_sizes.maximum;
    if (size > quint64(std::numeric_limits<qint64>::max()) || count > most || count < least)
        return damaged(error);
    read.size = qint64(size);
    // The order is strict, so a repeated file is damage as well. A last size of -1 means there is
    // no previous file.
    if (m_lastSize >= 0 && !before(ChunkedFile { m_lastDigest, m_lastSize, {} }, read))
        return damaged(error);
    m_lastDigest = read.digest;
    m_lastSize = read.size;
    m_chunksLeft = qint64(count);
    m_bytesLeft = read.size;
    ++m_filesRead;
    *file = read;
    return true;
}

bool ChunkIndexReader::nextChunk(ChunkEntry* chunk, QString* error)
{
    if (m_broken)
        return damaged(error);
    // The end of the list returns false with error untouched; callers tell it from damage by that
    // or by m_broken.
    if (m_chunksLeft == 0)
        return false;
    char record[kChunkRecordSize];
    if (!read(record, kChunkRecordSize))
        return damaged(error);
    ChunkEntry read { QByteArray(record, 32), qFromLittleEndian<quint32>(record + 32),
                      qFromLittleEndian<quint32>(record + 36) };
    --m_chunksLeft;
    m_bytesLeft -= read.size;
    const bool last = m_chunksLeft == 0;
    // The remaining bytes were already reduced by this chunk: below zero the chunks exceed the
    // file, and above zero after the last one they fall short. For 300000 bytes, 262144 then 37856
    // ends at exactly 0.
    if (read.size == 0 || read.size > m_sizes.maximum || (!last && read.size < m_sizes.minimum)
        || m_bytesLeft < 0 || (last && m_bytesLeft != 0) || read.storedSize == 0
        || read.storedSize > chunkStoredBound(read.size))
        return damaged(error);
    *chunk = read;
    return true;
}

bool ChunkIndexReader::readChunks(ChunkedFile* file, QString* error)
{
    file->chunks.clear();
    // Grown as records arrive: the count is only what the index claims.
    file->chunks.reserve(qMin<qint64>(m_chunksLeft, 4096));
    ChunkEntry chunk;
    while (nextChunk(&chunk, error))
        file->chunks.append(chunk);
    // nextChunk() returns false both at the end and for damage, so the flag decides.
    return !m_broken;
}

bool ChunkIndexReader::readFile(ChunkedFile* file, QString* error)
{
    return nextFile(file, error) && readChunks(file, error);
}

bool ChunkIndexReader::find(const QByteArray& digest, qint64 size, ChunkedFile* file,
                            QString* error)
{
    const ChunkedFile wanted { digest, size, {} };
    while (nextFile(file, error)) {
        // The file that ends the search has already been taken from the device, so a later call
        // goes on after it.
        if (before(wanted, *file))
            return false;
        // Neither comes before the other, so digest and size are both equal.
        if (!before(*file, wanted))
            return readChunks(file, error);
    }
    return false;
}

QByteArray ChunkCatalog::keyOf(const QByteArray& digest, qint64 size)
{
    QByteArray key = digest;
    // The size is appended at a fixed width of 8 bytes, so a 32-byte digest gives a 40-byte key.
    put<quint64>(key, quint64(size));
    return key;
}

bool ChunkCatalog::read(const QByteArray& index, QString* error)
{
    m_files.clear();
    // The bytes are kept because the places in m_files are offsets into them; the two must be
    // replaced together.
    m_index = index;
    QBuffer buffer(&m_index);
    buffer.open(QIODevice::ReadOnly);
    ChunkIndexReader reader(&buffer);
    if (!reader.readHeader(error))
        return false;
    m_sizes = reader.sizes();
    // Grown as records arrive: the count is only what the index claims.
    m_files.reserve(qsizetype(std::min<qint64>(reader.fileCount(), 1 << 16)));
    ChunkedFile file;
    ChunkEntry chunk;
    // A local text, empty at the start, tells damage from a normal end even when the caller passes
    // no error or one that already holds text.
    QString damage;
    while (reader.nextFile(&file, &damage)) {
        // nextFile() has consumed just the file record, so the position is that of the first chunk
        // record.
        Place place { qsizetype(buffer.pos()), 0 };
        while (reader.nextChunk(&chunk, &damage))
            ++place.count;
        // Checked before the insertion, so a file whose chunks were only partly read is not added.
        if (!damage.isEmpty())
            break;
        m_files.insert(keyOf(file.digest, file.size), place);
    }
    if (!damage.isEmpty()) {
        m_files.clear();
        if (error)
            *error = damage;
        return false;
    }
    return true;
}

bool ChunkCatalog::chunksOf(const QByteArray& digest, qint64 size,
                            QVector<ChunkEntry>* chunks) const
{
    const auto found = m_files.constFind(keyOf(digest, size));
    if (found == m_files.cend())
        return false;
    chunks->clear();
    chunks->reserve(found->count);
    // No checks are repeated here: read() keeps a place only after the reader has checked all its
    // records.
    const char* record = m_index.constData() + found->offset;
    for (qsizetype k = 0; k < found->count; ++k, record += kChunkRecordSize) {
        chunks->append({ QByteArray(record, 32), qFromLittleEndian<quint32>(record + 32),
                         qFromLittleEndian<quint32>(record + 36) });
    }
    return true;
}

QSet<QByteArray> ChunkCatalog::listed(const QSet<QByteArray>& digests) const
{
    QSet<QByteArray> found;
    if (digests.isEmpty())
        return found;
    for (const Place& place : m_files) {
        const char* record = m_index.constData() + place.offset;
        for (qsizetype k = 0; k < place.count; ++k, record += kChunkRecordSize) {
            // The lookup borrows the index's bytes to avoid a copy per record. What goes into the
            // result is a real copy, since the set may outlive the catalog.
            const QByteArray digest = QByteArray::fromRawData(record, 32);
            if (digests.contains(digest))
                found.insert(QByteArray(record, 32));
        }
    }
    return found;
}
