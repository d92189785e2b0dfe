#pragma once

#include "launcher/documents/chunkindex.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

// Per-file chunk lists, so that an update reads the chunk records of the files it changes, not
// the whole index of the game. A file's chunk list is a chunk index holding that file alone,
// stored below the CDN base at chunkListLocation(<SHA-256 of the list>). The document's chunk
// reference names a table of them ("lists"), beside the document and covered by the signed
// record like the index. Binary, little-endian:
//
//   header     "ZCHUNKLT", u32 format (1), u32 compression (1: zstd),
//              u32 minimum, u32 average, u32 maximum chunk size, u64 file count
//   per file   u8[32] SHA-256 of its bytes, u64 size, u64 chunk count, then
//              with one chunk:   u32 that chunk's stored size (its digest and size are the file's)
//              with more:        u8[32] SHA-256 of its chunk list
//              with none:        nothing (an empty file)
//
// Files come in ascending order of digest, then size, each content once, as in the index. A file
// of one chunk has no list of its own: its record says all a list would, in fewer bytes.

constexpr quint32 kChunkListTableFormat = 1;

// One file of a table.
struct ListedFile
{
    QByteArray digest; // 32 raw bytes
    qint64 size = 0;
    qint64 chunkCount = 0;
    quint32 storedSize = 0; // of its one chunk
    QByteArray list; // 32 raw bytes: the SHA-256 of its chunk list, when it has more than one

    bool hasList() const { return chunkCount > 1; }
    // Its chunk list's bytes, which follow from its chunk count.
    qint64 listSize() const;
    // The chunks of a file without a list of its own.
    ChunkedFile inlined() const;
};

// "launcher/chunks/lists/ab/<hex>.chunks": a chunk list's place, named by its own bytes.
QString chunkListLocation(const QByteArray& listDigest);

// The chunk list of `file`: a chunk index holding it alone.
QByteArray chunkListBytes(const ChunkSizes& sizes, const ChunkedFile& file);

// The bytes of a table of `files` (in any order; sorted and made unique here). The lists it names
// are chunkListBytes() of the same files.
QByteArray chunkListTableBytes(const ChunkSizes& sizes, QVector<ChunkedFile> files);

// A table read whole and checked record by record.
class ChunkListTable
{
public:
    // False with `error` set when `bytes` is not a table.
    bool read(const QByteArray& bytes, QString* error);

    ChunkSizes sizes() const { return m_sizes; }
    qint64 fileCount() const { return m_files.size(); }
    // The record of the file with `digest` (raw) and `size`; false when the table lacks it.
    bool find(const QByteArray& digest, qint64 size, ListedFile* file) const;
    // The digests of the chunk lists it names.
    QVector<QByteArray> lists() const;

private:
    ChunkSizes m_sizes;
    QHash<QByteArray, ListedFile> m_files; // by digest + size
};

// The chunks of `listed` from its chunk list's `bytes`: false, with `why` set, unless they are
// the list the table names (its size and digest) and hold exactly that file, cut with `sizes`.
bool readChunkList(const QByteArray& bytes, const ChunkSizes& sizes, const ListedFile& listed,
                   ChunkedFile* file, QString* why);
