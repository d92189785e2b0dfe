// Decodes one LZMA-alone stream the way the launcher's installer does, streaming from the file to
// stdout, so that it can be timed against `xz --format=lzma -dc` on the same stream.
//   zephyn-unpack <stream.lzma> [unpacked size]
// With the size the stream is held to it as the installer holds a file to its document: exactly
// that many bytes. Without it the stream's own header decides. Either way a stream whose end
// marker comes before its stored size is corrupt.
#include "launcher/base/fileplacement.h"
#include "launcher/install/unpack.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

bool writeToStdout(const char* data, qsizetype size)
{
    return writeAll(STDOUT_FILENO, data, size);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: zephyn-unpack <stream.lzma> [unpacked size] > output\n");
        return 2;
    }
    QFile in(QString::fromLocal8Bit(argv[1]));
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const bool documentBound = argc == 3;
    const quint64 documentSize = documentBound ? std::strtoull(argv[2], nullptr, 10) : 0;
    LzmaAloneDecoder decoder = documentBound ? LzmaAloneDecoder::forDocument(documentSize)
                                             : LzmaAloneDecoder::forHeader();
    const LzmaAloneDecoder::Output out = writeToStdout;
    constexpr qint64 kChunk = 1 << 20;
    QByteArray chunk(kChunk, Qt::Uninitialized);
    bool ok = true;
    for (;;) {
        const qint64 read = in.read(chunk.data(), kChunk);
        if (read < 0)
            ok = false;
        if (read <= 0 || !ok)
            break;
        ok = decoder.feed(chunk.constData(), read, out);
    }
    QString why;
    if (!ok || !decoder.finish(out)) {
        why = decoder.failed() ? decoder.failureText() : QStringLiteral("it cannot be read");
    } else if (decoder.declaredSize() != kLzmaAloneNoSize
               && decoder.produced() != decoder.declaredSize()) {
        why = QStringLiteral("its end marker comes after %1 of its %2 bytes")
                  .arg(decoder.produced())
                  .arg(decoder.declaredSize());
    } else if (documentBound && decoder.produced() != documentSize) {
        why = QStringLiteral("it decodes to %1 bytes, not %2")
                  .arg(decoder.produced())
                  .arg(documentSize);
    }
    if (!why.isEmpty()) {
        std::fprintf(stderr, "%s %s: %s\n", qPrintable(decompressionFailedText()), argv[1],
                     qPrintable(why));
        return 1;
    }
    return 0;
}
