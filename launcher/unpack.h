#pragma once

#include <QByteArray>
#include <QString>

// Largest output of one stream, and largest declared size decoded in one piece.
inline constexpr quint64 kLzmaAloneMaxOutput = quint64(1) << 32;

enum class LzmaAloneMode
{
    OnePiece, // the header declares the size: decode straight into a buffer of that size
    Streaming, // no usable size: grow the output until the end marker
};

// How a stream whose header declares `declaredSize` is decoded.
LzmaAloneMode lzmaAloneMode(quint64 declaredSize);

// Decodes one LZMA-alone stream (13-byte header + raw LZMA data) held whole in memory.
// On failure returns false and sets `error` to "Failed to decompress file downloaded from".
bool unpackLzmaAlone(const QByteArray& packed, QByteArray& unpacked, QString* error);
