// PackageClient: construction, the distribution documents and the HTTP transport.
#include "launcher/client/package.h"

#include "launcher/base/fileplacement.h"
#include "launcher/documents/cdnlayout.h"
#include "launcher/install/installer.h"
#include "launcher/net/transportfailure.h"
#include "launcher/net/weblocation.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// Callers may pass a null `error` when they do not want the text, so texts go through here rather
// than through a bare dereference.
void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Turning a failure into its text also logs it, so call this once per failure, at the point where
// it is reported. A refusal that is handed on to someone else, as in issueFileGet(), must not pass
// through here first.
QString failureText(const TransportFailure& failure)
{
    failure.log();
    return failure.text;
}

} // namespace

// The lambda given to the installer captures `this` before the later members, m_cdn and m_policy
// among them, are initialised, so it may only run once construction is over. An unset variable
// reads as an empty string, which is not "0", so chunks and deltas are on by default; "always"
// likewise leaves m_chunksEnabled true.
PackageClient::PackageClient(QObject* parent)
    : QObject(parent)
    , m_nam(new QNetworkAccessManager(this))
    , m_installer(new Installer(
          [this](const QUrl& url, TransportFailure* refusal) { return issueFileGet(url, refusal); },
          this))
    , m_chunksEnabled(qEnvironmentVariable("ZEPHYN_CHUNKS") != QLatin1String("0"))
    , m_chunksAlways(qEnvironmentVariable("ZEPHYN_CHUNKS") == QLatin1String("always"))
    , m_deltasEnabled(qEnvironmentVariable("ZEPHYN_DELTAS") != QLatin1String("0"))
{
    connect(m_installer, &Installer::progress, this,
            [this](qint64 bytes, qint64 total, int fileIndex, int fileCount) {
                // The position is remembered only while files are being fetched, because
                // getAsync() adds the bytes of a single transfer on top of it. The signal itself
                // is passed on in either case.
                if (m_emitProgress) {
                    m_progressDone = bytes;
                    m_progressFileIndex = fileIndex;
                }
                Q_EMIT progress(bytes, total, fileIndex, fileCount);
            });
    connect(m_installer, &Installer::installing, this, &PackageClient::installing);
}

// What may hold a reply goes before the network access manager: a reply stopped once its
// manager is gone reports its end to a deleted object.
PackageClient::~PackageClient()
{
    // The network access manager is not deleted here: as a child of this object it goes in the
    // QObject destructor, which runs after this body and so after the installer and the transfers.
    delete m_installer;
    m_installer = nullptr;
    qDeleteAll(findChildren<Transfer*>(Qt::FindDirectChildrenOnly));
}

void PackageClient::setChunksEnabled(bool enabled)
{
    // Replaces what the constructor read from the environment.
    m_chunksEnabled = enabled;
}

void PackageClient::setChunksAlways(bool always)
{
    m_chunksAlways = always;
}

void PackageClient::setCdnBase(const QString& base)
{
    m_cdn = base;
    // Paths are appended to the base with their own leading slash, so every trailing one is cut:
    // "base//" becomes "base", and "/launcher/x" then joins it without a doubled slash.
    while (m_cdn.endsWith(u'/'))
        m_cdn.chop(1);
}

QString PackageClient::cdnBase() const
{
    return m_cdn;
}

void PackageClient::setDataDir(const QString& dir)
{
    m_dataDir = dir;
}

QString PackageClient::dataDir() const
{
    return m_dataDir;
}

// --- Documents ---------------------------------------------------------------------------

VelMetadata PackageClient::parseMetadata(const QByteArray& body, QString* error) const
{
    // A local text shows whether parsing failed even when the caller passed no `error`. It also
    // leaves `error` untouched on success, so a transport failure already in it is not wiped.
    QString parseError;
    const VelMetadata metadata = parseMetadataDocument(body, &parseError);
    if (!parseError.isEmpty()) {
        setError(error, parseError);
        return metadata;
    }
    // The last metadata read, kept as it arrived.
    if (!body.isEmpty() && !m_dataDir.isEmpty()) {
        // Keeping the copy is best effort: neither result is looked at, and the parsed metadata is
        // returned whether or not the file could be written.
        QDir().mkpath(m_dataDir);
        writeAtomically(m_dataDir + QStringLiteral("/launchermetadata.json"), body);
    }
    return metadata;
}

VelPackageDoc PackageClient::parsePackage(const QByteArray& body, QString* error) const
{
    return parsePackageDocument(body, error);
}

QVector<VelFile> PackageClient::parseAssetFiles(const QByteArray& body, QString* error) const
{
    return parseAssetDocument(body, error);
}

const VelBuild* PackageClient::matchBuild(const QVector<VelBuild>& builds, const QString& os,
                                          const QString& arch)
{
    return selectBuild(builds, os, arch);
}

QString PackageClient::hostOs() const
{
    // A fixed answer, as is hostArch(): neither looks at the machine it runs on.
    return QStringLiteral("linux");
}

QString PackageClient::hostArch() const
{
    return QStringLiteral("x86_64");
}

// --- Transport ---------------------------------------------------------------------------

QUrl PackageClient::resolve(const QUrl& base, const QString& url) const
{
    // Only an absolute location is moved onto the CDN base. A relative one is joined to `base` as
    // it is, and an absolute one without a place in the CDN's tree, or with no base set, stays
    // where it points.
    const QUrl parsed(url, QUrl::TolerantMode);
    if (parsed.isRelative())
        return base.resolved(parsed);
    if (m_cdn.isEmpty())
        return parsed;
    const QString path = pathOnCdn(parsed);
    return path.isEmpty() ? parsed : QUrl(m_cdn + path, QUrl::TolerantMode);
}

QString PackageClient::pathOnCdn(const QUrl& url)
{
    if (const QString treePath = treePathOf(url); !treePath.isEmpty())
        return u'/' + treePath;
    // The decoded path is compared, so percent-encoding does not hide a match. The slash in front
    // makes the name a whole path segment: "/a/hints.json" matches, "/a/myhints.json" does not.
    // Whatever stood before it is dropped.
    if (url.path(QUrl::FullyDecoded).endsWith(u'/' + kHintsPath))
        return u'/' + kHintsPath;
    return {};
}

QString PackageClient::publicationLocation(const QUrl& url) const
{
    // A relative location is resolved against the base first, as prepareGet() does, so that the
    // record is asked about the place the bytes are fetched from.
    if (url.isRelative() && !m_cdn.isEmpty())
        return pathOnCdn(QUrl(m_cdn, QUrl::TolerantMode).resolved(url));
    return pathOnCdn(url);
}

void PackageClient::setTransferPolicy(const TransferPolicy& policy)
{
    m_policy = policy;
}

TransferPolicy PackageClient::transferPolicy() const
{
    return m_policy;
}

Transfer* PackageClient::issueGet(const QUrl& url, QString* error, qint64 limit)
{
    TransportFailure refusal;
    Transfer* transfer = prepareGet(url, false, &refusal);
    if (!transfer) {
        setError(error, failureText(refusal));
        return nullptr;
    }
    // The limit is set before the transfer starts, so that it holds from the first byte. A
    // negative one, the default, leaves the body unbounded.
    if (limit >= 0)
        transfer->setLimit(limit);
    transfer->start();
    return transfer;
}

Transfer* PackageClient::issueFileGet(const QUrl& url, TransportFailure* refusal)
{
    return prepareGet(url, true, refusal);
}

Transfer* PackageClient::prepareGet(const QUrl& url, bool streamed, TransportFailure* refusal)
{
    QUrl target = url;
    // An absolute location goes through resolve() for its mapping onto the CDN; the empty base is
    // never used there, since it matters only for relative ones. `refusal` must not be null, as it
    // is written without a check.
    if (!target.isRelative())
        target = resolve(QUrl(), url.toString());
    if (target.isRelative() && !m_cdn.isEmpty())
        target = QUrl(m_cdn, QUrl::TolerantMode).resolved(target);
    // A location that is not on the web fails the way an unreachable one does, without a
    // request: file:, data: and qrc: would read the local disk or memory, and a document may
    // name anything.
    if (!isWebLocation(target)) {
        *refusal = refusedLocation(shownLocation(target));
        return nullptr;
    }
    QNetworkRequest request(target);
    // A packed file is read as fast as it is unpacked: HTTP/1.1 stops reading from the network
    // when the reply's buffer is full, which keeps memory bounded whatever the file's size.
    if (streamed)
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // The client is made the direct parent because abortDownloads() and the destructor find
    // running transfers among its direct children. The transfer is returned unstarted, so callers
    // can still set a limit or connect to it.
    auto* transfer = new Transfer(m_nam, request, m_policy, this);
    connect(transfer, &Transfer::retrying, this, &PackageClient::retrying);
    return transfer;
}

void PackageClient::abortDownloads()
{
    // Aborting one may end another's waiter, which may delete that one.
    QList<QPointer<Transfer>> transfers;
    for (Transfer* transfer : findChildren<Transfer*>(Qt::FindDirectChildrenOnly))
        transfers.append(transfer);
    for (const QPointer<Transfer>& transfer : std::as_const(transfers)) {
        // The pointer has become null if an earlier abort in this loop led to the deletion of this
        // transfer.
        if (transfer)
            transfer->abort();
    }
}

void PackageClient::later(std::function<void()> call)
{
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void PackageClient::getAsync(const QUrl& url, GetCallback done, qint64 limit)
{
    QString refused;
    Transfer* transfer = issueGet(url, &refused, limit);
    if (!transfer) {
        // Later, as a reply would finish, and never once the client is gone.
        later([refused, done = std::move(done)] {
            if (done)
                done({}, refused);
        });
        return;
    }
    if (m_emitProgress) {
        // The totals are read when the signal arrives, not when the request is made. With
        // m_progressDone at 1000 and 200 bytes received, 1200 is reported.
        connect(transfer, &Transfer::downloadProgress, this, [this](qint64 received, qint64) {
            Q_EMIT progress(m_progressDone + received, m_progressTotal, m_progressFileIndex,
                            m_progressFileCount);
        });
    }
    connect(transfer, &Transfer::finished, this, [url, limit, transfer, done = std::move(done)] {
        // The body is handed over even when the transfer failed, so `done` must look at the error
        // before using it. An overrun is tested first and so decides the text when a failure is
        // set as well.
        const QByteArray body = transfer->readAll();
        QString error;
        if (transfer->overran())
            error = failureText(oversizedBody(shownLocation(url), limit));
        else if (transfer->failure())
            error = failureText(*transfer->failure());
        // Deletion is deferred because this runs inside a signal of the transfer itself.
        transfer->deleteLater();
        if (done)
            done(body, error);
    });
}

void PackageClient::fetchDocumentAsync(const QUrl& url, GetCallback done, qint64 limit)
{
    // `limit` is not passed on here: the size in the signed record bounds the body instead.
    if (m_publication.enabled())
        return getSignedAsync(url, std::move(done));
    // The body of a failure (an error page) is no document.
    getAsync(
        url,
        [done = std::move(done)](const QByteArray& body, const QString& error) {
            // Unlike in getAsync(), `done` is called without a test, so it must not be empty.
            done(error.isEmpty() ? body : QByteArray(), error);
        },
        limit);
}

void PackageClient::fetchMetadataAsync(Read<VelMetadata> done)
{
    const QUrl url(m_cdn + u'/' + kMetadataPath, QUrl::TolerantMode);
    // `error` is taken by value so that the parser can write to it. Parsing runs after a failed
    // fetch too, and `done` receives both the value and the error.
    fetchDocumentAsync(url, [this, done = std::move(done)](const QByteArray& body, QString error) {
        const VelMetadata metadata = parseMetadata(body, &error);
        done(metadata, error);
    });
}

void PackageClient::fetchVersionAsync(const QUrl& versionUrl, Read<QString> done)
{
    fetchDocumentAsync(
        versionUrl,
        [done = std::move(done)](const QByteArray& body, const QString& error) {
            // Surrounding whitespace is cut, so a body of "1.2.3" with a final newline yields just
            // "1.2.3".
            done(QString::fromUtf8(body).trimmed(), error);
        },
        kVersionTextLimit);
}

void PackageClient::fetchPackageAsync(const QUrl& packageUrl, Read<VelPackageDoc> done)
{
    fetchDocumentAsync(
        packageUrl,
        [this, packageUrl, done = std::move(done)](const QByteArray& body, QString error) {
            // The references are stored under the location as the caller gave it, not as mapped
            // onto the CDN, so a later lookup must use the same URL. Each fetch replaces the entry
            // of the one before, which keeps a reference from outliving the document that named
            // it.
            m_chunkReferences.insert(packageUrl, chunkIndexReference(body));
            m_deltaReferences.insert(packageUrl, deltaListReference(body));
            const VelPackageDoc doc = parsePackage(body, &error);
            done(doc, error);
        });
}

void PackageClient::fetchAssetFilesAsync(const QUrl& assetsUrl, Read<QVector<VelFile>> done)
{
    fetchDocumentAsync(
        assetsUrl,
        [this, assetsUrl, done = std::move(done)](const QByteArray& body, QString error) {
            // Asset documents share both tables with package documents; their differing locations
            // keep the entries apart. Storing comes before `done`, which may begin an installation
            // that needs them.
            m_chunkReferences.insert(assetsUrl, chunkIndexReference(body));
            m_deltaReferences.insert(assetsUrl, deltaListReference(body));
            const QVector<VelFile> files = parseAssetFiles(body, &error);
            done(files, error);
        });
}
