#include "containedpath.h"

#include <QDir>

QString containedPath(const QString& dir, const QString& relative)
{
    if (QDir::isAbsolutePath(relative))
        return {};
    const QString cleaned = QDir::cleanPath(relative);
    if (cleaned == u".." || cleaned.startsWith(u"../"))
        return {};
    return QDir(dir).filePath(relative);
}
