#pragma once

#include <QSet>
#include <QString>
#include <QUrl>
#include <memory>

// The folder in which one installation writes its files before they are put in place: a folder
// of its own inside the installation folder's staging folder (kStagingFolder), on the same file
// system as the files it replaces. It stays locked while it exists, so that the next
// installation tells the leftovers of a launcher that was killed from the folder of one still
// running. Shared by the installation and its workers; the last one to let go removes it.
class StagingArea
{
public:
    // Removes what killed launchers left in the staging folder of `installDir`, then makes and
    // locks a folder for this installation. Null when that cannot be done (a read-only folder).
    static std::shared_ptr<StagingArea> open(const QString& installDir);

    ~StagingArea();
    StagingArea(const StagingArea&) = delete;
    StagingArea& operator=(const StagingArea&) = delete;

    // A path for a new temporary file in the area; `name` must be unique within it.
    QString pathFor(const QString& name) const;

    // Removes the leftovers of killed launchers from the staging folder of `installDir`, and
    // nothing else: folders of running installations stay.
    static void removeLeftovers(const QString& installDir);

private:
    StagingArea(QString root, QString path, int lock);

    QString m_root;
    QString m_path;
    int m_lock = -1;
};

// Packed bytes of unfinished downloads, kept across runs so that the next run asks only for the
// rest: one folder per listing document in the staging folder, holding a file per packed digest
// and its validator (the file's ETag or Last-Modified) beside it as "<digest>.validator". The
// leftovers' clean-up leaves them alone.
namespace KeptDownloads {

// The folder for the document at `documentUrl` below `installDir`; made (as a real folder, never
// through a link) only when `make` is true. Empty when it cannot be made.
QString folder(const QString& installDir, const QUrl& documentUrl, bool make);
// Removes from `folder` what belongs to no packed digest in `digests`: the document changed.
void keepOnly(const QString& folder, const QSet<QString>& digests);
// Removes the kept bytes of `digest` and their validator.
void forget(const QString& folder, const QString& digest);
// The folder for fetched chunks inside `folder` (see KeptChunks). They are named by their bytes,
// so they serve any publication whose index lists them; the installation drops the others.
// Made (as a real folder) only when `make` is true; empty when it cannot be made or, without
// `make`, does not exist.
QString chunkFolder(const QString& folder, bool make);
// Removes `folder` and the staging folder above it when nothing is left in them.
void tidy(const QString& folder);
// Removes everything kept below `installDir`, for every document, and the staging folder when
// nothing else is left in it: once the installation is complete none of it has a use. Logs what
// it removed.
void removeAll(const QString& installDir);

} // namespace KeptDownloads
