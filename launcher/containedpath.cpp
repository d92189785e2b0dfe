/*
 * Joins untrusted relative paths to a folder, answering with an empty text for those that would
 * leave it.
 */
#include "containedpath.h"

#include "installation.h"

#include <QDir>

QString containedPath(const QString& dir, const QString& relative)
{
    if (QDir::isAbsolutePath(relative))
        return {};
    const QString cleaned = QDir::cleanPath(relative);
    // "a/../../b" cleans to "../b" and is refused; "..b" is an ordinary name.
    if (cleaned == u".." || cleaned.startsWith(u"../"))
        return {};
    return QDir(dir).filePath(relative);
}

QString destinationPath(const QString& dir, const QString& localfile)
{
    return isInStagingFolder(localfile) ? QString() : containedPath(dir, localfile);
}
