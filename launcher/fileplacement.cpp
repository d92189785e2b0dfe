#include "fileplacement.h"

#include <QFile>
#include <QSaveFile>

// The last bytes may still sit in the device's buffer after write(); commit() flushes them but
// ignores a failed flush (a full disk, a file-size limit) and would commit the file cut short.
// So flush first and give up on failure.
bool writeAtomically(const QString& path, const QByteArray& data, QString* reason)
{
    QSaveFile out(path);
    const auto failed = [&out, reason] {
        if (reason)
            *reason = out.errorString();
        return false;
    };
    if (!out.open(QIODevice::WriteOnly))
        return failed();
    if (out.write(data) != data.size() || !out.flush()) {
        failed(); // before cancelling, which puts its own text in place of the cause
        out.cancelWriting();
        return false;
    }
    return out.commit() || failed();
}

void addExecutePermission(const QString& path)
{
    QFile::setPermissions(path,
                          QFile::permissions(path) | QFileDevice::ExeOwner | QFileDevice::ExeGroup
                              | QFileDevice::ExeOther);
}
