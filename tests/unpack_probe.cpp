// Decodes one stream under an address-space limit a little above what the process already
// uses, so that a large allocation fails (and shows) without touching the test process.
// Usage: unpack_probe <stream file> <room in MiB> [document size]
// Without a document size the stream is decoded whole (unpackLzmaAlone), with one it is fed in
// 64 KiB pieces to the decoder the installer uses. Prints "ok <bytes>" or "failed: <text>", then
// "grew <MiB>": how much the peak address space grew while decoding.
#include "launcher/install/unpack.h"

#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

namespace {

// A size line ("VmPeak", "VmSize") of this process's status, in MiB; -1 when unreadable.
qint64 statusMiB(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong() / 1024;
    }
    return -1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3 && argc != 4)
        return 2;
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    const QByteArray packed = file.readAll();
    const qint64 before = statusMiB("VmPeak");
    const rlim_t limit = rlim_t(statusMiB("VmSize") + std::atoll(argv[2])) << 20;
    const rlimit asLimit { limit, limit };
    if (before < 0 || setrlimit(RLIMIT_AS, &asLimit) != 0)
        return 2;

    QString error;
    qint64 produced = 0;
    bool ok = false;
    if (argc == 3) {
        QByteArray unpacked;
        ok = unpackLzmaAlone(packed, unpacked, &error);
        produced = unpacked.size();
    } else {
        LzmaAloneDecoder decoder
            = LzmaAloneDecoder::forDocument(std::strtoull(argv[3], nullptr, 10));
        const LzmaAloneDecoder::Output discard = [](const char*, qsizetype) {
            return true;
        };
        constexpr qsizetype kPiece = 65536;
        ok = true;
        for (qsizetype at = 0; ok && at < packed.size(); at += kPiece)
            ok = decoder.feed(packed.constData() + at, qMin(kPiece, packed.size() - at), discard);
        ok = ok && decoder.finish(discard);
        produced = qint64(decoder.produced());
        error = decompressionFailedText();
    }
    if (ok)
        std::printf("ok %lld\n", static_cast<long long>(produced));
    else
        std::printf("failed: %s\n", qPrintable(error));
    std::printf("grew %lld\n", static_cast<long long>(statusMiB("VmPeak") - before));
    return ok ? 0 : 1;
}
