#include "launcher/base/ownfile.h"

#include "launcher/base/fileplacement.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether the open `fd` is a file of ours: regular, one link (a hard link would let our writes
// reach a file elsewhere), our owner.
bool isOurs(int fd)
{
    struct stat info
    {
    };
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1
        && info.st_uid == ::geteuid();
}

} // namespace

int OwnFile::open(const QString& path, int access)
{
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer; a regular file is
    // read and written as without it.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          (access & O_ACCMODE) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    if (!isOurs(fd)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int OwnFile::create(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(
            name.constData(),
            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            return -1;
        // The name is ours: whatever file stands there goes (a folder stays, and we fail).
        if (::unlink(name.constData()) != 0 && errno != ENOENT)
            return -1;
    }
    return -1;
}

int OwnFile::openOrCreate(const QString& path, bool* fresh)
{
    const int fd = open(path, O_RDWR);
    if (fresh)
        *fresh = fd < 0;
    return fd >= 0 ? fd : create(path);
}

std::optional<QByteArray> OwnFile::read(const QString& path, qint64 limit)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    QByteArray bytes;
    struct stat info
    {
    };
    if (::fstat(fd, &info) == 0)
        bytes.resize(qsizetype(std::min<qint64>(std::max<qint64>(limit, 0), info.st_size)));
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    ::close(fd);
    bytes.truncate(done);
    return bytes;
}

bool OwnFile::write(const QString& path, const QByteArray& data)
{
    const int fd = create(path);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, data.constData(), data.size());
    const int reason = errno;
    ::close(fd);
    errno = reason;
    return written;
}
