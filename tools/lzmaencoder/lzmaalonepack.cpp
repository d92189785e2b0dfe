#include "lzmaalonepack.h"

#include <cstdlib>
#include <lzma/LzmaEnc.h>

namespace {

void* encAlloc(void*, size_t size)
{
    return std::malloc(size);
}

void encFree(void*, void* address)
{
    std::free(address);
}

ISzAlloc kEncAlloc = { encAlloc, encFree };

constexpr int kHeaderSize = LZMA_PROPS_SIZE + 8;

} // namespace

void setLzmaAloneDeclaredSize(QByteArray& stream, quint64 size)
{
    if (stream.size() < kHeaderSize)
        return;
    for (int i = 0; i < 8; ++i)
        stream[LZMA_PROPS_SIZE + i] = char((size >> (8 * i)) & 0xff);
}

QByteArray packLzmaAlone(const QByteArray& data, const LzmaAlonePackOptions& options)
{
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = options.level;
    props.writeEndMark = (options.endMarker || !options.storeSize) ? 1 : 0;
    // A dictionary no larger than the data keeps the decoder's memory small.
    props.reduceSize = data.size() < qsizetype(0xFFFFFFFF) ? UInt32(data.size()) : 0xFFFFFFFFu;
    LzmaEncProps_Normalize(&props);

    // Worst case for incompressible data, with room for the range coder's flush and marker.
    const SizeT capacity = SizeT(data.size()) + SizeT(data.size()) / 3 + 256;
    QByteArray out(qsizetype(kHeaderSize + capacity), Qt::Uninitialized);
    SizeT destLen = capacity;
    SizeT propsSize = LZMA_PROPS_SIZE;
    const SRes res = LzmaEncode(reinterpret_cast<Byte*>(out.data()) + kHeaderSize, &destLen,
                                reinterpret_cast<const Byte*>(data.constData()), SizeT(data.size()),
                                &props, reinterpret_cast<Byte*>(out.data()), &propsSize,
                                props.writeEndMark, nullptr, &kEncAlloc, &kEncAlloc);
    if (res != SZ_OK || propsSize != LZMA_PROPS_SIZE)
        return {};
    out.resize(qsizetype(kHeaderSize + destLen));
    setLzmaAloneDeclaredSize(out, options.storeSize ? quint64(data.size()) : ~quint64(0));
    return out;
}
