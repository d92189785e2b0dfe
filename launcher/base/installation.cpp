/*
 * Recognises the reserved names in an installation folder, words the failure texts for placing
 * files and measures free disk space, all in functions that keep no state.
 */
#include "launcher/base/installation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>
#include <limits>
#include <sys/statvfs.h>

bool isInstallerRecord(const QString& localfile)
{
    return localfile == kLocalCopy || localfile == kVersionMarker || localfile == kPartialMarker
        || localfile == kAssetStamp;
}

bool isInStagingFolder(const QString& localfile)
{
    // Cleaning first resolves detours, so "data/../.zephyn-staging/x" counts as inside; the slash
    // in the prefix keeps a sibling such as ".zephyn-staging2" out.
    const QString cleaned = QDir::cleanPath(localfile);
    return cleaned == kStagingFolder || cleaned.startsWith(kStagingFolder + u'/');
}

QString folderFailed(const QString& path)
{
    return QStringLiteral("Failed to create folder: '%1'.").arg(path);
}

QString installationFailed(const QString& what)
{
    return QStringLiteral("The installation of %1 failed.").arg(what);
}

QString notEnoughSpace(qint64 needed, qint64 free, const QString& dir)
{
    const QLocale c = QLocale::c();
    // A free figure of -1, meaning unknown, is shown as zero; 1500000 bytes read as 1.5 MB.
    return QStringLiteral("Not enough disk space: %1 needed, %2 free in %3")
        .arg(c.formattedDataSize(needed, 1, QLocale::DataSizeSIFormat),
             c.formattedDataSize(std::max<qint64>(free, 0), 1, QLocale::DataSizeSIFormat),
             QDir::toNativeSeparators(dir));
}

// Read from the file system itself, so that a folder whose mount is not listed (a chroot, a
// container) still has its figure.
qint64 freeSpaceAt(const QString& path)
{
    QString at = QFileInfo(path).absoluteFilePath();
    for (;;) {
        struct statvfs info = {};
        if (::statvfs(QFile::encodeName(at).constData(), &info) == 0)
            return qint64(std::min<unsigned long long>(
                static_cast<unsigned long long>(info.f_bavail) * info.f_frsize,
                static_cast<unsigned long long>(std::numeric_limits<qint64>::max())));
        // An installation folder may not exist yet, so each failed query moves one level up; the
        // root is its own parent, which ends the loop.
        const QString parent = QFileInfo(at).absolutePath();
        if (parent == at)
            return -1;
        at = parent;
    }
}
