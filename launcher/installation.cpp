/*
 * Recognises the installer's own records and staging paths by comparing text, without touching the
 * disk, and words two failure messages.
 */
#include "installation.h"

#include <QDir>

bool isInstallerRecord(const QString& localfile)
{
    return localfile == kLocalCopy || localfile == kVersionMarker || localfile == kPartialMarker
        || localfile == kAssetStamp;
}

bool isInStagingFolder(const QString& localfile)
{
    // Cleaned first, so that "a/../" before the staging folder's name still matches.
    const QString cleaned = QDir::cleanPath(localfile);
    // The added slash keeps out siblings whose names merely begin with the folder's name.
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
