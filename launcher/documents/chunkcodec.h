#pragma once

#include <QByteArray>
#include <QtGlobal>

// One chunk's stored form: a zstd frame of its bytes, decoded on its own.

// zstd level the publisher stores chunks at unless told otherwise.
constexpr int kDefaultChunkLevel = 19;

// The stored form of `size` bytes at `data`, at zstd `level` (1 to 19). Empty on failure.
QByteArray compressChunk(const char* data, qint64 size, int level);

// Decodes `stored` into `out`, which must then hold exactly `size` bytes; nothing beyond `size`
// is ever written, whatever the frame claims. False for a frame that does not decode to exactly
// that many bytes.
bool decompressChunk(const QByteArray& stored, qint64 size, QByteArray* out);

// The largest stored form of a chunk of `size` bytes.
qint64 chunkStoredBound(qint64 size);
