#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <functional>

// Chunk sizes of a content-defined chunker: min = avg / 4, max = avg * 4, avg a power of two.
struct ChunkSizes
{
    quint32 minimum = 0;
    quint32 average = 0;
    quint32 maximum = 0;

    static ChunkSizes forAverage(quint32 average);
    bool valid() const;
    bool operator==(const ChunkSizes&) const = default;
};

// The average the publisher cuts with (see the README: what a small edit costs against the
// size of the index and the number of requests).
constexpr quint32 kDefaultChunkAverage = 64 * 1024;

// Cuts a stream of bytes into chunks whose boundaries depend only on the bytes near them
// (FastCDC: a gear hash with normalized chunking), so an insertion or a deletion changes the
// chunks around it and no others. Fed piece by piece; it holds at most one maximum chunk.
// The boundaries are part of the published format: the gear table and the masks never change.
class Chunker
{
public:
    // Receives each chunk in order; returning false stops the chunker.
    using Emit = std::function<bool(const char* data, qint64 size)>;

    explicit Chunker(const ChunkSizes& sizes);

    // False when `emit` stopped it.
    bool add(const char* data, qint64 size, const Emit& emit);
    // Emits what is left as the last chunk (nothing for an empty stream) and starts over.
    bool finish(const Emit& emit);

private:
    // Length of the first chunk in the buffer, or 0 when more bytes are needed to know it.
    qint64 findCut();
    bool emitChunk(qint64 length, const Emit& emit);

    ChunkSizes m_sizes;
    quint64 m_maskSmall = 0; // before the average: harder to match
    quint64 m_maskLarge = 0; // after it: easier
    QByteArray m_buffer;
    qint64 m_length = 0; // bytes held
    qint64 m_scanned = 0; // bytes of the held ones already hashed
    quint64 m_hash = 0;
};
