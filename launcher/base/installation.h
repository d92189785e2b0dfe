#pragma once

#include <QString>

// The records the installer keeps in an installation folder beside the game's own files. The
// window reads them, and the publisher keeps published files from taking their names.
inline const QString kLocalCopy = QStringLiteral("package.json");
inline const QString kVersionMarker = QStringLiteral("package.json.version");
inline const QString kPartialMarker = QStringLiteral("partial.package.json.version");
inline const QString kAssetStamp = QStringLiteral("assets.json.sha256");

// The folder at the root of an installation folder where files are written before they are put
// in place. No game file lies in it: the publisher refuses such files, the installer too.
inline const QString kStagingFolder = QStringLiteral(".zephyn-staging");

// Whether `localfile` is the name of one of those records.
bool isInstallerRecord(const QString& localfile);
// Whether `localfile` is the staging folder or lies in it.
bool isInStagingFolder(const QString& localfile);

// The texts with which placing files fails, shared by the installer and the window.
QString folderFailed(const QString& path);
QString installationFailed(const QString& what);
// The text of a disk without the room an installation in `dir` needs.
QString notEnoughSpace(qint64 needed, qint64 free, const QString& dir);

// The bytes an unprivileged program may still write on the file system of `path`, or of its
// nearest existing parent folder; -1 when not even "/" answers.
qint64 freeSpaceAt(const QString& path);
