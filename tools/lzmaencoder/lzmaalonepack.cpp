/*
 * Packs data into an LZMA-alone stream by adapting caller-supplied callables to the C callbacks of
 * the LZMA SDK. The packing function writes the header first, then lets the encoder pull input and
 * push output through small adapter structs that live on its stack. The in-memory variant supplies
 * callables over byte arrays and goes the same way. Since the header goes out before any input is
 * read, a wrong size shows only at the end, when output has already been handed over.
 */
#include "lzmaalonepack.h"

#include <cstdlib>
#include <cstring>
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

// The SDK's stream interfaces over our callables; the interface comes first, as the SDK casts.
struct InputStream
{
    ISeqInStream stream;
    const LzmaPackInput* input;
    quint64 delivered = 0;
    bool failed = false;
};

struct OutputStream
{
    ISeqOutStream stream;
    const LzmaPackOutput* output;
};

SRes readInput(void* p, void* buffer, size_t* size)
{
    auto* in = static_cast<InputStream*>(p);
    const qint64 read = (*in->input)(static_cast<char*>(buffer), qint64(*size));
    if (read < 0) {
        // Remembered apart from the returned code, so that the final check sees it whatever the
        // encoder reports.
        in->failed = true;
        *size = 0;
        return SZ_ERROR_READ;
    }
    *size = size_t(read);
    in->delivered += quint64(read);
    return SZ_OK;
}

// The SDK takes a count smaller than the one it passed as a write error, so 0 stops the encoding.
size_t writeOutput(void* p, const void* data, size_t size)
{
    auto* out = static_cast<OutputStream*>(p);
    return (*out->output)(static_cast<const char*>(data), qint64(size)) ? size : 0;
}

struct ProgressSink
{
    ICompressProgress progress;
    const LzmaPackProgress* report;
};

SRes reportProgress(void* p, UInt64 inSize, UInt64)
{
    auto* sink = static_cast<ProgressSink*>(p);
    // The SDK passes all ones when the input position is unknown; that is not reported.
    if (inSize != UInt64(-1))
        (*sink->report)(quint64(inSize));
    return SZ_OK;
}

// Frees the encoder on every way out of the packing function; the handle is null when creation
// failed.
struct EncoderHandle
{
    CLzmaEncHandle handle = LzmaEnc_Create(&kEncAlloc);
    ~EncoderHandle()
    {
        if (handle)
            LzmaEnc_Destroy(handle, &kEncAlloc, &kEncAlloc);
    }
};

} // namespace

// Writes the size little-endian behind the property bytes: 0x1234 becomes 34 12 and six zero
// bytes. A stream shorter than the header is left as it is.
void setLzmaAloneDeclaredSize(QByteArray& stream, quint64 size)
{
    if (stream.size() < kHeaderSize)
        return;
    for (int i = 0; i < 8; ++i)
        stream[LZMA_PROPS_SIZE + i] = char((size >> (8 * i)) & 0xff);
}

bool packLzmaAloneStream(quint64 size, const LzmaPackInput& input, const LzmaPackOutput& output,
                         const LzmaAlonePackOptions& options, const LzmaPackProgress& progress)
{
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = options.level;
    // Without a stored size the marker is the only sign of the end, so it is then written whatever
    // endMarker says.
    props.writeEndMark = (options.endMarker || !options.storeSize) ? 1 : 0;
    // A dictionary no larger than the data keeps the decoder's memory small.
    props.reduceSize = size < 0xFFFFFFFFull ? UInt32(size) : 0xFFFFFFFFu;
    // Derives the unset parameters from the level and applies reduceSize to the dictionary, so
    // both have to be set before this.
    LzmaEncProps_Normalize(&props);

    EncoderHandle encoder;
    if (!encoder.handle || LzmaEnc_SetProps(encoder.handle, &props) != SZ_OK)
        return false;
    unsigned char header[kHeaderSize];
    SizeT propsSize = LZMA_PROPS_SIZE;
    if (LzmaEnc_WriteProperties(encoder.handle, header, &propsSize) != SZ_OK
        || propsSize != LZMA_PROPS_SIZE)
        return false;
    // Eight 0xFF bytes stand for an unknown size.
    const quint64 declared = options.storeSize ? size : ~quint64(0);
    for (int i = 0; i < 8; ++i)
        header[LZMA_PROPS_SIZE + i] = static_cast<unsigned char>((declared >> (8 * i)) & 0xff);
    if (!output(reinterpret_cast<const char*>(header), kHeaderSize))
        return false;

    InputStream in { { readInput }, &input };
    OutputStream out { { writeOutput }, &output };
    ProgressSink sink { { reportProgress }, &progress };
    const SRes result = LzmaEnc_Encode(encoder.handle, &out.stream, &in.stream,
                                       progress ? &sink.progress : nullptr, &kEncAlloc, &kEncAlloc);
    // The encoder treats early end of input as success, so the delivered count is compared with
    // the size promised in the header.
    return result == SZ_OK && !in.failed && in.delivered == size;
}

QByteArray packLzmaAlone(const QByteArray& data, const LzmaAlonePackOptions& options)
{
    qsizetype position = 0;
    const LzmaPackInput input = [&](char* buffer, qint64 capacity) {
        // For 100 bytes and a capacity of 64 this gives 64, then 36, then 0, which marks the end.
        const qint64 n = qMin<qint64>(capacity, data.size() - position);
        std::memcpy(buffer, data.constData() + position, size_t(n));
        position += n;
        return n;
    };
    QByteArray packed;
    packed.reserve(data.size() / 2 + 64);
    const LzmaPackOutput output = [&packed](const char* bytes, qint64 size) {
        packed.append(bytes, size);
        return true;
    };
    // Drops partial output on failure. Success is never empty, even for empty data, because the
    // header is there.
    if (!packLzmaAloneStream(quint64(data.size()), input, output, options))
        return {};
    return packed;
}
