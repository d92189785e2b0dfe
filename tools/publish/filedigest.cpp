#include "filedigest.h"

#include "launcher/package.h"

#include <QFile>

QString fileSha256(const QString& path, qint64* size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString digest = PackageClient::sha256File(file);
    // A read that stops early hashes fewer bytes; callers compare the size they expect.
    *size = file.pos();
    return digest;
}
