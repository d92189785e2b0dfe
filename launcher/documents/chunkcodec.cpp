#include "launcher/documents/chunkcodec.h"

#include <zstd.h>

QByteArray compressChunk(const char* data, qint64 size, int level)
{
    QByteArray out(qsizetype(ZSTD_compressBound(size_t(size))), Qt::Uninitialized);
    const size_t written = ZSTD_compress(out.data(), size_t(out.size()), data, size_t(size), level);
    if (ZSTD_isError(written))
        return {};
    out.truncate(qsizetype(written));
    return out;
}

bool decompressChunk(const QByteArray& stored, qint64 size, QByteArray* out)
{
    // One frame exactly: trailing bytes or a second frame make the stored form another one.
    const size_t frame = ZSTD_findFrameCompressedSize(stored.constData(), size_t(stored.size()));
    if (ZSTD_isError(frame) || frame != size_t(stored.size()))
        return false;
    out->resize(qsizetype(size));
    // A frame holding more than `size` fails for want of room; one holding less comes up short.
    const size_t capacity = size_t(size);
    const size_t produced
        = ZSTD_decompress(out->data(), capacity, stored.constData(), size_t(stored.size()));
    return !ZSTD_isError(produced) && produced == capacity;
}

qint64 chunkStoredBound(qint64 size)
{
    return qint64(ZSTD_compressBound(size_t(size)));
}
