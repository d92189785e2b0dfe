// The LZMA-alone decoder on arbitrary streams, whole and fed in pieces.
#include "launcher/install/unpack.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A header may legitimately ask the whole-stream decoder for a 4 GiB dictionary, which says
    // nothing about the decoder's correctness; the document-bound one below never allocates it.
    quint64 declared = kLzmaAloneNoSize;
    if (size >= 13) {
        declared = 0;
        for (int i = 0; i < 8; ++i)
            declared |= quint64(data[5 + i]) << (8 * i);
    }
    const quint32 dictionary = size >= 5
        ? quint32(data[1]) | quint32(data[2]) << 8 | quint32(data[3]) << 16 | quint32(data[4]) << 24
        : 0;
    const QByteArray packed
        = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    QByteArray whole;
    bool wholeOk = false;
    if (dictionary <= (1u << 20)) {
        QString error;
        wholeOk = unpackLzmaAlone(packed, whole, &error);
        if (!wholeOk && error.isEmpty())
            std::abort(); // a failure must always say so
    }

    // As the installer reads it: a document size (the declared one when stored, else a size
    // taken from the data; at most 1 MiB, since a document of gigabytes may rightly allow a
    // dictionary of gigabytes), pieces of a size taken from the data.
    const quint64 documentSize = declared != kLzmaAloneNoSize
        ? qMin<quint64>(declared, 1u << 20)
        : (size > 0 ? data[size - 1] * 97u : 0u);
    const qsizetype piece = size > 1 ? 1 + data[size / 2] % 61 : 1;
    LzmaAloneDecoder decoder = LzmaAloneDecoder::forDocument(documentSize);
    QByteArray streamed;
    const LzmaAloneDecoder::Output keep = [&streamed](const char* bytes, qsizetype n) {
        streamed.append(bytes, n);
        return true;
    };
    bool ok = true;
    for (qsizetype at = 0; at < packed.size() && ok; at += piece)
        ok = decoder.feed(packed.constData() + at, qMin(piece, packed.size() - at), keep);
    ok = ok && decoder.finish(keep);
    if (quint64(streamed.size()) > documentSize || quint64(streamed.size()) != decoder.produced())
        std::abort(); // never more than the document promises
    // A stored size that the document gives too decodes the same whole and in pieces.
    const bool comparable = declared == documentSize && dictionary <= (1u << 20);
    if (comparable && (ok != wholeOk || (ok && streamed != whole)))
        std::abort();
    return 0;
}
