#pragma once

#include "launcher/documents/documents.h"

#include <QString>
#include <QVector>
#include <atomic>
#include <functional>
#include <memory>

class InstallIndex;
class QObject;

// How a check may use the install index of the folder.
struct IndexUse
{
    // None: every file is hashed, and nothing is recorded. Shared, for a check that is no longer
    // waited for may still be finishing on a worker.
    std::shared_ptr<InstallIndex> index;
    bool trusted = true; // false: hash every file, only recording what is found
};

// Whether `file` is installed in `destDir`: it has a destination there, which is a regular file
// (a link to one counts) of the unpacked size whose SHA-256 is the unpacked digest. A missing
// file or one of the wrong size is never hashed. A file the index trusts (reached without a
// link, with the stamp and digest of its entry) is not read either; any other is, and the index
// learns the answer. Reading belongs on a worker thread; `cancelled` lets a caller that no longer
// needs the answer stop the reading (the answer is then false).
bool fileInstalledAt(const VelFile& file, const QString& destDir,
                     const std::atomic<bool>* cancelled = nullptr, const IndexUse& use = {});

// The same test for many files, several at once on worker threads.
namespace InstalledFiles {

// For each of `files`, in order, whether it is installed; or whether some of them is not,
// which stops hashing at the first one found. `done` runs later on the thread of `context`,
// and never once `context` is gone (the reading still under way is then stopped).
using Answers = std::function<void(const QVector<bool>& installed)>;
void checkAsync(const QVector<VelFile>& files, const QString& destDir, const IndexUse& use,
                QObject* context, Answers done);
void anyMissingAsync(const QVector<VelFile>& files, const QString& destDir, const IndexUse& use,
                     QObject* context, std::function<void(bool missing)> done);

} // namespace InstalledFiles
