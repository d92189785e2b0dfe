// Packs one file into an LZMA-alone stream, file to file in bounded memory.
//   zephyn-lzma-pack [--level 0-9] [--end-marker] <input> <output.lzma>
// The size is stored unless --end-marker asks for a stream that ends with a marker instead.
#include "lzmaalonepack.h"

#include <QFile>
#include <QStringList>
#include <cstdio>

int main(int argc, char* argv[])
{
    LzmaAlonePackOptions options;
    QStringList paths;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--level" && i + 1 < argc)
            options.level = QByteArray(argv[++i]).toInt();
        else if (arg == "--end-marker")
            options.storeSize = false;
        else
            paths.append(QString::fromLocal8Bit(arg));
    }
    if (paths.size() != 2) {
        std::fprintf(
            stderr, "usage: zephyn-lzma-pack [--level 0-9] [--end-marker] <input> <output.lzma>\n");
        return 2;
    }
    QFile in(paths[0]);
    QFile out(paths[1]);
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(paths[0]));
        return 1;
    }
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(paths[1]));
        return 1;
    }
    const bool ok = packLzmaAloneStream(
        quint64(in.size()),
        [&in](char* buffer, qint64 capacity) { return in.read(buffer, capacity); },
        [&out](const char* data, qint64 size) { return out.write(data, size) == size; }, options);
    if (!ok || !out.flush()) {
        std::fprintf(stderr, "cannot pack %s into %s\n", qPrintable(paths[0]),
                     qPrintable(paths[1]));
        return 1;
    }
    return 0;
}
