#include "launcher/base/containedpath.h"

#include "launcher/base/installation.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

QString containedPath(const QString& dir, const QString& relative)
{
    if (QDir::isAbsolutePath(relative))
        return {};
    const QString cleaned = QDir::cleanPath(relative);
    if (cleaned == u".." || cleaned.startsWith(u"../"))
        return {};
    return QDir(dir).filePath(relative);
}

QString destinationPath(const QString& dir, const QString& localfile)
{
    const bool control = std::any_of(localfile.cbegin(), localfile.cend(),
                                     [](QChar c) { return c.category() == QChar::Other_Control; });
    if (control || isInstallerRecord(QDir::cleanPath(localfile)) || isInStagingFolder(localfile))
        return {};
    return containedPath(dir, localfile);
}

bool resolvesInside(const QString& dir, const QString& path)
{
    const QString real = QFileInfo(path).canonicalFilePath();
    const QString realDir = QFileInfo(dir).canonicalFilePath();
    return !real.isEmpty() && !realDir.isEmpty()
        && (real == realDir || real.startsWith(realDir == u"/" ? realDir : realDir + u'/'));
}
