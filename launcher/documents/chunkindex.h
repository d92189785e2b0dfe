#pragma once

#include "launcher/documents/chunker.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QVector>

class QIODevice;

// The chunk index of a package or asset set: for each file, by the digest of its bytes, the
// ordered chunks it is cut into. Binary, little-endian, read front to back in bounded memory:
//
//   header     "ZCHUNKIX", u32 format (1), u32 compression (1: zstd),
//              u32 minimum, u32 average, u32 maximum chunk size, u64 file count
//   per file   u8[32] SHA-256 of its bytes, u64 size, u64 chunk count,
//              then per chunk: u8[32] SHA-256 of the chunk's bytes, u32 size, u32 stored size
//
// Files come in ascending order of digest, then size, each content once. Every chunk but a
// file's last is at least the minimum and none exceeds the maximum; a file's chunks add up to
// its size. A chunk is stored below the CDN base at chunkLocation(digest).

constexpr quint32 kChunkIndexFormat = 1;
constexpr quint32 kChunkCompressionZstd = 1;

struct ChunkEntry
{
    QByteArray digest; // 32 raw bytes
    quint32 size = 0;
    quint32 storedSize = 0; // of its stored (compressed) form
    bool operator==(const ChunkEntry&) const = default;
};

struct ChunkedFile
{
    QByteArray digest; // 32 raw bytes
    qint64 size = 0;
    QVector<ChunkEntry> chunks;
};

// Where a document finds its table of per-file chunk lists (see chunklists.h): the key "lists"
// of its chunk reference, {"url": <relative to the document>, "size": n, "sha256": <hex>}.
struct ChunkListTableReference
{
    QString url;
    qint64 size = 0;
    QString sha256;

    bool isNull() const { return url.isEmpty(); }
};

// Where the document that lists a package's files finds its chunk index: the key "chunks" of a
// package or asset document, {"url": <relative to the document>, "size": n, "sha256": <hex>}.
// Launchers that do not know it ignore the key. With "streams": true, every file of more than
// one chunk is also stored as its chunks one after another (its chunk stream, a zstd stream of
// the whole file), so that a run of a file's chunks is one range request. With "lists", an
// update can fetch the chunk lists of the files it changes instead of the whole index; launchers
// that do not know that key read the whole index.
struct ChunkIndexReference
{
    QString url;
    qint64 size = 0;
    QString sha256;
    bool streams = false;
    ChunkListTableReference lists {}; // null: the tree has no per-file lists, or a broken reference

    bool isNull() const { return url.isEmpty(); }
};

// The reference in a package or asset document; a null one when it has none or a broken one.
ChunkIndexReference chunkIndexReference(const QByteArray& document);

// "launcher/chunks/ab/<hex>.zst": a chunk's place below the CDN base, named by its bytes.
QString chunkLocation(const QByteArray& digest);

// "launcher/chunks/files/ab/<hex>.zst": the chunk stream of the file whose bytes have `digest`.
QString chunkStreamLocation(const QByteArray& digest);

// The bytes of an index holding `files` (in any order; sorted and made unique here).
QByteArray chunkIndexBytes(const ChunkSizes& sizes, QVector<ChunkedFile> files);

// Reads an index front to back, checking every record before handing it out.
class ChunkIndexReader
{
public:
    explicit ChunkIndexReader(QIODevice* device);

    bool readHeader(QString* error);
    ChunkSizes sizes() const { return m_sizes; }
    qint64 fileCount() const { return m_fileCount; }

    // The next file (its chunks unread, skipping those of the previous one); false at the end
    // (error untouched) or for damage (error set).
    bool nextFile(ChunkedFile* file, QString* error);
    // The next chunk of the current file; false after its last one (error untouched) or for
    // damage (error set).
    bool nextChunk(ChunkEntry* chunk, QString* error);
    // The whole chunk list of the next file.
    bool readFile(ChunkedFile* file, QString* error);

    // Finds the file with `digest` (raw) and `size` and reads its chunk list; false when the
    // index does not have it (error untouched) or is damaged (error set). Reads from the
    // current place on: files are in order, so a search stops at the first larger one.
    bool find(const QByteArray& digest, qint64 size, ChunkedFile* file, QString* error);

private:
    bool readChunks(ChunkedFile* file, QString* error);
    bool read(char* data, qint64 size);
    bool damaged(QString* error);

    QIODevice* m_device;
    ChunkSizes m_sizes;
    qint64 m_fileCount = 0;
    qint64 m_filesRead = 0;
    qint64 m_chunksLeft = 0; // of the current file
    qint64 m_bytesLeft = 0; // of the current file
    QByteArray m_lastDigest; // of the previous file, for the order
    qint64 m_lastSize = -1;
    bool m_broken = false;
};

// A verified chunk index read once, front to back, into a map from file (digest and size) to
// where its chunk records lie in the index's bytes. Looking a file up costs its own chunks, not
// the files before it. Read it on a worker: a large game's index takes a noticeable moment.
class ChunkCatalog
{
public:
    // Reads and checks every record of `index`; false with `error` set when it is damaged.
    bool read(const QByteArray& index, QString* error);

    qint64 fileCount() const { return m_files.size(); }
    ChunkSizes sizes() const { return m_sizes; }
    // The ordered chunk list of the file with `digest` (raw) and `size`; false when the index
    // does not list it.
    bool chunksOf(const QByteArray& digest, qint64 size, QVector<ChunkEntry>* chunks) const;
    // Of the chunk digests in `digests`, those some file of the index is cut into.
    QSet<QByteArray> listed(const QSet<QByteArray>& digests) const;

private:
    struct Place
    {
        qsizetype offset = 0; // of the first chunk record
        qsizetype count = 0;
    };
    static QByteArray keyOf(const QByteArray& digest, qint64 size);

    QByteArray m_index;
    ChunkSizes m_sizes;
    QHash<QByteArray, Place> m_files;
};
