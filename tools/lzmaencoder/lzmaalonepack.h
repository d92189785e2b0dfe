#pragma once

#include <QByteArray>
#include <functional>

struct LzmaAlonePackOptions
{
    int level = 6; // 0 (fastest) to 9 (smallest)
    bool storeSize = true; // false: the size field says "unknown" and the stream ends with a marker
    bool endMarker = false; // also write the end marker when the size is stored
};

// Puts up to `capacity` bytes to pack into `buffer`; returns how many (0 at the end), or -1
// when they cannot be read.
using LzmaPackInput = std::function<qint64(char* buffer, qint64 capacity)>;
// Takes packed bytes; returns false when they cannot be kept.
using LzmaPackOutput = std::function<bool(const char* data, qint64 size)>;
// Told how many input bytes the encoder has packed so far, every few dozen KiB: the input is read
// many MiB ahead of that.
using LzmaPackProgress = std::function<void(quint64 packedInput)>;

// Packs the `size` bytes that `input` delivers into an LZMA-alone stream (13-byte header + raw
// LZMA data) with the SDK encoder, handing the stream to `output` as it is made. Memory stays
// the encoder's own, whatever the size. Fails when the encoder, the input or the output fails,
// or when the input does not deliver exactly `size` bytes.
bool packLzmaAloneStream(quint64 size, const LzmaPackInput& input, const LzmaPackOutput& output,
                         const LzmaAlonePackOptions& options = {},
                         const LzmaPackProgress& progress = {});

// Packs `data` into an LZMA-alone stream. Returns an empty array when the encoder fails.
QByteArray packLzmaAlone(const QByteArray& data, const LzmaAlonePackOptions& options = {});

// Overwrites the declared unpacked size in the header of an LZMA-alone stream.
void setLzmaAloneDeclaredSize(QByteArray& stream, quint64 size);
