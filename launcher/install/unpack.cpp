#include "launcher/install/unpack.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <lzma/LzmaDec.h>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace {

constexpr SizeT kSmallestRing = 4096; // the SDK decoder's own minimum dictionary
constexpr SizeT kHugePage = SizeT(2) << 20;

void* lzmaAlloc(void*, size_t size)
{
    return std::malloc(size);
}

void lzmaFree(void*, void* address)
{
    std::free(address);
}

// The SDK takes a non-const pointer but never writes through it.
ISzAlloc kAlloc = { lzmaAlloc, lzmaFree };

quint64 readLittleEndian(const unsigned char* bytes, int count)
{
    quint64 value = 0;
    for (int i = 0; i < count; ++i)
        value |= quint64(bytes[i]) << (8 * i);
    return value;
}

quint64 saturatingIncrement(quint64 value)
{
    return value == ~quint64(0) ? value : value + 1;
}

// Bytes of the probability tables for the properties `props` (lc + lp decide their size).
quint64 probabilityBytes(const CLzmaProps& props)
{
    return (1846 + (quint64(0x300) << (props.lc + props.lp))) * sizeof(CLzmaProb);
}

// The decoder's window: every distance a match can reach must fit, and no match reaches back
// further than the output so far, so the stream's dictionary or its output bound, whichever is
// smaller. `outputBound` already counts one byte beyond the allowed output.
SizeT ringSize(quint32 dictionary, quint64 outputBound)
{
    const quint64 size
        = std::max<quint64>(std::min<quint64>(dictionary, outputBound), kSmallestRing);
    return SizeT(size);
}

// Matches reach back anywhere in the window, so decoding a large one is bound by address
// translation: huge pages make it markedly faster. Only a hint; the kernel may decline.
char* allocateRing(SizeT size)
{
    if (size >= 2 * kHugePage) {
        void* address = nullptr;
        if (posix_memalign(&address, kHugePage, size) != 0)
            return nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(address, size & ~(kHugePage - 1), MADV_HUGEPAGE);
#endif
        return static_cast<char*>(address);
    }
    return static_cast<char*>(std::malloc(size));
}

} // namespace

QString decompressionFailedText()
{
    return QStringLiteral("Failed to decompress file downloaded from");
}

struct LzmaAloneDecoder::State
{
    using Failure = LzmaAloneDecoder::Failure;

    bool documentBound = false;
    quint64 documentSize = 0;

    unsigned char header[kLzmaAloneHeaderSize] = {};
    int headerFill = 0;
    bool started = false;
    bool done = false;
    bool failed = false;
    Failure failure = Failure::None;

    CLzmaDec decoder;
    char* ring = nullptr;
    bool declared = false; // the size is stored: decode exactly that many bytes
    quint64 limit = 0; // the output the decoder may be asked for
    quint64 maxOutput = 0; // the output that still succeeds
    quint64 produced = 0; // never more than maxOutput

    State() { LzmaDec_Construct(&decoder); }
    ~State() { release(); }

    void release()
    {
        LzmaDec_FreeProbs(&decoder, &kAlloc);
        std::free(ring);
        ring = nullptr;
        decoder.dic = nullptr;
        decoder.dicBufSize = 0;
    }

    bool fail(Failure why)
    {
        failed = true;
        failure = why;
        release();
        return false;
    }

    bool start();
    bool decode(const unsigned char* src, SizeT inLeft, const Output& output);
};

namespace {

struct HeaderPlan
{
    bool accepted = false;
    LzmaAloneDecoder::Failure refusal = LzmaAloneDecoder::Failure::None;
    CLzmaProps props {};
    bool declared = false;
    quint64 limit = 0;
    quint64 maxOutput = 0;
    SizeT ring = 0;
};

// What a header asks for, and whether it may have it.
HeaderPlan planFor(const unsigned char* header, bool documentBound, quint64 documentSize)
{
    using Failure = LzmaAloneDecoder::Failure;
    HeaderPlan plan;
    if (LzmaProps_Decode(&plan.props, header, LZMA_PROPS_SIZE) != SZ_OK) {
        plan.refusal = Failure::Properties;
        return plan;
    }
    const quint64 declared = readLittleEndian(header + LZMA_PROPS_SIZE, 8);
    plan.declared = declared != kLzmaAloneNoSize;
    // Encoders pick a dictionary by preset, not by the data (xz's default is 8 MiB for a file of
    // a few bytes), so any dictionary is welcome: the window below never exceeds the output.
    if (documentBound) {
        if (plan.declared && declared != documentSize) {
            plan.refusal = Failure::SizeDiffers;
            return plan;
        }
        plan.maxOutput = documentSize;
        // One byte more than allowed tells a stream that goes on from one that ends.
        plan.limit = plan.declared ? documentSize : saturatingIncrement(documentSize);
    } else {
        plan.maxOutput = declared;
        plan.limit = declared;
    }
    plan.ring = ringSize(plan.props.dicSize, saturatingIncrement(plan.limit));
    plan.accepted = true;
    return plan;
}

} // namespace

bool LzmaAloneDecoder::State::start()
{
    started = true;
    const HeaderPlan plan = planFor(header, documentBound, documentSize);
    if (!plan.accepted)
        return fail(plan.refusal);
    declared = plan.declared;
    limit = plan.limit;
    maxOutput = plan.maxOutput;
    if (LzmaDec_AllocateProbs(&decoder, header, LZMA_PROPS_SIZE, &kAlloc) != SZ_OK)
        return fail(Failure::OutOfMemory);
    ring = allocateRing(plan.ring);
    if (!ring)
        return fail(Failure::OutOfMemory);
    decoder.dic = reinterpret_cast<Byte*>(ring);
    decoder.dicBufSize = plan.ring;
    LzmaDec_Init(&decoder);
    return true;
}

bool LzmaAloneDecoder::State::decode(const unsigned char* src, SizeT inLeft, const Output& output)
{
    for (;;) {
        if (decoder.dicPos == decoder.dicBufSize)
            decoder.dicPos = 0;
        const SizeT start = decoder.dicPos;
        const SizeT room = decoder.dicBufSize - start;
        const quint64 allowed = limit - produced;
        // A stored size is decoded like the SDK's one-call decoder does it: at the last byte the
        // data must end there, or go on with nothing but the end marker.
        const bool lastStep = declared && allowed <= room;
        const SizeT dicLimit = start + SizeT(std::min<quint64>(allowed, room));
        SizeT srcLen = inLeft;
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        const SRes result
            = LzmaDec_DecodeToDic(&decoder, dicLimit, src, &srcLen,
                                  lastStep ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status);
        src += srcLen;
        inLeft -= srcLen;
        const SizeT made = decoder.dicPos - start;
        // Nothing beyond the allowed output leaves the decoder, not even the byte that shows it.
        const SizeT kept = SizeT(std::min<quint64>(made, maxOutput - produced));
        produced += kept;
        if (kept > 0 && !output(ring + start, qsizetype(kept)))
            return fail(Failure::OutputRefused);
        if (kept < made)
            return fail(Failure::TooLong);
        if (result != SZ_OK)
            return fail(Failure::Corrupt);
        if (status == LZMA_STATUS_FINISHED_WITH_MARK
            || (lastStep && produced == limit
                && status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK)) {
            done = true;
            release();
            return true;
        }
        if (status == LZMA_STATUS_NEEDS_MORE_INPUT || (made == 0 && srcLen == 0))
            return true;
    }
}

LzmaAloneDecoder::LzmaAloneDecoder(std::unique_ptr<State> state)
    : m_state(std::move(state))
{ }

LzmaAloneDecoder::LzmaAloneDecoder(LzmaAloneDecoder&&) noexcept = default;
LzmaAloneDecoder& LzmaAloneDecoder::operator=(LzmaAloneDecoder&&) noexcept = default;
LzmaAloneDecoder::~LzmaAloneDecoder() = default;

LzmaAloneDecoder LzmaAloneDecoder::forDocument(quint64 unpackedSize)
{
    auto state = std::make_unique<State>();
    state->documentBound = true;
    state->documentSize = unpackedSize;
    return LzmaAloneDecoder(std::move(state));
}

LzmaAloneDecoder LzmaAloneDecoder::forHeader()
{
    return LzmaAloneDecoder(std::make_unique<State>());
}

bool LzmaAloneDecoder::feed(const char* data, qsizetype size, const Output& output)
{
    State& s = *m_state;
    if (s.failed)
        return false;
    if (s.done)
        return true; // whatever follows the stream is not ours to judge
    auto* bytes = reinterpret_cast<const unsigned char*>(data);
    while (s.headerFill < kLzmaAloneHeaderSize && size > 0) {
        s.header[s.headerFill++] = *bytes++;
        --size;
    }
    if (s.headerFill < kLzmaAloneHeaderSize)
        return true;
    if (!s.started && !s.start())
        return false;
    return s.decode(bytes, SizeT(size), output);
}

bool LzmaAloneDecoder::finish(const Output& output)
{
    State& s = *m_state;
    // Output still held back for lack of input, if any. The SDK copies from the input pointer
    // even for no bytes, so it must point somewhere.
    static const unsigned char nothing = 0;
    if (!s.failed && !s.done && s.started)
        s.decode(&nothing, 0, output);
    if (s.done)
        return true;
    // The data ran out: inside the header, short of a stored size, or before the end marker.
    return s.failed ? false : s.fail(Failure::Truncated);
}

quint64 LzmaAloneDecoder::declaredSize() const
{
    const State& s = *m_state;
    if (s.headerFill < kLzmaAloneHeaderSize)
        return kLzmaAloneNoSize;
    return readLittleEndian(s.header + LZMA_PROPS_SIZE, 8);
}

bool LzmaAloneDecoder::failed() const
{
    return m_state->failed;
}

quint64 LzmaAloneDecoder::produced() const
{
    return m_state->produced;
}

LzmaAloneDecoder::Failure LzmaAloneDecoder::failure() const
{
    return m_state->failure;
}

QString LzmaAloneDecoder::failureText() const
{
    const State& s = *m_state;
    switch (s.failure) {
    case Failure::None:
        break;
    case Failure::Properties:
        return QStringLiteral("its header holds no valid LZMA properties");
    case Failure::SizeDiffers:
        return QStringLiteral("its header declares %1 bytes, the document %2")
            .arg(readLittleEndian(s.header + LZMA_PROPS_SIZE, 8))
            .arg(s.documentSize);
    case Failure::TooLong:
        return QStringLiteral("it decodes to more than the %1 bytes it may have").arg(s.maxOutput);
    case Failure::Corrupt:
        return QStringLiteral("its data is corrupt after %1 decoded bytes").arg(s.produced);
    case Failure::Truncated:
        return s.headerFill < kLzmaAloneHeaderSize
            ? QStringLiteral("it ends inside its 13-byte header")
            : QStringLiteral("it ends after %1 decoded bytes, before its end").arg(s.produced);
    case Failure::OutOfMemory:
        return QStringLiteral("no memory for its dictionary of %1 bytes")
            .arg(readLittleEndian(s.header + 1, 4));
    case Failure::OutputRefused:
        return QStringLiteral("its output could not be kept");
    }
    return {};
}

quint64 LzmaAloneDecoder::memoryFor(const char* header, quint64 unpackedSize)
{
    const HeaderPlan plan
        = planFor(reinterpret_cast<const unsigned char*>(header), true, unpackedSize);
    return plan.accepted ? plan.ring + probabilityBytes(plan.props) : 0;
}

bool unpackLzmaAlone(const QByteArray& packed, QByteArray& unpacked, QString* error)
{
    unpacked.clear();
    LzmaAloneDecoder decoder = LzmaAloneDecoder::forHeader();
    const LzmaAloneDecoder::Output append = [&unpacked](const char* data, qsizetype size) {
        try {
            unpacked.append(data, size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    };
    if (decoder.feed(packed.constData(), packed.size(), append) && decoder.finish(append))
        return true;
    if (error)
        *error = decompressionFailedText();
    return false;
}
