#pragma once

#include "launcher/documents/chunker.h"
#include "launcher/documents/chunkindex.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <functional>

class TreeStaging;

// The chunks of a tree, each stored once under the digest of its bytes as a zstd frame:
// immutable, shared by every file, version and package that holds it.
class ChunkStore
{
public:
    ChunkStore(const TreeStaging& tree, const ChunkSizes& sizes, int level);

    ChunkSizes sizes() const { return m_sizes; }

    // Stores one chunk unless the tree has it already (checked by decoding it). Thread-safe.
    bool store(const char* data, qint64 size, ChunkEntry* entry, QString* error);

    int storedNew() const { return m_storedNew; }
    qint64 newBytes() const { return m_newBytes; }

private:
    bool storedAlready(const QString& path, const char* data, qint64 size, quint32* storedSize);

    const TreeStaging& m_tree;
    ChunkSizes m_sizes;
    int m_level;
    QMutex m_mutex;
    QHash<QByteArray, quint32> m_done; // digest -> stored size, for chunks met in this run
    int m_storedNew = 0;
    qint64 m_newBytes = 0;
};

// The stored bytes of a file's chunks, in its order: the offset of a chunk in the stream.
qint64 chunkStreamSize(const ChunkedFile& file);

// Writes the chunk stream of `file`, whose chunks the tree holds, at chunkStreamLocation(): their
// stored bytes one after another, a zstd stream of the whole file. Copied a chunk at a time; a
// stream the tree holds with exactly those bytes stays as it is. `read` is told the stored bytes
// of every chunk read on the way.
bool writeChunkStream(const TreeStaging& tree, const ChunkedFile& file,
                      const std::function<void(qint64 bytes)>& read, QString* error);

// Cuts one content into chunks as its bytes come by and stores them.
class ContentChunks
{
public:
    explicit ContentChunks(ChunkStore& store);

    // Told the bytes of every chunk once it is stored.
    void setStoredObserver(std::function<void(qint64 bytes)> stored)
    {
        m_stored = std::move(stored);
    }

    bool add(const char* data, qint64 size, QString* error);
    // The content's chunk list; `file` gets chunks and size, the caller sets its digest.
    bool finish(ChunkedFile* file, QString* error);

private:
    bool take(const char* chunk, qint64 length);

    ChunkStore& m_store;
    Chunker m_chunker;
    ChunkedFile m_file;
    QString m_error;
    std::function<void(qint64)> m_stored;
};
