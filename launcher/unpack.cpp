#include "unpack.h"

#include <cstdint>
#include <cstdlib>
#include <lzma/LzmaDec.h>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace {

constexpr int kHeaderSize = LZMA_PROPS_SIZE + 8;
constexpr quint64 kMax = kLzmaAloneMaxOutput;
constexpr qsizetype kChunk = 65536;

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

bool fail(QString* error)
{
    if (error)
        *error = QStringLiteral("Failed to decompress file downloaded from");
    return false;
}

const Byte* bytes(const QByteArray& data)
{
    return reinterpret_cast<const Byte*>(data.constData());
}

// Matches reach back anywhere in the output, so decoding a large buffer is bound by address
// translation: huge pages make it about a fifth faster. Only a hint; the kernel may decline.
void preferHugePages(QByteArray& buffer)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
    if (buffer.size() < qsizetype(2 * kHugePage))
        return;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + std::uintptr_t(buffer.size())) & ~(kHugePage - 1);
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    Q_UNUSED(buffer);
#endif
}

bool decodeOnePiece(const Byte* props, const Byte* src, SizeT srcLeft, quint64 declared,
                    QByteArray& unpacked)
{
    try {
        unpacked.resize(qsizetype(declared));
    } catch (const std::bad_alloc&) {
        unpacked.clear();
        return false;
    }
    preferHugePages(unpacked);
    SizeT destLen = SizeT(declared);
    SizeT srcLen = srcLeft;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    const SRes res = LzmaDecode(reinterpret_cast<Byte*>(unpacked.data()), &destLen, src, &srcLen,
                                props, LZMA_PROPS_SIZE, LZMA_FINISH_END, &status, &kAlloc);
    if (res != SZ_OK)
        return false;
    unpacked.resize(qsizetype(destLen));
    return true;
}

bool decodeStreaming(const Byte* props, const Byte* src, SizeT srcLeft, QByteArray& unpacked)
{
    CLzmaDec state;
    LzmaDec_Construct(&state);
    if (LzmaDec_Allocate(&state, props, LZMA_PROPS_SIZE, &kAlloc) != SZ_OK)
        return false;
    LzmaDec_Init(&state);
    unpacked.clear();
    bool ok = false;
    try {
        while (quint64(unpacked.size()) < kMax) {
            const qsizetype old = unpacked.size();
            unpacked.resize(old + kChunk);
            SizeT destLen = SizeT(kChunk);
            SizeT srcLen = srcLeft;
            ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
            const SRes res
                = LzmaDec_DecodeToBuf(&state, reinterpret_cast<Byte*>(unpacked.data()) + old,
                                      &destLen, src, &srcLen, LZMA_FINISH_ANY, &status);
            src += srcLen;
            srcLeft -= srcLen;
            unpacked.resize(old + qsizetype(destLen));
            if (res != SZ_OK)
                break;
            if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
                ok = true;
                break;
            }
            if (destLen == 0 && srcLen == 0)
                break; // the data ran out before its end marker
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    LzmaDec_Free(&state, &kAlloc);
    return ok;
}

} // namespace

LzmaAloneMode lzmaAloneMode(quint64 declaredSize)
{
    return declaredSize <= kMax ? LzmaAloneMode::OnePiece : LzmaAloneMode::Streaming;
}

bool unpackLzmaAlone(const QByteArray& packed, QByteArray& unpacked, QString* error)
{
    if (packed.size() < kHeaderSize)
        return fail(error);
    const Byte* header = bytes(packed);
    quint64 declared = 0;
    for (int i = 0; i < 8; ++i)
        declared |= quint64(header[LZMA_PROPS_SIZE + i]) << (8 * i);
    const Byte* src = header + kHeaderSize;
    const SizeT srcLeft = SizeT(packed.size() - kHeaderSize);

    const bool ok = lzmaAloneMode(declared) == LzmaAloneMode::OnePiece
        ? decodeOnePiece(header, src, srcLeft, declared, unpacked)
        : decodeStreaming(header, src, srcLeft, unpacked);
    return ok || fail(error);
}
