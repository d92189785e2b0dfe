#include "launcher/install/stagingarea.h"

#include "launcher/base/digest.h"
#include "launcher/base/fileplacement.h"
#include "launcher/base/installation.h"
#include "launcher/base/ownfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

const QString kKeptFolder = QStringLiteral("kept");
const QString kChunkFolder = QStringLiteral("chunks");

QString stagingRoot(const QString& installDir)
{
    return QDir(installDir).filePath(kStagingFolder);
}

// An open, locked folder, or -1 when another process holds it or it cannot be opened. Links are
// not followed: only a real folder inside the installation is ours.
int lockFolder(const QString& path)
{
    const int fd
        = ::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether `fd` is still the folder at `path` (another installation may have removed it between
// our making and our locking it).
bool stillThere(int fd, const QString& path)
{
    struct stat opened
    {
    };
    struct stat named
    {
    };
    return ::fstat(fd, &opened) == 0 && ::lstat(encoded(path).constData(), &named) == 0
        && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Makes the staging folder a real folder: a link or a file of that name is removed, never
// followed, since the name is the installer's.
bool ensureRoot(const QString& root)
{
    struct stat info
    {
    };
    if (::lstat(encoded(root).constData(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return true;
        ::unlink(encoded(root).constData());
    }
    return ::mkdir(encoded(root).constData(), 0777) == 0 || errno == EEXIST;
}

} // namespace

void StagingArea::removeLeftovers(const QString& installDir)
{
    const QString root = stagingRoot(installDir);
    struct stat info
    {
    };
    if (::lstat(encoded(root).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    const QFileInfoList entries = QDir(root).entryInfoList(QDir::AllEntries | QDir::Hidden
                                                           | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName() == kKeptFolder && entry.isDir() && !entry.isSymLink())
            continue;
        if (!entry.isDir() || entry.isSymLink()) {
            QFile::remove(entry.filePath());
            continue;
        }
        // A folder nobody holds locked belongs to a launcher that is gone.
        const int fd = lockFolder(entry.filePath());
        if (fd < 0)
            continue;
        removeTree(entry.filePath());
        ::close(fd);
    }
    ::rmdir(encoded(root).constData()); // only when empty
}

std::shared_ptr<StagingArea> StagingArea::open(const QString& installDir)
{
    removeLeftovers(installDir);
    const QString root = stagingRoot(installDir);
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!ensureRoot(root))
            return nullptr;
        QByteArray templ = encoded(root + QStringLiteral("/run-XXXXXX"));
        if (!::mkdtemp(templ.data()))
            return nullptr;
        const QString path = QFile::decodeName(templ);
        const int fd = lockFolder(path);
        if (fd >= 0 && stillThere(fd, path))
            return std::shared_ptr<StagingArea>(new StagingArea(root, path, fd));
        if (fd >= 0)
            ::close(fd);
    }
    return nullptr;
}

StagingArea::StagingArea(QString root, QString path, int lock)
    : m_root(std::move(root))
    , m_path(std::move(path))
    , m_lock(lock)
{ }

StagingArea::~StagingArea()
{
    removeTree(m_path);
    ::rmdir(encoded(m_root).constData()); // only when no other installation uses it
    ::close(m_lock);
}

QString StagingArea::pathFor(const QString& name) const
{
    return m_path + u'/' + name;
}

QString KeptDownloads::folder(const QString& installDir, const QUrl& documentUrl, bool make)
{
    const QString root = stagingRoot(installDir);
    const QString kept = root + u'/' + kKeptFolder;
    const QString folder
        = kept + u'/' + sha256Hex(documentUrl.toString(QUrl::RemovePassword).toUtf8()).left(16);
    if (make && !(ensureRoot(root) && ensureRoot(kept) && ensureRoot(folder)))
        return {};
    return folder;
}

void KeptDownloads::keepOnly(const QString& folder, const QSet<QString>& digests)
{
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden
                                                             | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        QString name = entry.fileName();
        if (name == kChunkFolder && entry.isDir() && !entry.isSymLink())
            continue; // see chunkFolder()
        if (name.endsWith(QLatin1String(".validator")))
            name.chop(10);
        if (!digests.contains(name) || entry.isDir() || entry.isSymLink())
            removeTree(entry.filePath());
    }
}

void KeptDownloads::forget(const QString& folder, const QString& digest)
{
    ::unlink(encoded(folder + u'/' + digest).constData());
    ::unlink(encoded(folder + u'/' + digest + QStringLiteral(".validator")).constData());
}

QString KeptDownloads::chunkFolder(const QString& folder, bool make)
{
    if (folder.isEmpty())
        return {};
    const QString chunks = folder + u'/' + kChunkFolder;
    struct stat info
    {
    };
    const bool exists = ::lstat(encoded(chunks).constData(), &info) == 0;
    if (exists && !S_ISDIR(info.st_mode))
        removeTree(chunks); // not ours
    else if (exists)
        return chunks;
    if (!make || !ensureRoot(chunks))
        return {};
    return chunks;
}

void KeptDownloads::tidy(const QString& folder)
{
    // rmdir() removes only empty folders, and never follows a link.
    QString path = folder;
    for (int up = 0; up < 3 && !path.isEmpty(); ++up) {
        if (::rmdir(encoded(path).constData()) != 0)
            return;
        path = QFileInfo(path).path();
    }
}

void KeptDownloads::removeAll(const QString& installDir)
{
    const QString kept = stagingRoot(installDir) + u'/' + kKeptFolder;
    struct stat info
    {
    };
    if (::lstat(encoded(kept).constData(), &info) != 0)
        return;
    qInfo("Removing bytes kept for unfinished installations: %s", qUtf8Printable(kept));
    removeTree(kept); // a link standing there goes itself, never what it points at
    StagingArea::removeLeftovers(installDir);
}
