#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>

struct stat;

// Placing files inside a folder that someone else may have tampered with. Everything below a
// root folder is reached one folder at a time without following a symbolic link, so nothing is
// ever written, made executable or deleted outside it: a link standing where a file goes is
// replaced, a link standing where a folder goes stops the write, and a link is deleted itself,
// never what it points at. The root itself is taken as given.

// A file that replaces `path`, below `root`, in one step once all of it is on disk: written to a
// temporary file in the real parent folder, flushed to disk, then renamed over the destination.
// Until commit() the destination stays as it was, and after it the new file is on disk under its
// name (the folder is flushed too); a file that is not committed leaves nothing
// behind. Folders between `root` and `path` are created as needed. A replaced file's permissions
// are kept; a new file gets those of any new file (no execute bit).
class AtomicFile
{
public:
    AtomicFile(const QString& root, const QString& path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool open();
    bool write(const char* data, qint64 size);
    bool commit();
    void discard();
    // Why the last step failed.
    QString errorString() const { return m_error; }

private:
    bool fail(const QString& what);

    QString m_root;
    QString m_path;
    int m_folder = -1; // the real parent folder
    int m_file = -1;
    QString m_name; // the destination's name in its folder
    QString m_temporaryName; // empty while the temporary has no name (O_TMPFILE)
    QString m_error;
};

// A file written under a temporary name of the caller's choosing and then put in place of a
// destination below a root folder, as AtomicFile puts its own: into the real parent folder,
// reached without following a symbolic link, replacing a link that stands at the destination,
// keeping a replaced file's permissions. For files written on one thread and put in place on
// another, in an order of the caller's: create(), write() and finish() (the flush to disk) may
// run on a worker; commit() is a rename. The temporary must lie on the destination's file system.
// A file that is not committed is removed when the object goes.
class StagedFile
{
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Creates `temporaryPath`, which must not exist, with the permissions of any new file.
    bool create(const QString& temporaryPath);
    // Appends all of `data`; false when the disk takes less (full, over a size limit, broken).
    bool write(const char* data, qint64 size);
    // Flushes the bytes to the disk; nothing more can be written.
    bool finish();
    // finish() only ends the writing: the caller flushes the file system (syncFileSystemOf)
    // before commit(). One flush for many small files instead of one each.
    void flushLater() { m_flushLater = true; }
    // Renames the file over `path` below `root`, creating the folders on the way; finishes first
    // when that was not done yet. `placed`, when given, gets the status of the file now in place.
    bool commit(const QString& root, const QString& path, struct stat* placed = nullptr);
    void discard();

    bool isOpen() const { return m_file >= 0 && !m_finished; }
    QString temporaryPath() const { return m_path; }
    // The open file, for writes through a mapping of it; -1 when none is open.
    int descriptor() const { return isOpen() ? m_file : -1; }
    // Bytes written are added to `counter` (shared by the files of one installation, read on
    // another thread); those of a file discarded instead of committed are taken off again.
    void countWritesIn(std::shared_ptr<std::atomic<qint64>> counter)
    {
        m_counter = std::move(counter);
    }
    // Bytes put into the file through a mapping of it rather than write(), counted as written.
    void countMapped(qint64 size);
    // Why the last step failed, as a text and as the system's error number.
    QString errorString() const { return m_error; }
    int errorNumber() const { return m_errno; }

private:
    bool fail(const QString& what, int error);

    int m_file = -1;
    QString m_path;
    bool m_finished = false;
    bool m_flushLater = false;
    QString m_error;
    int m_errno = 0;
    std::shared_ptr<std::atomic<qint64>> m_counter;
    qint64 m_counted = 0; // added to m_counter for this file
};

// Writes `data` to `path` below `root` through an AtomicFile. On failure `reason` (when given)
// says why.
bool writeAtomically(const QString& root, const QString& path, const QByteArray& data,
                     QString* reason = nullptr);
// The same with the folder of `path` as the root.
bool writeAtomically(const QString& path, const QByteArray& data, QString* reason = nullptr);

// Flushes to disk the entries of each folder in `folders` (`root` itself, or folders below it,
// reached without following a symbolic link), so that files renamed into them stay there through
// a power cut. On failure `reason` (when given) names the folder and says why.
bool syncFolders(const QString& root, const QStringList& folders, QString* reason = nullptr);

// Flushes everything written to the file system that holds `folder` (syncfs): the data of many
// staged files at once. 0, or the system's error number.
int syncFileSystemOf(const QString& folder);

// Writes a small file in place (truncated, then written), replacing a symbolic link that stands
// at `path` instead of writing through it. Returns whether the file could be opened; what is
// written is not checked.
bool writeInPlace(const QString& path, const QByteArray& data);

// The first `limit` bytes of the regular file `path`; empty when there is none: a symbolic link
// is not followed, and a FIFO or a device standing there is neither waited on nor read.
QByteArray readRegularFile(const QString& path, qint64 limit);

// Lets everyone execute the regular file `path` below `root`, keeping its other permissions.
// Nothing happens when `path`, or a folder on the way to it, is a symbolic link, nor when every
// execute bit is set already (so the file's change time stays).
bool addExecutePermission(const QString& root, const QString& path);

// Opens the regular file `path` below `root` for reading, reaching it one folder at a time without
// following a symbolic link; -1 when that cannot be done (missing, a link on the way or at the
// end, not a regular file). The caller closes the descriptor.
int openFileBelow(const QString& root, const QString& path);

// Writes all of `data` to the open file descriptor `file`, going on after an interrupted or
// short write; false when the system takes no more (errno says why).
bool writeAll(int file, const char* data, qint64 size);

// Deletes the file `path` below `root`, reaching it one folder at a time without following a
// symbolic link; a link standing there is deleted itself, a folder is left alone. Returns whether
// something was deleted.
bool removeFileBelow(const QString& root, const QString& path);

// Deletes `path` and, when it is a folder, everything in it, following no symbolic link: a link is
// deleted itself. Returns whether nothing is left.
bool removeTree(const QString& path);
