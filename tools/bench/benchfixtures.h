#pragma once

#include <QString>

// Writes an installation of `count` files and about `totalBytes` into `dir`, unless the one
// there was made with the same numbers:
//   dir/cdn/launcher/linux/package.json   the package document
//   dir/cdn/launcher/linux/files/NNNN     the packed files
//   dir/installed/                        the unpacked files, as an intact installation
bool ensureBenchFixtures(const QString& dir, int count, qint64 totalBytes, QString* error);

// Writes a client build with one large file of `bytes` into `dir`, unless the one there has that
// size, made block by block so that no more than a block is ever in memory:
//   dir/build/data/large.bin   bytes like the fixture set's, `bytes` of them
//   dir/build/bin/run          a small executable, so the build is a package
bool ensureLargeFile(const QString& dir, qint64 bytes, QString* error);

// Writes a client build of `count` small files (1 to 64 KiB, most of a few KiB; text, tables
// and some incompressible ones) into `dir`, unless the one there was made with the same
// numbers (noted in dir.done): dir/data/NNN/NNNNNN.dat and dir/bin/run. Version 2 differs from
// version 1 in one file of every hundred; made over a copy of version 1 (hard links welcome), it
// writes only those.
bool ensureSmallFiles(const QString& dir, int count, int version, QString* error);
