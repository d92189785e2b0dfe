#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The one way the engine opens the files it keeps for itself (kept packed bytes and their
// validators, parts of chunks, the install index, markers). Their names are ours, but whatever
// stands at one may have been planted: a link is never followed, a FIFO or a device never
// waited on, and a file is taken only when it is a regular file with one link, owned by this
// user. New files are made exclusively, so nothing is ever written through what stood there.
namespace OwnFile {

// The file of ours at `path`, opened with `access` (O_RDONLY or O_RDWR); -1 when there is none
// or what stands there is not ours (it is left alone).
int open(const QString& path, int access);
// A new, empty file of ours at `path`, open for reading and writing: what stood there is
// removed first, never written through. -1 when it cannot be made.
int create(const QString& path);
// The file of ours at `path` opened for reading and writing, or, when there is none of ours, a
// new one in place of what stood there (`fresh` then set). -1 when neither can be had.
int openOrCreate(const QString& path, bool* fresh);
// At most `limit` bytes of the file of ours at `path`; nullopt when there is none of ours.
std::optional<QByteArray> read(const QString& path, qint64 limit);
// `path` holds `data` in a new file of ours (see create()); whether all of it was written.
bool write(const QString& path, const QByteArray& data);

} // namespace OwnFile
