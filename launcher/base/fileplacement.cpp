#include "launcher/base/fileplacement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The folders from `root` down to `path` and the name of `path` in the last of them; false when
// `path` is not below `root`.
bool stepsBelow(const QString& root, const QString& path, QStringList* folders, QString* name)
{
    const QString top = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    const QString target = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString prefix = top == u"/" ? top : top + u'/';
    if (!target.startsWith(prefix) || target.size() == prefix.size())
        return false;
    *folders = target.mid(prefix.size()).split(u'/');
    *name = folders->takeLast();
    return true;
}

// Opens the folder that `folders` lead to below `root`, one folder at a time and never through a
// symbolic link, creating missing ones when asked. Returns the descriptor or -1 with `error` set.
int openFolder(const QString& root, const QStringList& folders, bool create, QString* error)
{
    int folder = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        *error = QStringLiteral("%1: %2").arg(root, systemError(errno));
        return -1;
    }
    QString reached = QDir::cleanPath(root);
    for (const QString& step : folders) {
        reached += u'/' + step;
        const QByteArray name = QFile::encodeName(step);
        int next
            = ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create
            && (::mkdirat(folder, name.constData(), 0777) == 0 || errno == EEXIST)) {
            next = ::openat(folder, name.constData(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        const int cause = errno;
        ::close(folder);
        if (next < 0) {
            *error = cause == ELOOP ? QStringLiteral("%1 is a symbolic link").arg(reached)
                                    : QStringLiteral("%1: %2").arg(reached, systemError(cause));
            return -1;
        }
        folder = next;
    }
    return folder;
}

// Names like those of Qt's own save files: "<name>.XXXXXX".
QString temporaryNameFor(const QString& name)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString suffix;
    for (int i = 0; i < 6; ++i)
        suffix += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(62)]);
    return name + u'.' + suffix;
}

// Removes what saves of `name` killed between their link and their rename left in `folder`:
// regular files named "<name>.XXXXXX".
void removeTemporariesOf(int folder, const QString& name)
{
    const int listing = ::dup(folder);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0)
            ::close(listing);
        return;
    }
    const QByteArray prefix = QFile::encodeName(name) + '.';
    while (const dirent* entry = ::readdir(entries)) {
        const char* found = entry->d_name;
        if (std::strncmp(found, prefix.constData(), size_t(prefix.size())) != 0
            || std::strlen(found) != size_t(prefix.size()) + 6)
            continue;
        const char* suffix = found + prefix.size();
        if (!std::all_of(suffix, suffix + 6, [](char c) { return std::isalnum(uchar(c)); }))
            continue;
        struct stat status = {};
        if (::fstatat(folder, found, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            ::unlinkat(folder, found, 0);
    }
    ::closedir(entries);
}

bool emptyFolder(int folder)
{
    const int listing = ::dup(folder);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0)
            ::close(listing);
        return false;
    }
    bool ok = true;
    while (const dirent* entry = ::readdir(entries)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (::unlinkat(folder, name, 0) == 0)
            continue;
        // Only a real folder is entered; anything else, a link to a folder too, was unlinked.
        const int inner = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) {
            ok = false;
            continue;
        }
        ok = emptyFolder(inner) && ok;
        ::close(inner);
        ok = ::unlinkat(folder, name, AT_REMOVEDIR) == 0 && ok;
    }
    ::closedir(entries);
    return ok;
}

} // namespace

bool writeAll(int file, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(file, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

AtomicFile::AtomicFile(const QString& root, const QString& path)
    : m_root(root)
    , m_path(path)
{ }

AtomicFile::~AtomicFile()
{
    discard();
}

bool AtomicFile::fail(const QString& what)
{
    m_error = what;
    discard();
    return false;
}

bool AtomicFile::open()
{
    QStringList folders;
    if (!stepsBelow(m_root, m_path, &folders, &m_name))
        return fail(QStringLiteral("%1 is not inside %2").arg(m_path, m_root));
    QString error;
    m_folder = openFolder(m_root, folders, true, &error);
    if (m_folder < 0)
        return fail(error);

    const QByteArray name = QFile::encodeName(m_name);
    struct stat existing = {};
    const bool exists = ::fstatat(m_folder, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        return fail(QStringLiteral("%1: %2").arg(m_path, systemError(EISDIR)));

    // An unnamed temporary leaves nothing behind should the process die before the commit.
    if (::access("/proc/self/fd", X_OK) == 0)
        m_file = ::openat(m_folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    for (int attempt = 0; m_file < 0 && attempt < 100; ++attempt) {
        m_temporaryName = temporaryNameFor(m_name);
        m_file = ::openat(m_folder, QFile::encodeName(m_temporaryName).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (m_file < 0 && errno != EEXIST) {
            m_temporaryName.clear();
            break;
        }
    }
    if (m_file < 0)
        return fail(QStringLiteral("%1: %2").arg(m_path, systemError(errno)));
    if (exists && S_ISREG(existing.st_mode))
        ::fchmod(m_file, existing.st_mode & 07777);
    return true;
}

bool AtomicFile::write(const char* data, qint64 size)
{
    if (m_file < 0)
        return false;
    if (!writeAll(m_file, data, size))
        return fail(QStringLiteral("%1: %2").arg(m_path, systemError(errno)));
    return true;
}

bool AtomicFile::commit()
{
    if (m_file < 0)
        return false;
    if (::fdatasync(m_file) != 0)
        return fail(QStringLiteral("%1: %2").arg(m_path, systemError(errno)));
    if (m_temporaryName.isEmpty()) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_file);
        for (int attempt = 0; m_temporaryName.isEmpty() && attempt < 100; ++attempt) {
            const QString candidate = temporaryNameFor(m_name);
            if (::linkat(AT_FDCWD, self.constData(), m_folder,
                         QFile::encodeName(candidate).constData(), AT_SYMLINK_FOLLOW)
                == 0)
                m_temporaryName = candidate;
            else if (errno != EEXIST)
                break;
        }
        if (m_temporaryName.isEmpty())
            return fail(QStringLiteral("%1: %2").arg(m_path, systemError(errno)));
    }
    // rename() replaces whatever stands at the name, a symbolic link too, not what it points at.
    if (::renameat(m_folder, QFile::encodeName(m_temporaryName).constData(), m_folder,
                   QFile::encodeName(m_name).constData())
        != 0)
        return fail(QStringLiteral("%1: %2").arg(m_path, systemError(errno)));
    m_temporaryName.clear();
    // A save killed before its rename left its temporary; the next save of the name sweeps it.
    removeTemporariesOf(m_folder, m_name);
    // The new name reaches the disk only with its folder.
    if (::fsync(m_folder) != 0)
        return fail(QStringLiteral("%1: %2").arg(m_path, systemError(errno)));
    ::close(m_file);
    m_file = -1;
    ::close(m_folder);
    m_folder = -1;
    return true;
}

void AtomicFile::discard()
{
    if (m_file >= 0)
        ::close(m_file);
    m_file = -1;
    if (m_folder >= 0 && !m_temporaryName.isEmpty())
        ::unlinkat(m_folder, QFile::encodeName(m_temporaryName).constData(), 0);
    m_temporaryName.clear();
    if (m_folder >= 0)
        ::close(m_folder);
    m_folder = -1;
}

bool writeAtomically(const QString& root, const QString& path, const QByteArray& data,
                     QString* reason)
{
    AtomicFile out(root, path);
    if (out.open() && out.write(data.constData(), data.size()) && out.commit())
        return true;
    if (reason)
        *reason = out.errorString();
    return false;
}

bool writeAtomically(const QString& path, const QByteArray& data, QString* reason)
{
    return writeAtomically(QFileInfo(path).absolutePath(), QFileInfo(path).absoluteFilePath(), data,
                           reason);
}

bool syncFolders(const QString& root, const QStringList& folders, QString* reason)
{
    for (const QString& path : folders) {
        QStringList steps;
        QString name;
        QString error;
        int folder = -1;
        const QString top = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
        const QString target = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        if (target == top) {
            folder = openFolder(top, {}, false, &error);
        } else if (stepsBelow(root, path, &steps, &name)) {
            steps.append(name);
            folder = openFolder(root, steps, false, &error);
        } else {
            error = QStringLiteral("%1 is not inside %2").arg(path, root);
        }
        if (folder >= 0 && ::fsync(folder) != 0)
            error = QStringLiteral("%1: %2").arg(target, systemError(errno));
        if (folder >= 0)
            ::close(folder);
        if (!error.isEmpty()) {
            if (reason)
                *reason = error;
            return false;
        }
    }
    return true;
}

int syncFileSystemOf(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(),
                          O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

bool writeInPlace(const QString& path, const QByteArray& data)
{
    const QByteArray name = QFile::encodeName(path);
    // Never blocks on a FIFO that stands there, never writes through a link.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int file = ::open(name.constData(), flags, 0666);
    if (file < 0 && errno == ELOOP && ::unlink(name.constData()) == 0)
        file = ::open(name.constData(), flags, 0666);
    if (file < 0)
        return false;
    writeAll(file, data.constData(), data.size());
    ::close(file);
    return true;
}

QByteArray readRegularFile(const QString& path, qint64 limit)
{
    const int file = ::open(QFile::encodeName(path).constData(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return {};
    QByteArray bytes;
    struct stat found = {};
    if (::fstat(file, &found) == 0 && S_ISREG(found.st_mode)) {
        bytes.resize(qsizetype(qMin<qint64>(limit, found.st_size)));
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(file, bytes.data() + done, size_t(bytes.size() - done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += got;
        }
        bytes.truncate(done);
    }
    ::close(file);
    return bytes;
}

namespace {

// The folder that holds `path` below `root`, opened without following links, and the name of
// `path` in it; -1 when `path` is not below `root` or a folder on the way cannot be opened.
int openParentBelow(const QString& root, const QString& path, QByteArray* name)
{
    QStringList folders;
    QString last;
    QString error;
    if (!stepsBelow(root, path, &folders, &last))
        return -1;
    *name = QFile::encodeName(last);
    return openFolder(root, folders, false, &error);
}

} // namespace

bool addExecutePermission(const QString& root, const QString& path)
{
    QByteArray fileName;
    const int folder = openParentBelow(root, path, &fileName);
    if (folder < 0)
        return false;
    struct stat file = {};
    const bool ok = ::fstatat(folder, fileName.constData(), &file, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(file.st_mode)
        && ((file.st_mode & 0111) == 0111
            || ::fchmodat(folder, fileName.constData(), (file.st_mode & 07777) | 0111,
                          AT_SYMLINK_NOFOLLOW)
                == 0);
    ::close(folder);
    return ok;
}

int openFileBelow(const QString& root, const QString& path)
{
    QByteArray name;
    const int folder = openParentBelow(root, path, &name);
    if (folder < 0)
        return -1;
    const int file
        = ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(folder);
    struct stat status = {};
    if (file >= 0 && (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode))) {
        ::close(file);
        return -1;
    }
    return file;
}

bool removeFileBelow(const QString& root, const QString& path)
{
    QByteArray fileName;
    const int folder = openParentBelow(root, path, &fileName);
    if (folder < 0)
        return false;
    struct stat found = {};
    const bool removed = ::fstatat(folder, fileName.constData(), &found, AT_SYMLINK_NOFOLLOW) == 0
        && !S_ISDIR(found.st_mode) && ::unlinkat(folder, fileName.constData(), 0) == 0;
    ::close(folder);
    return removed;
}

bool removeTree(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat found = {};
    if (::lstat(name.constData(), &found) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(found.st_mode))
        return ::unlink(name.constData()) == 0;
    const int folder = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return ::unlink(name.constData()) == 0; // it became a link meanwhile
    const bool emptied = emptyFolder(folder);
    ::close(folder);
    return ::rmdir(name.constData()) == 0 && emptied;
}

StagedFile::~StagedFile()
{
    discard();
}

bool StagedFile::fail(const QString& what, int error)
{
    m_errno = error ? error : EIO;
    m_error = QStringLiteral("%1: %2").arg(what, systemError(m_errno));
    return false;
}

bool StagedFile::create(const QString& temporaryPath)
{
    discard();
    // Readable too: a file made from a delta is written through a shared mapping of it.
    m_file = ::open(QFile::encodeName(temporaryPath).constData(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (m_file < 0)
        return fail(temporaryPath, errno);
    m_path = temporaryPath;
    return true;
}

bool StagedFile::write(const char* data, qint64 size)
{
    if (!isOpen())
        return fail(m_path, EBADF);
    errno = 0;
    if (!writeAll(m_file, data, size))
        return fail(m_path, errno ? errno : ENOSPC);
    countMapped(size);
    return true;
}

void StagedFile::countMapped(qint64 size)
{
    if (m_counter) {
        m_counter->fetch_add(size, std::memory_order_relaxed);
        m_counted += size;
    }
}

bool StagedFile::finish()
{
    if (m_finished)
        return true;
    if (m_file < 0)
        return fail(m_path, EBADF);
    // Some file systems report a full disk only here.
    if (!m_flushLater && ::fdatasync(m_file) != 0)
        return fail(m_path, errno);
    m_finished = true;
    return true;
}

bool StagedFile::commit(const QString& root, const QString& path, struct stat* placed)
{
    if (m_file < 0 || !finish())
        return m_file < 0 ? fail(path, EBADF) : false;
    QStringList folders;
    QString name;
    if (!stepsBelow(root, path, &folders, &name))
        return fail(path, EINVAL);
    QString error;
    const int folder = openFolder(root, folders, true, &error);
    if (folder < 0) {
        m_errno = ENOTDIR;
        m_error = error;
        return false;
    }
    const QByteArray target = QFile::encodeName(name);
    struct stat existing = {};
    if (::fstatat(folder, target.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(existing.st_mode))
        ::fchmod(m_file, existing.st_mode & 07777);
    // rename() replaces whatever stands at the name, a symbolic link too, not what it points at.
    const bool renamed
        = ::renameat(AT_FDCWD, QFile::encodeName(m_path).constData(), folder, target.constData())
        == 0;
    const int cause = errno;
    ::close(folder);
    if (!renamed)
        return fail(path, cause);
    // After the rename, which moves the change time of the file.
    if (placed && ::fstat(m_file, placed) != 0)
        *placed = {};
    ::close(m_file);
    m_file = -1;
    m_path.clear();
    m_finished = false;
    m_counted = 0;
    return true;
}

void StagedFile::discard()
{
    if (m_file >= 0)
        ::close(m_file);
    m_file = -1;
    if (!m_path.isEmpty())
        ::unlink(QFile::encodeName(m_path).constData());
    m_path.clear();
    m_finished = false;
    if (m_counter)
        m_counter->fetch_sub(std::exchange(m_counted, 0), std::memory_order_relaxed);
}
