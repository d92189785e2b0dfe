#pragma once

#include <QString>
#include <QStringList>

// Whether a file staged for the launcher's own update stays out of the launcher's folder:
// the installer's markers (anything with "package.json" in its path) and the top-level
// asset markers.
bool excludedFromLauncherFolder(const QString& relativePath);

// Copies every regular, non-hidden file below `staging` to the same relative path below
// `root`, creating folders as needed and replacing each file in one step, so that an
// interrupted copy never leaves a file missing. Excluded paths are skipped. A file that
// cannot be copied does not stop the others; returns the destinations (cleaned paths) that could
// not be written.
QStringList copyStagedFiles(const QString& staging, const QString& root);
