#pragma once

#include "launcher/documents/chunkindex.h"

#include <QSet>
#include <QVector>
#include <QtGlobal>
#include <optional>

// Which source a file's bytes come from, chosen by what each costs before anything is fetched.
// A source costs the bytes it still has to fetch and a fixed price per request: a request is a
// round trip and a response's headers, and thousands of them take longer than their bytes say.
namespace SourceCost {

// What one request costs, counted as bytes. 16 KiB is what a line of 50 Mbit/s carries in the
// 2.5 ms that each of the six requests at once spends of a 15 ms round trip, and a response's
// headers besides; small next to a chunk run (up to 4 MiB), large next to a single chunk (25 KiB
// stored, on average), which is the difference that matters.
inline constexpr qint64 kRequestBytes = 16 * 1024;

enum class Source
{
    Chunks,
    Packed,
    Delta,
};

// What one source needs: the bytes to fetch and the requests that fetch them.
struct Need
{
    qint64 bytes = 0;
    qint64 requests = 0;
};

// The sources a file can come from; none: not available.
struct Offers
{
    std::optional<Need> chunks;
    std::optional<Need> packed;
    std::optional<Need> delta;
};

// A need as one figure in bytes, saturating rather than overflowing.
qint64 costOf(const Need& need);

// The cheapest of `offers`; on a tie chunks before the packed file (what it fetches stays useful
// to a later run) and both before a delta (it fails over to them); none when nothing is offered.
std::optional<Source> cheapest(const Offers& offers);

// The requests that fetch `missing` (digests of chunks of `chunks`, a file's list in order) from
// the file's chunk stream: one per run of chunks that follow each other in the stream, of at most
// `runBytes` stored bytes, as ChunkFetcher makes them; one per chunk without a stream. A chunk
// repeated in the file is fetched at its first place.
qint64 chunkRequests(const QVector<ChunkEntry>& chunks, const QSet<QByteArray>& missing,
                     bool stream, qint64 runBytes);

} // namespace SourceCost
