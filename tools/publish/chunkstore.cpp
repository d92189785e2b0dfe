/*
 * Stores content as compressed chunks named by their digest, then joins the chunks of a file into
 * one stream. ContentChunks feeds bytes to its chunker, and each chunk cut goes through take() to
 * ChunkStore::store(), which reuses or writes it and fills a ChunkEntry; the entries gather in the
 * ChunkedFile that finish() hands out. writeChunkStream() reads the stored chunks back, so they
 * must be in the tree and the file's digest set before it runs. Threads that share a store share
 * its table of finished chunks and its counters under one mutex.
 */
#include "chunkstore.h"

#include "failure.h"
#include "launcher/base/digest.h"
#include "launcher/documents/chunkcodec.h"
#include "treestaging.h"

#include <QFile>
#include <QMutexLocker>
#include <cstring>

ChunkStore::ChunkStore(const TreeStaging& tree, const ChunkSizes& sizes, int level)
    : m_tree(tree)
    , m_sizes(sizes)
    , m_level(level)
{ }

bool ChunkStore::storedAlready(const QString& path, const char* data, qint64 size,
                               quint32* storedSize)
{
    QFile file(m_tree.path(path));
    // The size check comes before readAll(), so an oversized file under this name is never loaded
    // into memory.
    if (!file.open(QIODevice::ReadOnly) || file.size() > chunkStoredBound(size))
        return false;
    // Trust the bytes, not the name: a damaged chunk is written again.
    const QByteArray stored = file.readAll();
    QByteArray decoded;
    if (!decompressChunk(stored, size, &decoded)
        || std::memcmp(decoded.constData(), data, size_t(size)) != 0)
        return false;
    *storedSize = quint32(stored.size());
    return true;
}

bool ChunkStore::store(const char* data, qint64 size, ChunkEntry* entry, QString* error)
{
    Sha256 hash;
    hash.add(data, size);
    const QByteArray digest = QByteArray::fromHex(hash.hex().toLatin1());
    if (digest.size() != 32)
        return fail(error, QStringLiteral("Cannot hash a chunk."));
    *entry = { digest, quint32(size), 0 };
    {
        // The lock covers only the lookup: compressing and writing run outside it, so threads can
        // work on different chunks at once.
        QMutexLocker lock(&m_mutex);
        const auto it = m_done.constFind(digest);
        if (it != m_done.constEnd()) {
            entry->storedSize = *it;
            return true;
        }
    }
    const QString path = chunkLocation(digest);
    quint32 storedSize = 0;
    bool stored = false;
    if (!storedAlready(path, data, size, &storedSize)) {
        const QByteArray frame = compressChunk(data, size, m_level);
        if (frame.isEmpty())
            return fail(error, QStringLiteral("Compressing a chunk failed."));
        if (!m_tree.writeFile(path, frame, error))
            return false;
        storedSize = quint32(frame.size());
        stored = true;
    }
    entry->storedSize = storedSize;
    QMutexLocker lock(&m_mutex);
    // Two threads can store the same new chunk at the same time. Whichever gets here first counts
    // it; the other finds the digest in m_done and adds nothing.
    if (!m_done.contains(digest) && stored) {
        ++m_storedNew;
        m_newBytes += storedSize;
    }
    m_done.insert(digest, storedSize);
    return true;
}

ContentChunks::ContentChunks(ChunkStore& store)
    : m_store(store)
    , m_chunker(store.sizes())
{ }

// The chunker's callback returns only a bool, so the reason for a failure waits in m_error until
// add() or finish() passes it on.
bool ContentChunks::take(const char* chunk, qint64 length)
{
    ChunkEntry entry;
    if (!m_store.store(chunk, length, &entry, &m_error))
        return false;
    m_file.chunks.append(entry);
    m_file.size += length;
    if (m_stored)
        m_stored(length);
    return true;
}

bool ContentChunks::add(const char* data, qint64 size, QString* error)
{
    return m_chunker.add(data, size, [this](const char* d, qint64 n) { return take(d, n); })
        || fail(error, m_error);
}

// m_file is not cleared here, so one object serves one content.
bool ContentChunks::finish(ChunkedFile* file, QString* error)
{
    if (!m_chunker.finish([this](const char* d, qint64 n) { return take(d, n); }))
        return fail(error, m_error);
    *file = m_file;
    return true;
}

qint64 chunkStreamSize(const ChunkedFile& file)
{
    qint64 size = 0;
    for (const ChunkEntry& chunk : file.chunks)
        size += chunk.storedSize;
    return size;
}

bool writeChunkStream(const TreeStaging& tree, const ChunkedFile& file,
                      const std::function<void(qint64 bytes)>& read, QString* error)
{
    const auto storedChunk = [&](qsizetype index, QByteArray* bytes, QString* error) {
        const ChunkEntry& chunk = file.chunks[index];
        QFile stored(tree.path(chunkLocation(chunk.digest)));
        if (!stored.open(QIODevice::ReadOnly))
            return fail(
                error,
                QStringLiteral("Cannot read %1: %2").arg(stored.fileName(), stored.errorString()));
        *bytes = stored.read(qint64(chunk.storedSize) + 1);
        if (bytes->size() != qsizetype(chunk.storedSize))
            return fail(
                error,
                QStringLiteral("%1 changed while it was being published.").arg(stored.fileName()));
        if (read)
            read(bytes->size());
        return true;
    };
    return tree.writePieces(chunkStreamLocation(file.digest), chunkStreamSize(file),
                            file.chunks.size(), storedChunk, error);
}
