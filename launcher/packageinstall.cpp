// PackageClient: the file installation engine, package and asset installation, markers.
#include "containedpath.h"
#include "fileplacement.h"
#include "installation.h"
#include "package.h"
#include "unpack.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtNumeric>
#include <limits>
#include <memory>
#include <openssl/evp.h>

namespace {

constexpr qint64 kHashChunk = 1048576; // installed files are hashed 1 MiB at a time

const QString kDownloadFailed = QStringLiteral("Download failed");

// SHA-256 through OpenSSL, which uses the CPU's SHA instructions where Qt's own code does not.
class Sha256
{
public:
    Sha256()
        : m_ctx(EVP_MD_CTX_new())
    {
        m_ok = m_ctx && EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr) == 1;
    }

    void add(const char* data, qint64 size)
    {
        m_ok = m_ok && EVP_DigestUpdate(m_ctx.get(), data, size_t(size)) == 1;
    }

    // 64 lowercase hex digits, or an empty text when OpenSSL failed.
    QString hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        m_ok = m_ok && EVP_DigestFinal_ex(m_ctx.get(), digest, &length) == 1;
        if (!m_ok)
            return {};
        return QString::fromLatin1(
            QByteArray::fromRawData(reinterpret_cast<const char*>(digest), qsizetype(length))
                .toHex());
    }

private:
    struct Free
    {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> m_ctx;
    bool m_ok = false;
};

// A digest that could not be computed matches nothing, not even an empty hash.
bool digestMatches(const QString& digest, const QString& expected)
{
    return !digest.isEmpty() && digest == expected;
}

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

QString downloadFailed(const QString& localfile)
{
    return kDownloadFailed + QStringLiteral(": ") + localfile;
}

QString markerPath(const QString& destDir, const QString& name)
{
    return QDir(destDir).filePath(name);
}

// Small marker files are written in place; returns whether the file could be opened.
bool writeMarker(const QString& path, const QString& text)
{
    return writeInPlace(path, text.toUtf8());
}

// Where a contained path lies on disk. Cleaned, so that "sub/../a" needs no folder "sub".
QString onDisk(const QString& path)
{
    return QDir::cleanPath(path);
}

bool installedAt(const VelFile& file, const QString& destDir)
{
    const QString path = onDisk(destinationPath(destDir, file.localfile));
    // A link planted in the folder may lead to a copy of the right bytes outside it.
    if (path.isEmpty() || !resolvesInside(destDir, path))
        return false;
    const QFileInfo info(path);
    if (!info.isFile() || info.size() != file.unpackedsize)
        return false; // a missing file or one of the wrong size is never hashed
    QFile installed(path);
    if (!installed.open(QIODevice::ReadOnly))
        return false;
    return digestMatches(PackageClient::sha256File(installed), file.unpackedhash);
}

// Sizes come from documents: a sum of huge ones stops at the largest value instead of wrapping.
qint64 addSizes(qint64 a, qint64 b)
{
    qint64 sum = 0;
    return qAddOverflow(a, b, &sum) ? std::numeric_limits<qint64>::max() : sum;
}

qint64 completedSize(const VelFile& file, qint64 received)
{
    return file.packedsize > 0 ? file.packedsize : qMax<qint64>(received, 0);
}

// A relative url lands beside the document that lists it.
QUrl downloadLocation(const QUrl& packageUrl, const VelFile& file)
{
    return packageUrl.adjusted(QUrl::RemoveFilename).resolved(QUrl(file.url, QUrl::TolerantMode));
}

// An empty body cannot be a file whose packed size is announced.
bool bodyMissing(const VelFile& file, const QByteArray& packed)
{
    return packed.isEmpty() && file.packedsize != 0;
}

// Checks the downloaded bytes, unpacks them, checks the result and replaces the file.
// Until the commit the previous file at `destPath` stays as it was.
bool placeDownloadedFile(const VelFile& file, const QByteArray& packed, const QString& destDir,
                         const QString& destPath, QString* error)
{
    if (!digestMatches(PackageClient::sha256Hex(packed), file.packedhash)) {
        qWarning("packed hash mismatch for %s (%lld bytes)", qUtf8Printable(file.localfile),
                 qlonglong(packed.size()));
        return fail(error, downloadFailed(file.localfile));
    }
    QByteArray unpacked;
    QString unpackError;
    if (!unpackLzmaAlone(packed, unpacked, &unpackError))
        return fail(error, unpackError + u' ' + file.url);
    if (unpacked.size() != file.unpackedsize
        || !digestMatches(PackageClient::sha256Hex(unpacked), file.unpackedhash)) {
        return fail(error, downloadFailed(file.localfile));
    }
    // Creates the folders on the way, inside the installation folder only.
    if (!writeAtomically(destDir, onDisk(destPath), unpacked))
        return fail(error, folderFailed(destPath));
    return true;
}

QJsonObject localCopyOf(const VelPackageDoc& doc)
{
    QJsonArray files;
    for (const VelFile& file : doc.files) {
        QJsonObject item;
        item.insert(QLatin1String("url"), file.url);
        item.insert(QLatin1String("localfile"), file.localfile);
        item.insert(QLatin1String("packedhash"), file.packedhash);
        item.insert(QLatin1String("packedsize"), QString::number(file.packedsize));
        item.insert(QLatin1String("unpackedhash"), file.unpackedhash);
        item.insert(QLatin1String("unpackedsize"), QString::number(file.unpackedsize));
        files.append(item);
    }
    QJsonObject obj;
    obj.insert(QLatin1String("version"), doc.version);
    obj.insert(QLatin1String("executable"), doc.executable);
    if (!doc.generation.isEmpty())
        obj.insert(QLatin1String("generation"), doc.generation);
    obj.insert(QLatin1String("files"), files);
    return obj;
}

void addExecuteBits(const VelPackageDoc& doc, const QString& destDir)
{
    if (doc.executable.isEmpty())
        return;
    const QString path = onDisk(containedPath(destDir, doc.executable));
    if (!path.isEmpty())
        addExecutePermission(destDir, path);
}

} // namespace

qint64 PackageClient::packedTotal(const QVector<VelFile>& files, const QString& destDir,
                                  QVector<bool>* needDownload)
{
    qint64 total = 0;
    for (const VelFile& file : files) {
        const bool needed = !installedAt(file, destDir);
        if (needed)
            total = addSizes(total, qMax<qint64>(file.packedsize, 0));
        if (needDownload)
            needDownload->append(needed);
    }
    return qMax<qint64>(total, 1);
}

// --- Digests -----------------------------------------------------------------------------

QString PackageClient::sha256Hex(const QByteArray& data)
{
    Sha256 hash;
    hash.add(data.constData(), data.size());
    return hash.hex();
}

QString PackageClient::sha256File(QFile& file)
{
    Sha256 hash;
    QByteArray chunk(kHashChunk, Qt::Uninitialized);
    while (!file.atEnd()) {
        const qint64 read = file.read(chunk.data(), kHashChunk);
        if (read <= 0)
            break;
        hash.add(chunk.constData(), read);
    }
    return hash.hex();
}

// --- File installation engine ------------------------------------------------------------

bool PackageClient::fileAlreadyInstalled(const VelFile& file, const QString& destDir) const
{
    return installedAt(file, destDir);
}

bool PackageClient::hasFileGaps(const VelPackageDoc& doc, const QString& destDir) const
{
    for (const VelFile& file : doc.files) {
        if (!installedAt(file, destDir))
            return true;
    }
    return false;
}

bool PackageClient::installFiles(const QUrl& packageUrl, const QVector<VelFile>& files,
                                 const QString& destDir, QString* error)
{
    // Own copies: the caller's may change while a download runs the event loop.
    const QUrl documentUrl = packageUrl;
    const QVector<VelFile> list = files;
    const QString dir = destDir;

    QDir().mkpath(dir);
    QVector<bool> needDownload;
    const qint64 totalPacked = packedTotal(list, dir, &needDownload);
    const int fileCount = int(list.size());
    qint64 donePacked = 0;
    for (int i = 0; i < fileCount; ++i) {
        const VelFile& file = list.at(i);
        const int fileIndex = i + 1;
        if (!needDownload.at(i)) {
            Q_EMIT progress(donePacked, totalPacked, fileIndex, fileCount);
            continue;
        }
        const QString destPath = destinationPath(dir, file.localfile);
        if (destPath.isEmpty())
            return fail(error, downloadFailed(file.localfile));
        QString transportError;
        const QByteArray packed = getForInstall(downloadLocation(documentUrl, file), donePacked,
                                                totalPacked, fileIndex, fileCount, &transportError);
        if (!transportError.isEmpty())
            return fail(error, transportError);
        if (bodyMissing(file, packed)) {
            if (error && error->isEmpty()) // a text the caller already holds stays
                *error = kDownloadFailed;
            return false;
        }
        if (!placeDownloadedFile(file, packed, dir, destPath, error))
            return false;
        donePacked = addSizes(donePacked, completedSize(file, packed.size()));
        Q_EMIT progress(donePacked, totalPacked, fileIndex, fileCount);
    }
    return true;
}

void PackageClient::installFilesAsync(const QUrl& packageUrl, const QVector<VelFile>& files,
                                      const QString& destDir, int index, qint64 donePacked,
                                      qint64 totalPacked, InstallCallback done)
{
    const auto finish = [this](const InstallCallback& callback, bool ok, const QString& text) {
        m_emitProgress = false;
        if (callback)
            callback(ok, text);
    };
    const int fileCount = int(files.size());
    // Installed entries are passed over within this call.
    while (index < fileCount && installedAt(files.at(index), destDir)) {
        Q_EMIT progress(donePacked, totalPacked, index + 1, fileCount);
        ++index;
    }
    if (index >= fileCount) {
        finish(done, true, QString());
        return;
    }

    const VelFile file = files.at(index);
    const int fileIndex = index + 1;
    const QString destPath = destinationPath(destDir, file.localfile);
    if (destPath.isEmpty()) {
        finish(done, false, downloadFailed(file.localfile));
        return;
    }
    m_emitProgress = true;
    m_progressDone = donePacked;
    m_progressTotal = totalPacked;
    m_progressFileIndex = fileIndex;
    m_progressFileCount = fileCount;
    getAsync(downloadLocation(packageUrl, file),
             [this, finish, packageUrl, files, destDir, index, file, fileIndex, fileCount, destPath,
              donePacked, totalPacked,
              done = std::move(done)](const QByteArray& packed, const QString& transportError) {
                 if (!transportError.isEmpty())
                     return finish(done, false, transportError);
                 if (bodyMissing(file, packed))
                     return finish(done, false, kDownloadFailed);
                 QString error;
                 if (!placeDownloadedFile(file, packed, destDir, destPath, &error))
                     return finish(done, false, error);
                 const qint64 nextDone = addSizes(donePacked, completedSize(file, packed.size()));
                 Q_EMIT progress(nextDone, totalPacked, fileIndex, fileCount);
                 installFilesAsync(packageUrl, files, destDir, index + 1, nextDone, totalPacked,
                                   done);
             });
}

// --- Packages and assets -----------------------------------------------------------------

bool PackageClient::installPackage(const QUrl& packageUrl, const VelPackageDoc& doc,
                                   const QString& destDir, QString* error)
{
    // Own copies: the caller's may change while a download runs the event loop.
    const VelPackageDoc package = doc;
    const QString dir = destDir;
    QDir().mkpath(dir);
    writeMarker(markerPath(dir, kPartialMarker), package.version);
    return installFiles(packageUrl, package.files, dir, error)
        && writePackageMarkers(package, dir, error);
}

void PackageClient::installPackageAsync(const QUrl& packageUrl, const VelPackageDoc& doc,
                                        const QString& destDir, InstallCallback done)
{
    QDir().mkpath(destDir);
    writeMarker(markerPath(destDir, kPartialMarker), doc.version);
    const qint64 totalPacked = packedTotal(doc.files, destDir);
    installFilesAsync(packageUrl, doc.files, destDir, 0, 0, totalPacked,
                      [this, doc, destDir, done = std::move(done)](bool ok, const QString& text) {
                          m_emitProgress = false;
                          QString error = text;
                          if (ok)
                              ok = writePackageMarkers(doc, destDir, &error);
                          if (done)
                              done(ok, ok ? QString() : error);
                      });
}

bool PackageClient::installAssets(const QUrl& assetsUrl, const QVector<VelFile>& files,
                                  const QString& assetsVersion, const QString& destDir,
                                  QString* error)
{
    const QString version = assetsVersion;
    const QString dir = destDir;
    if (!installFiles(assetsUrl, files, dir, error))
        return false;
    if (!writeMarker(markerPath(dir, kAssetStamp), version))
        return fail(error, installationFailed(dir));
    return true;
}

void PackageClient::installAssetsAsync(const QUrl& assetsUrl, const QVector<VelFile>& files,
                                       const QString& assetsVersion, const QString& destDir,
                                       InstallCallback done)
{
    QDir().mkpath(destDir);
    const qint64 totalPacked = packedTotal(files, destDir);
    installFilesAsync(
        assetsUrl, files, destDir, 0, 0, totalPacked,
        [this, assetsVersion, destDir, done = std::move(done)](bool ok, const QString& text) {
            m_emitProgress = false;
            QString error = text;
            if (ok && !writeMarker(markerPath(destDir, kAssetStamp), assetsVersion)) {
                ok = false;
                error = installationFailed(destDir);
            }
            if (done)
                done(ok, ok ? QString() : error);
        });
}

bool PackageClient::writePackageMarkers(const VelPackageDoc& doc, const QString& destDir,
                                        QString* error)
{
    addExecuteBits(doc, destDir);
    if (!writeAtomically(destDir, markerPath(destDir, kLocalCopy),
                         QJsonDocument(localCopyOf(doc)).toJson(QJsonDocument::Compact)))
        return fail(error, folderFailed(destDir));
    if (!writeMarker(markerPath(destDir, kVersionMarker), doc.version))
        return fail(error, installationFailed(destDir));
    QFile::remove(markerPath(destDir, kPartialMarker));
    return true;
}
