#include "launcher/documents/chunker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace {

// 256 fixed pseudo-random words (splitmix64 from a fixed seed): the boundaries of every chunk
// ever published depend on them.
constexpr std::array<quint64, 256> makeGear()
{
    std::array<quint64, 256> table {};
    quint64 state = 0x5a657068796e4344ULL;
    for (quint64& word : table) {
        state += 0x9e3779b97f4a7c15ULL;
        quint64 z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word = z ^ (z >> 31);
    }
    return table;
}
constexpr std::array<quint64, 256> kGear = makeGear();

// A mask of the `bits` highest bits: with the hash shifted left per byte, they depend on the
// last 64 bytes.
constexpr quint64 highBits(int bits)
{
    return bits <= 0 ? 0 : ~quint64(0) << (64 - bits);
}

// Pieces are taken into the buffer this large at most, which bounds the bytes moved after a cut.
constexpr qint64 kTakeAtOnce = 64 * 1024;

} // namespace

ChunkSizes ChunkSizes::forAverage(quint32 average)
{
    return { average / 4, average, average * 4 };
}

bool ChunkSizes::valid() const
{
    return average >= 1024 && average <= (1u << 24) && std::has_single_bit(average)
        && minimum == average / 4 && maximum == average * 4;
}

Chunker::Chunker(const ChunkSizes& sizes)
    : m_sizes(sizes)
{
    // Normalized chunking, one bit more before the average and one fewer after it: sizes stay
    // near the average, and cuts fall where they fell before an edit sooner than with two
    // (measured by scripts/bench chunks: a 64 KiB insertion renews 2 chunks instead of 6).
    const int bits = std::countr_zero(sizes.average);
    m_maskSmall = highBits(bits + 1);
    m_maskLarge = highBits(bits - 1);
    m_buffer.resize(qsizetype(sizes.maximum));
}

qint64 Chunker::findCut()
{
    const auto* bytes = reinterpret_cast<const uchar*>(m_buffer.constData());
    const qint64 minimum = m_sizes.minimum;
    const qint64 average = m_sizes.average;
    qint64 i = qMax(m_scanned, minimum);
    // The first `minimum` bytes are never hashed: no cut can fall there.
    for (const qint64 end = qMin(m_length, average); i < end; ++i) {
        m_hash = (m_hash << 1) + kGear[bytes[i]];
        if ((m_hash & m_maskSmall) == 0)
            return i + 1;
    }
    for (; i < m_length; ++i) {
        m_hash = (m_hash << 1) + kGear[bytes[i]];
        if ((m_hash & m_maskLarge) == 0)
            return i + 1;
    }
    m_scanned = qMax(m_length, m_scanned);
    return m_length == qint64(m_sizes.maximum) ? m_length : 0;
}

bool Chunker::emitChunk(qint64 length, const Emit& emit)
{
    const bool go = emit(m_buffer.constData(), length);
    m_length -= length;
    if (m_length > 0)
        std::memmove(m_buffer.data(), m_buffer.constData() + length, size_t(m_length));
    m_scanned = 0;
    m_hash = 0;
    return go;
}

bool Chunker::add(const char* data, qint64 size, const Emit& emit)
{
    while (size > 0) {
        const qint64 take = std::min({ size, qint64(m_sizes.maximum) - m_length, kTakeAtOnce });
        std::memcpy(m_buffer.data() + m_length, data, size_t(take));
        m_length += take;
        data += take;
        size -= take;
        for (qint64 cut = findCut(); cut > 0; cut = findCut()) {
            if (!emitChunk(cut, emit))
                return false;
        }
    }
    return true;
}

bool Chunker::finish(const Emit& emit)
{
    const bool go = m_length == 0 || emitChunk(m_length, emit);
    m_length = 0;
    m_scanned = 0;
    m_hash = 0;
    return go;
}
