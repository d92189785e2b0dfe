// Unpacks one stream under an address-space limit, so that a failed allocation can be observed
// without touching the test process. Usage: unpack_probe <stream file> <limit in MiB>
#include "launcher/unpack.h"

#include <QFile>
#include <cstdio>
#include <sys/resource.h>

int main(int argc, char* argv[])
{
    if (argc != 3)
        return 2;
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    const QByteArray packed = file.readAll();
    const rlim_t limit = rlim_t(std::atoll(argv[2])) << 20;
    const rlimit asLimit { limit, limit };
    if (setrlimit(RLIMIT_AS, &asLimit) != 0)
        return 2;
    QByteArray unpacked;
    QString error;
    if (unpackLzmaAlone(packed, unpacked, &error)) {
        std::printf("ok %lld\n", static_cast<long long>(unpacked.size()));
        return 0;
    }
    std::printf("failed: %s\n", qPrintable(error));
    return 1;
}
