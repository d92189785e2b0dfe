#pragma once

#include "chunkindex.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>
#include <functional>

// Where a chunk's bytes may already lie on disk: in an installed file, the old version of the
// file being assembled, or a staging area. Only believed after its digest is checked.
struct LocalChunk
{
    QString path;
    qint64 offset = 0;
};

// What an assembly took from where.
struct AssemblyCounts
{
    int local = 0; // chunks copied from disk
    int fetched = 0; // chunks fetched
    qint64 fetchedBytes = 0; // stored bytes fetched
    qint64 written = 0; // bytes of the assembled file
};

// Builds a file from its ordered chunk list. Each chunk is copied from disk where `local` names
// a place holding exactly its bytes, otherwise fetched in its stored form, decoded within its
// size and checked by digest. The caller judges the whole file (size and SHA-256) before it is
// put in place, as for any other way of obtaining it.
class ChunkAssembly
{
public:
    // Fetches the stored form of `chunk` (at most its stored size); false with a reason.
    using Fetch = std::function<bool(const ChunkEntry& chunk, QByteArray* stored, QString* error)>;

    ChunkAssembly(QHash<QByteArray, LocalChunk> local, Fetch fetch);

    // Writes the chunks in order to `target` (created or truncated). Returns the SHA-256 text of
    // what was written; empty on failure, with the reason in `error`.
    QString assemble(const QString& target, const QVector<ChunkEntry>& chunks,
                     AssemblyCounts* counts, QString* error);

private:
    bool readLocal(const ChunkEntry& chunk, QByteArray* bytes) const;
    bool fetchChunk(const ChunkEntry& chunk, QByteArray* bytes, QString* error) const;

    QHash<QByteArray, LocalChunk> m_local; // by chunk digest
    Fetch m_fetch;
};
