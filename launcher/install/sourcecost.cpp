/*
 * Picks the cheapest source for a file by turning bytes and requests into one cost in bytes, and
 * counts the requests that fetching missing chunks takes.
 */
#include "launcher/install/sourcecost.h"

#include <limits>

namespace SourceCost {

qint64 costOf(const Need& need)
{
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    const qint64 bytes = std::max<qint64>(need.bytes, 0);
    const qint64 requests = std::max<qint64>(need.requests, 0);
    // Dividing tests for overflow without causing it; a cost too large to represent saturates.
    if (requests > (kMax - bytes) / kRequestBytes)
        return kMax;
    return bytes + requests * kRequestBytes;
}

std::optional<Source> cheapest(const Offers& offers)
{
    std::optional<Source> best;
    qint64 bestCost = 0;
    const auto consider = [&](const std::optional<Need>& need, Source source) {
        if (!need)
            return;
        const qint64 cost = costOf(*need);
        // The strict comparison lets the earlier source win a tie: chunks, then packed, then
        // delta.
        if (!best || cost < bestCost) {
            best = source;
            bestCost = cost;
        }
    };
    consider(offers.chunks, Source::Chunks);
    consider(offers.packed, Source::Packed);
    consider(offers.delta, Source::Delta);
    return best;
}

qint64 chunkRequests(const QVector<ChunkEntry>& chunks, const QSet<QByteArray>& missing,
                     bool stream, qint64 runBytes)
{
    QSet<QByteArray> lacking = missing;
    qint64 requests = 0;
    qint64 offset = 0; // of the chunk in the stream
    qint64 next = -1; // where the run being gathered would go on
    qint64 run = 0; // its stored bytes
    for (const ChunkEntry& chunk : chunks) {
        const qint64 size = qint64(chunk.storedSize);
        // Removing the digest counts a repeated chunk once, though its later copies still advance
        // the offset.
        if (lacking.remove(chunk.digest)) {
            // With stored sizes 10, 20 and 30, all missing, and runBytes 35, the first two share a
            // request and the third starts another, as 30 + 30 exceeds 35.
            if (!stream || offset != next || run + size > runBytes) {
                ++requests;
                run = 0;
            }
            run += size;
            next = offset + size;
        }
        offset += size;
    }
    return requests;
}

} // namespace SourceCost
