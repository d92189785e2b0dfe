/*
 * Builds new content in a temporary file and swaps it in with one rename. A StagedFile goes
 * through create() or createBeside(), then write() as often as needed, finish() to flush, and
 * commit() to name the file, set its permissions, close and rename it. Two fields hold the
 * progress: m_fd is the open file and m_path its name on disk. discard() undoes whatever stands in
 * either, so it both clears the way for a new file and ends an abandoned one.
 */
#include "fileplacement.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString randomSuffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString suffix;
    // The index runs from 0 to 61: 26 capitals, 26 small letters and 10 digits, never the array's
    // closing zero.
    for (int i = 0; i < 6; ++i)
        suffix += QLatin1Char(letters[QRandomGenerator::global()->bounded(62)]);
    return suffix;
}

} // namespace

StagedFile::~StagedFile()
{
    discard();
}

bool StagedFile::failed(const QString& what)
{
    // A zero errno is recorded as EIO, so a failure noted here has a nonzero number.
    m_errno = errno ? errno : EIO;
    m_error = what + QStringLiteral(": ") + systemError(m_errno);
    return false;
}

QString StagedFile::name() const
{
    return m_path.isEmpty() ? m_beside : m_path;
}

bool StagedFile::create(const QString& temporaryPath)
{
    discard();
    m_beside.clear();
    // 0666 less the umask: the permissions of any new file.
    m_fd
        = ::open(encoded(temporaryPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (m_fd < 0)
        return failed(QStringLiteral("Cannot create %1").arg(temporaryPath));
    m_path = temporaryPath;
    return true;
}

bool StagedFile::createBeside(const QString& destination)
{
    discard();
    m_beside = destination;
#ifdef O_TMPFILE
    // A file without a name until commit() gives it one: a process killed meanwhile leaves
    // nothing behind. Not every file system has them; the others get a named temporary.
    m_fd = ::open(encoded(QFileInfo(destination).absolutePath()).constData(),
                  O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (m_fd >= 0)
        return true;
#endif
    // Only a name that is already taken leads to another try with new letters; a different error
    // ends the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (create(destination + u'.' + randomSuffix()))
            return true;
        if (m_errno != EEXIST)
            return false;
    }
    return false;
}

bool StagedFile::write(const char* data, qint64 size)
{
    if (m_fd < 0 || m_finished) {
        m_error = QStringLiteral("The file is not open for writing");
        return false;
    }
    while (size > 0) {
        // The system may take fewer bytes than asked: if it takes 4 of 10, the next pass writes 6
        // from data + 4.
        const ssize_t written = ::write(m_fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write() that returns 0 sets no errno, so failed() is given one to report.
            if (written == 0)
                errno = ENOSPC;
            return failed(QStringLiteral("Cannot write %1").arg(name()));
        }
        data += written;
        size -= written;
    }
    return true;
}

bool StagedFile::finish()
{
    if (m_finished)
        return true;
    if (m_fd < 0) {
        m_error = QStringLiteral("The file is not open for writing");
        return false;
    }
    // Some file systems report a full disk only here; one that cannot sync at all is no failure.
    if (::fsync(m_fd) != 0 && errno != EINVAL && errno != EROFS)
        return failed(QStringLiteral("Cannot flush %1").arg(name()));
    m_finished = true;
    return true;
}

bool StagedFile::nameAnonymous(const QString& destination)
{
    // linkat() refuses an existing name, so the file cannot be linked straight to the destination;
    // it gets a random name that commit() then renames. The /proc entry is a link to the open
    // file, hence AT_SYMLINK_FOLLOW.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name = destination + u'.' + randomSuffix();
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, encoded(name).constData(),
                     AT_SYMLINK_FOLLOW)
            == 0) {
            m_path = name;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    return failed(QStringLiteral("Cannot name the file for %1").arg(destination));
}

bool StagedFile::commit(const QString& destination)
{
    if (m_fd < 0 && m_path.isEmpty()) {
        m_error = QStringLiteral("Nothing was written for %1").arg(destination);
        return false;
    }
    if (!finish())
        return false;
    if (m_path.isEmpty() && !nameAnonymous(destination))
        return false;
    const QByteArray target = encoded(destination);
    // A file that replaces another keeps its permissions, as an edit in place would.
    struct stat existing
    {
    };
    if (::lstat(target.constData(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::fchmod(m_fd, existing.st_mode & 07777);
    // This comes after fchmod(), which needs the descriptor. m_fd becomes -1 first, so that
    // discard() cannot close the same number again.
    if (::close(std::exchange(m_fd, -1)) != 0 && errno != EINTR)
        return failed(QStringLiteral("Cannot close %1").arg(name()));
    if (std::rename(encoded(m_path).constData(), target.constData()) != 0)
        return failed(QStringLiteral("Cannot replace %1").arg(destination));
    // The temporary name no longer exists; left in m_path, it would make the next discard() unlink
    // it.
    m_path.clear();
    m_finished = false;
    return true;
}

void StagedFile::discard()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    if (!m_path.isEmpty()) {
        ::unlink(encoded(m_path).constData());
        m_path.clear();
    }
    m_finished = false;
}

bool writeAtomically(const QString& path, const QByteArray& data, QString* reason)
{
    StagedFile out;
    const bool ok
        = out.createBeside(path) && out.write(data.constData(), data.size()) && out.commit(path);
    if (!ok && reason)
        *reason = out.errorString();
    return ok;
}

void addExecutePermission(const QString& path)
{
    QFile::setPermissions(path,
                          QFile::permissions(path) | QFileDevice::ExeOwner | QFileDevice::ExeGroup
                              | QFileDevice::ExeOther);
}
