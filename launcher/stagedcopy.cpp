#include "stagedcopy.h"

#include "installation.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

namespace {

// Copies beside the destination, then renames over it: rename replaces atomically.
bool replaceWithCopy(const QString& source, const QString& destination)
{
    const QString temporary = destination + QStringLiteral(".zephyn-new");
    QFile::remove(temporary);
    if (!QFile::copy(source, temporary))
        return false;
    if (std::rename(QFile::encodeName(temporary).constData(),
                    QFile::encodeName(destination).constData())
        != 0) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

} // namespace

bool excludedFromLauncherFolder(const QString& relativePath)
{
    return relativePath.contains(QLatin1String("package.json")) || relativePath == u"assets.json"
        || relativePath == kAssetStamp;
}

QStringList copyStagedFiles(const QString& staging, const QString& root)
{
    const QDir stagingDir(staging);
    const QDir rootDir(root);
    QStringList failures;
    QDirIterator it(staging, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString relative = stagingDir.relativeFilePath(source);
        if (excludedFromLauncherFolder(relative))
            continue;
        const QString destination = rootDir.filePath(relative);
        QDir().mkpath(QFileInfo(destination).absolutePath());
        if (!replaceWithCopy(source, destination))
            failures.append(QDir::cleanPath(destination));
    }
    return failures;
}
