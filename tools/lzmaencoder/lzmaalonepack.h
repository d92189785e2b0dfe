#pragma once

#include <QByteArray>

struct LzmaAlonePackOptions
{
    int level = 6; // 0 (fastest) to 9 (smallest)
    bool storeSize = true; // false: the size field says "unknown" and the stream ends with a marker
    bool endMarker = false; // also write the end marker when the size is stored
};

// Packs `data` into an LZMA-alone stream (13-byte header + raw LZMA data) with the SDK encoder.
// Returns an empty array when the encoder fails.
QByteArray packLzmaAlone(const QByteArray& data, const LzmaAlonePackOptions& options = {});

// Overwrites the declared unpacked size in the header of an LZMA-alone stream.
void setLzmaAloneDeclaredSize(QByteArray& stream, quint64 size);
