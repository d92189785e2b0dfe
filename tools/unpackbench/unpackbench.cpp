// Unpacks one LZMA-alone stream the way the launcher does and writes the result to stdout,
// so that it can be timed against `xz --format=lzma -dc` on the same stream.
#include "launcher/unpack.h"

#include <QFile>
#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: zephyn-unpack <stream.lzma> > output\n");
        return 2;
    }
    QFile in(QString::fromLocal8Bit(argv[1]));
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const QByteArray packed = in.readAll();
    QByteArray unpacked;
    QString error;
    if (!unpackLzmaAlone(packed, unpacked, &error)) {
        std::fprintf(stderr, "%s %s\n", qPrintable(error), argv[1]);
        return 1;
    }
    QFile out;
    if (!out.open(1, QIODevice::WriteOnly | QIODevice::Unbuffered)
        || out.write(unpacked) != unpacked.size())
        return 1;
    return 0;
}
