// The LZMA-alone unpacker on arbitrary streams.
#include "launcher/unpack.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Keep allocations small: a header may legitimately ask for a 4 GiB buffer or dictionary,
    // which says nothing about the decoder's correctness. 1 MiB still spans many 64 KiB output
    // steps and keeps each run quick (a 64 MiB bound ran five times fewer inputs).
    if (size >= 13) {
        quint64 declared = 0;
        for (int i = 0; i < 8; ++i)
            declared |= quint64(data[5 + i]) << (8 * i);
        const quint32 dictionary = quint32(data[1]) | quint32(data[2]) << 8 | quint32(data[3]) << 16
            | quint32(data[4]) << 24;
        if ((lzmaAloneMode(declared) == LzmaAloneMode::OnePiece && declared > (1u << 20))
            || dictionary > (1u << 20))
            return -1;
    }
    const QByteArray packed
        = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    QByteArray unpacked;
    QString error;
    if (!unpackLzmaAlone(packed, unpacked, &error) && error.isEmpty())
        std::abort(); // a failure must always say so
    return 0;
}
