/*
 * Prepares a new tree in a hidden sibling folder and swaps it with the published one. begin() must
 * come first: it takes the lock and mirrors the published tree into the staging folder, by hard
 * links where it can. The write, link and remove methods then change names in staging only, and
 * commit() renames the result into place. Until commit() sets m_committed, the destructor deletes
 * the staging folder, provided this object holds the lock.
 */
#include "treestaging.h"

#include "failure.h"
#include "launcher/base/fileplacement.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Whether the file at `path` holds exactly the pieces; empty when a piece cannot be had.
std::optional<bool> holdsPieces(const QString& path, qint64 size, qsizetype count,
                                const TreeStaging::Piece& piece, QString* error)
{
    QFile file(path);
    // A missing file or another size counts as different without asking for a single piece.
    if (!file.open(QIODevice::ReadOnly) || file.size() != size)
        return false;
    QByteArray wanted;
    for (qsizetype i = 0; i < count; ++i) {
        if (!piece(i, &wanted, error))
            return std::nullopt;
        if (file.read(wanted.size()) != wanted)
            return false;
    }
    // Catches pieces that end early: 4 + 4 bytes against a size of 10 stop at position 8.
    return file.pos() == size;
}

// A hard link where the file system allows one, otherwise a copy with the same mtime.
bool linkOrCopy(const QString& from, const QString& to)
{
    // Both names then share one inode, so writing into the file in place would change the
    // published tree too.
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    if (!QFile::copy(from, to))
        return false;
    QFile copy(to);
    if (copy.open(QIODevice::ReadWrite))
        copy.setFileTime(QFileInfo(from).lastModified(), QFileDevice::FileModificationTime);
    return true;
}

bool mirrorTree(const QString& from, const QString& to, QString* error)
{
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const QString target = to + u'/' + QDir(from).relativeFilePath(entry.filePath());
        bool ok = true;
        // Links come first because isDir() follows them and would turn a link to a folder into a
        // real folder.
        if (entry.isSymLink())
            ok = QFile::link(entry.symLinkTarget(), target);
        else if (entry.isDir())
            ok = QDir().mkpath(target);
        else
            ok = linkOrCopy(entry.filePath(), target);
        if (!ok)
            return fail(
                error,
                QStringLiteral("Cannot copy %1 into the new tree %2.").arg(entry.filePath(), to));
    }
    return true;
}

} // namespace

TreeStaging::TreeStaging(const QString& publishedPath)
{
    const QFileInfo info(publishedPath);
    // A published path that is a link stands for the folder it points to.
    m_published = info.isSymLink() ? info.canonicalFilePath() : info.absoluteFilePath();
    // A dangling link has no canonical path; the link's own path is used instead.
    if (m_published.isEmpty())
        m_published = info.absoluteFilePath();
    // Drops a trailing slash, which would make fileName() empty and put the siblings inside the
    // tree.
    m_published = QDir::cleanPath(m_published);
    const QFileInfo cleaned(m_published);
    // /srv/tree gives /srv/.tree.next, /srv/.tree.previous and /srv/.tree.lock: one parent folder,
    // since rename() cannot cross file systems.
    const QString prefix = cleaned.absolutePath() + u"/." + cleaned.fileName();
    m_staging = prefix + u".next";
    m_retired = prefix + u".previous";
    m_lock = std::make_unique<QLockFile>(prefix + u".lock");
}

TreeStaging::~TreeStaging()
{
    // Without the lock the staging folder may belong to another run. The lock is released after
    // this body, when m_lock is destroyed.
    if (!m_committed && m_lock->isLocked())
        removeTree(m_staging);
}

QString TreeStaging::path(const QString& relative) const
{
    return m_staging + u'/' + relative;
}

bool TreeStaging::begin(QString* error)
{
    const QFileInfo published(m_published);
    if (published.exists() && !published.isDir())
        return fail(error,
                    QStringLiteral("The output %1 exists and is not a folder.").arg(m_published));
    if (!QDir().mkpath(published.absolutePath()))
        return fail(error,
                    QStringLiteral("Cannot create the folder %1.").arg(published.absolutePath()));
    // Age alone no longer makes a lock stale, so a publication longer than Qt's default 30 seconds
    // keeps it. tryLock(0) makes one attempt without waiting.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0)) {
        if (m_lock->error() == QLockFile::LockFailedError)
            return fail(error,
                        QStringLiteral("Another publication into %1 is running.").arg(m_published));
        return fail(error, QStringLiteral("Cannot create a lock file beside %1.").arg(m_published));
    }
    // Only an interrupted run leaves these behind, and the lock says none is running.
    removeTree(m_staging);
    removeTree(m_retired);
    // mkdir() fails on an existing folder, so leftovers that could not be removed do not mix into
    // the new tree.
    if (!QDir().mkdir(m_staging))
        return fail(error, QStringLiteral("Cannot create the folder %1.").arg(m_staging));
    if (!published.exists())
        return true;
    // The staging folder itself becomes the published one, so it needs the same mode.
    QFile::setPermissions(m_staging, QFile::permissions(m_published));
    return mirrorTree(m_published, m_staging, error);
}

bool TreeStaging::writeFile(const QString& relative, const QByteArray& bytes, QString* error) const
{
    return writePieces(
        relative, bytes.size(), 1,
        [&bytes](qsizetype, QByteArray* piece, QString*) {
            *piece = bytes;
            return true;
        },
        error);
}

// Compares first, then starts again from piece 0 if anything differs. `piece` must therefore give
// the same bytes when asked twice for the same index.
bool TreeStaging::writePieces(const QString& relative, qint64 size, qsizetype count,
                              const Piece& piece, QString* error) const
{
    const QString target = path(relative);
    const std::optional<bool> same = holdsPieces(target, size, count, piece, error);
    // No value means a piece failed and the callback has set `error`; true means the file is
    // already right and stays untouched.
    if (!same || *same)
        return same.has_value();
    const QString folder = QFileInfo(target).absolutePath();
    QDir().mkpath(folder);
    AtomicFile out(folder, QFileInfo(target).absoluteFilePath());
    QByteArray bytes;
    qint64 written = 0;
    bool ok = out.open();
    for (qsizetype i = 0; ok && i < count; ++i) {
        if (!piece(i, &bytes, error))
            return false;
        ok = out.write(bytes.constData(), bytes.size());
        written += bytes.size();
    }
    // Checked before commit(), so a file of the wrong length is not put in place.
    if (ok && written != size)
        return fail(error,
                    QStringLiteral("Cannot write %1: its parts add up to %2 bytes, not %3.")
                        .arg(target)
                        .arg(written)
                        .arg(size));
    if (!ok || !out.commit())
        return fail(error, QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
    return true;
}

bool TreeStaging::linkFile(const QString& fromRelative, const QString& toRelative,
                           QString* error) const
{
    const QString to = path(toRelative);
    QDir().mkpath(QFileInfo(to).absolutePath());
    // Both link() and QFile::copy() refuse an existing target. This drops only the staging tree's
    // name; the published tree keeps its own.
    QFile::remove(to);
    if (!linkOrCopy(path(fromRelative), to))
        return fail(error, QStringLiteral("Cannot write %1.").arg(to));
    return true;
}

void TreeStaging::removeFile(const QString& relative) const
{
    QFile::remove(path(relative));
}

bool TreeStaging::commit(QString* error)
{
    const QByteArray staging = QFile::encodeName(m_staging);
    const QByteArray published = QFile::encodeName(m_published);
    // The exchange below needs both names to exist, so a first publication uses a plain rename.
    if (!QFileInfo::exists(m_published)) {
        if (::rename(staging.constData(), published.constData()) != 0)
            return fail(error,
                        QStringLiteral("Cannot move the new tree to %1: %2")
                            .arg(m_published, systemError()));
        m_committed = true;
        return true;
    }
    // One step on file systems that can swap two names; the published path is never empty.
    if (::renameat2(AT_FDCWD, staging.constData(), AT_FDCWD, published.constData(), RENAME_EXCHANGE)
        == 0) {
        m_committed = true;
        removeTree(m_staging); // now the replaced tree
        return true;
    }
    // EINVAL means the file system cannot exchange names, ENOSYS that the kernel lacks the call;
    // other errors end the attempt with both trees where they were.
    if (errno != EINVAL && errno != ENOSYS)
        return fail(
            error,
            QStringLiteral("Cannot switch %1 to the new tree: %2").arg(m_published, systemError()));
    // Two renames: the published path is missing for a moment, but never half-written.
    const QByteArray retired = QFile::encodeName(m_retired);
    if (::rename(published.constData(), retired.constData()) != 0)
        return fail(
            error,
            QStringLiteral("Cannot switch %1 to the new tree: %2").arg(m_published, systemError()));
    if (::rename(staging.constData(), published.constData()) != 0) {
        // Saved before the rename back, which may overwrite errno.
        const QString reason = systemError();
        ::rename(retired.constData(), published.constData());
        return fail(
            error, QStringLiteral("Cannot switch %1 to the new tree: %2").arg(m_published, reason));
    }
    m_committed = true;
    removeTree(m_retired);
    return true;
}
