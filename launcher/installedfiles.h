#pragma once

#include "launcher/documents.h"

#include <QString>
#include <QVector>
#include <atomic>
#include <functional>

class QObject;

// Whether `file` is installed in `destDir`: it has a destination there, which is a regular file
// (a link to one counts) of the unpacked size whose SHA-256 is the unpacked digest. A missing
// file or one of the wrong size is never hashed. Reads the whole file, so it belongs on a worker
// thread; `cancelled` lets a caller that no longer needs the answer stop the reading (the answer
// is then false).
bool fileInstalledAt(const VelFile& file, const QString& destDir,
                     const std::atomic<bool>* cancelled = nullptr);

// The same test for many files, several at once on worker threads, while the calling thread keeps
// handling its events in a local loop (the window keeps painting). The answers are those of the
// test above, file by file.
namespace InstalledFiles {

// For each of `files`, in order, whether it is installed.
QVector<bool> check(const QVector<VelFile>& files, const QString& destDir);
// Whether some of `files` is not installed; stops hashing at the first one found.
bool anyMissing(const QVector<VelFile>& files, const QString& destDir);

// The same two without waiting: `done` runs later on the thread of `context`, and never once
// `context` is gone (the reading still under way is then stopped).
using Answers = std::function<void(const QVector<bool>& installed)>;
void checkAsync(const QVector<VelFile>& files, const QString& destDir, QObject* context,
                Answers done);
void anyMissingAsync(const QVector<VelFile>& files, const QString& destDir, QObject* context,
                     std::function<void(bool missing)> done);

} // namespace InstalledFiles
