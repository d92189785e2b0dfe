#pragma once

#include <QByteArray>
#include <QString>

// Bytes that look like a game client's files: text and tables that compress well, mixed with
// blocks that do not (already packed media). The same index always gives the same bytes.
QByteArray benchFileContent(int index, qsizetype size);

// Size of file `index` of `count`, spread from a few hundred KiB to 32 MiB so that the whole
// set adds up to about `totalBytes`.
qsizetype benchFileSize(int index, int count, qint64 totalBytes);

// Writes an installation of `count` files and about `totalBytes` into `dir`, unless the one
// there was made with the same numbers:
//   dir/cdn/launcher/linux/package.json   the package document
//   dir/cdn/launcher/linux/files/NNNN     the packed files
//   dir/installed/                        the unpacked files, as an intact installation
bool ensureBenchFixtures(const QString& dir, int count, qint64 totalBytes, QString* error);
