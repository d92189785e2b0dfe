#pragma once

#include <QString>

// Writes an installation of `count` files and about `totalBytes` into `dir`, unless the one
// there was made with the same numbers:
//   dir/cdn/launcher/linux/package.json   the package document
//   dir/cdn/launcher/linux/files/NNNN     the packed files
//   dir/installed/                        the unpacked files, as an intact installation
bool ensureBenchFixtures(const QString& dir, int count, qint64 totalBytes, QString* error);
