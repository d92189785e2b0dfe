// Packs one file into an LZMA-alone stream with a declared size, as the CDN serves them.
#include "lzmaalonepack.h"

#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char* argv[])
{
    LzmaAlonePackOptions options;
    int arg = 1;
    if (argc == 5 && std::strcmp(argv[1], "--level") == 0) {
        options.level = std::atoi(argv[2]);
        arg = 3;
    } else if (argc != 3) {
        std::fprintf(stderr, "usage: zephyn-lzma-pack [--level 0-9] <input> <output.lzma>\n");
        return 2;
    }
    QFile in(QString::fromLocal8Bit(argv[arg]));
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[arg]);
        return 1;
    }
    const QByteArray packed = packLzmaAlone(in.readAll(), options);
    QFile out(QString::fromLocal8Bit(argv[arg + 1]));
    if (packed.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(packed) != packed.size()) {
        std::fprintf(stderr, "cannot pack into %s\n", argv[arg + 1]);
        return 1;
    }
    return 0;
}
