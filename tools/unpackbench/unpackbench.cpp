// Decodes one LZMA-alone stream the way the launcher's installer does, streaming from the file to
// stdout, so that it can be timed against `xz --format=lzma -dc` on the same stream.
//   zephyn-unpack <stream.lzma> [unpacked size]
// With the size the stream is held to it as a package document would hold it; without it the
// stream's own header decides.
#include "launcher/fileplacement.h"
#include "launcher/unpack.h"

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
    LzmaAloneDecoder decoder = argc == 3
        ? LzmaAloneDecoder::forDocument(std::strtoull(argv[2], nullptr, 10))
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
    if (!ok || !decoder.finish(out)) {
        std::fprintf(stderr, "%s %s\n", qPrintable(decompressionFailedText()), argv[1]);
        return 1;
    }
    return 0;
}
