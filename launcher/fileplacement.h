#pragma once

#include <QByteArray>
#include <QString>

// A new file written under a temporary name and put in place in one step, so that a reader of
// the destination sees the old content or the new, never a part. Every file the launcher and the
// publisher write whole goes through here: the writes and the flush to disk are checked, and the
// destination changes only in commit().
//
// create(), write() and finish() may run on a worker thread; the object is used by one thread at
// a time. An uncommitted file is removed when the object goes.
class StagedFile
{
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Creates the temporary file `temporaryPath`, which must not exist, with the permissions of a
    // new file. Put it on the destination's file system: commit() renames it.
    bool create(const QString& temporaryPath);
    // Creates a temporary file for `destination` in its folder: one without a name where the
    // file system allows, otherwise named as the destination, a dot and six letters or digits.
    bool createBeside(const QString& destination);

    // Appends all of `data`; false when the disk takes less (full, over a size limit, broken).
    bool write(const char* data, qint64 size);
    // Flushes the bytes to the disk; nothing more can be written.
    bool finish();
    // Replaces `destination` by the file: it takes over the permissions of a regular file it
    // replaces, and a link standing there is replaced, not written through. Finishes first
    // when that was not done yet.
    bool commit(const QString& destination);
    // Drops the temporary file.
    void discard();

    bool isOpen() const { return m_fd >= 0 && !m_finished; }
    // The temporary file's path; empty while it has none (see createBeside()).
    QString temporaryPath() const { return m_path; }
    // Why the last step failed.
    QString errorString() const { return m_error; }
    int errorNumber() const { return m_errno; }

private:
    bool failed(const QString& what);
    bool nameAnonymous(const QString& destination);
    QString name() const; // for messages

    int m_fd = -1;
    QString m_path; // empty while the file has no name
    QString m_beside; // the destination of a file made by createBeside()
    QString m_error;
    int m_errno = 0;
    bool m_finished = false;
};

// Writes `data` through a StagedFile beside `path`. On failure `reason` (when given) says why and
// whatever was at `path` stays as it was.
bool writeAtomically(const QString& path, const QByteArray& data, QString* reason = nullptr);

// Lets everyone execute `path`, keeping its other permissions.
void addExecutePermission(const QString& path);
