#include "launcher/session/stagedcopy.h"

#include "launcher/base/fileplacement.h"
#include "launcher/base/installation.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace {

constexpr qint64 kCopyChunk = 1024 * 1024;

// Copies into a temporary file beside the destination that replaces it in one step, never through
// a symbolic link in the launcher's folder.
bool replaceWithCopy(const QString& source, const QString& root, const QString& destination)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    AtomicFile out(root, destination);
    if (!out.open())
        return false;
    QByteArray chunk(kCopyChunk, Qt::Uninitialized);
    for (qint64 read; (read = in.read(chunk.data(), chunk.size())) > 0;) {
        if (!out.write(chunk.constData(), read))
            return false;
    }
    return in.atEnd() && out.commit();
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
    // Only what the installer wrote: regular files, no links.
    QDirIterator it(staging, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString relative = stagingDir.relativeFilePath(source);
        if (excludedFromLauncherFolder(relative))
            continue;
        const QString destination = rootDir.filePath(relative);
        if (!replaceWithCopy(source, root, destination))
            failures.append(QDir::cleanPath(destination));
    }
    return failures;
}
