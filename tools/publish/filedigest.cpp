#include "filedigest.h"

#include "launcher/digest.h"

QString fileSha256(const QString& path, qint64* size)
{
    // A read that stops early hashes fewer bytes; callers compare the size they expect.
    return sha256OfFile(path, size);
}
