#pragma once

#include "app/hints.h"
#include "launcher/documents/chunkindex.h"
#include "launcher/documents/documents.h"
#include "launcher/documents/publication.h"
#include "launcher/install/installer.h"
#include "launcher/net/transfer.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVector>
#include <functional>
#include <memory>
#include <optional>

class InstallIndex;
struct ChunkListFetch;
struct TransportFailure;
class QFile;
class QNetworkAccessManager;

// The most a document may hold without a signed size to bound it: far beyond any real one, and
// still far below what would exhaust memory.
constexpr qint64 kDocumentLimit = 64 * 1024 * 1024;
constexpr qint64 kVersionTextLimit = 64 * 1024;

// The launcher's gateway to the CDN: documents, downloads and installation.
class PackageClient : public QObject
{
    Q_OBJECT

public:
    using GetCallback = std::function<void(const QByteArray& body, const QString& error)>;
    using InstallCallback = std::function<void(bool ok, const QString& error)>;
    template<typename T> using Read = std::function<void(const T& value, const QString& error)>;

    explicit PackageClient(QObject* parent = nullptr);
    ~PackageClient() override;

    void setCdnBase(const QString& base);
    QString cdnBase() const;
    void setDataDir(const QString& dir);
    QString dataDir() const;

    // Documents.
    VelMetadata parseMetadata(const QByteArray& body, QString* error) const;
    VelPackageDoc parsePackage(const QByteArray& body, QString* error) const;
    QVector<VelFile> parseAssetFiles(const QByteArray& body, QString* error) const;
    static const VelBuild* matchBuild(const QVector<VelBuild>& builds, const QString& os,
                                      const QString& arch);
    QString hostOs() const;
    QString hostArch() const;

    // Whether files are assembled from their chunks where a document names a chunk index
    // and they cost less than the packed file (ZEPHYN_CHUNKS=0 turns it off: every file comes
    // from its packed file; ZEPHYN_CHUNKS=always takes the chunks whatever they cost).
    void setChunksEnabled(bool enabled);
    void setChunksAlways(bool always);

    // Transport.
    // How transfers wait, retry and pause; read from the environment at construction.
    void setTransferPolicy(const TransferPolicy& policy);
    TransferPolicy transferPolicy() const;
    // The body of `url` (never more than `limit` bytes: a longer one fails).
    void getAsync(const QUrl& url, GetCallback done, qint64 limit = kDocumentLimit);
    // Ends every running download at once, for a launcher that quits: each fails as stopped,
    // and no partial file is taken for a damaged one.
    void abortDownloads();
    // A document as the pass may read it: checked against the signed record when there is one,
    // else never more than `limit` bytes. Every asynchronous document fetch goes through here.
    void fetchDocumentAsync(const QUrl& url, GetCallback done, qint64 limit = kDocumentLimit);
    void fetchMetadataAsync(Read<VelMetadata> done);
    void fetchVersionAsync(const QUrl& versionUrl, Read<QString> done);
    void fetchPackageAsync(const QUrl& packageUrl, Read<VelPackageDoc> done);
    void fetchAssetFilesAsync(const QUrl& assetsUrl, Read<QVector<VelFile>> done);

    // Installation.
    // Whether a file of `doc` is missing or differs in `destDir`, hashing on worker threads.
    void hasFileGapsAsync(const VelPackageDoc& doc, const QString& destDir,
                          std::function<void(bool gaps)> done);
    // The next check reads every file, whatever the install index says, and records what
    // it finds (after `--verify`, and after the game failed to start).
    void verifyNextCheck();
    static QString sha256Hex(const QByteArray& data);
    static QString sha256File(QFile& file);

    void installPackageAsync(const QUrl& packageUrl, const VelPackageDoc& doc,
                             const QString& destDir, InstallCallback done);
    void installAssetsAsync(const QUrl& assetsUrl, const QVector<VelFile>& files,
                            const QString& assetsVersion, const QString& destDir,
                            InstallCallback done);
    // For an installation in `destDir` found complete: removes what interrupted runs left behind,
    // the bytes and chunks kept for any document, temporaries of the markers and the local copy,
    // and a partial marker. The game's files and anything else in the folder stay.
    static void removeLeftovers(const QString& destDir);
    // Whether an asynchronous installation is fetching its files now: from the end of its check
    // of the installed files until it ends.
    bool fetchingFiles() const { return m_emitProgress; }

    // Hints.
    void fetchHintListAsync(const QUrl& hintsUrl, Read<QVector<vanor::app::Hint>> done);

    // Signed publications. Without trusted keys none of this changes what the client does.
    // With them, each pass of the launcher begins by fetching the publication's signed record,
    // and every document fetch after it must match that record.
    void setTrustedKeys(const QByteArrayList& keys);
    bool checksPublications() const;
    void beginPublicationAsync(std::function<void()> done);
    // Why the pass's publication was refused; empty while it holds.
    QString publicationRefusal() const;

Q_SIGNALS:
    void progress(qint64 bytes, qint64 totalBytes, int fileIndex, int fileCount);
    // Unpacked bytes written of the files being installed (see Installer::installing).
    void installing(qint64 written, qint64 total);
    // A download of this client is tried again (see Transfer::retrying).
    void retrying(int attempt, int of, const QString& reason);

private:
    friend struct PackageClientTestAccess;

    QUrl resolve(const QUrl& base, const QString& url) const;
    // Where an absolute location is fetched below the CDN base: its path from the first
    // "/launcher/" on, or "/hints.json"; empty when it is fetched from where it points.
    static QString pathOnCdn(const QUrl& url);
    // The transfer of `url`, mapped onto the CDN and started; nullptr, with the failure logged
    // and put into `error`, when it would not go to the web.
    // A `limit` of 0 or more bounds the body (see Transfer::setLimit).
    Transfer* issueGet(const QUrl& url, QString* error, qint64 limit = -1);
    // The same for a packed file, read as it arrives (see the definition), not started yet; a
    // refusal is handed back in `refusal`, not logged, for the installer reports failures in
    // list order.
    Transfer* issueFileGet(const QUrl& url, TransportFailure* refusal);
    Transfer* prepareGet(const QUrl& url, bool streamed, TransportFailure* refusal);
    using BoundedCallback
        = std::function<void(const QByteArray& body, bool longer, const QString& error)>;
    void getBoundedAsync(const QUrl& url, qint64 limit, BoundedCallback done);
    void getSignedAsync(const QUrl& url, GetCallback done);
    // Runs `call` in a later turn of the event loop, as a reply would finish.
    void later(std::function<void()> call);
    // The publication's answer to a fetched record; see beginPublicationAsync().
    void acceptRecord(const QByteArray& record, bool longer, const QString& transportError);
    // A document's location in the signed record: where it is fetched below the CDN base.
    QString publicationLocation(const QUrl& url) const;

    void installFilesAsync(const QUrl& packageUrl, const QVector<VelFile>& files,
                           const QString& destDir, int index, qint64 donePacked, qint64 totalPacked,
                           InstallCallback done, const QVector<bool>& needDownload = {});
    // Checks which of `files` need a download and whether the disk has room for them (failing
    // with the disk's text, logged), then calls `fetching` and installs them; a
    // `fetching` that fails ends it with the text it sets.
    void checkAndInstallAsync(const QUrl& url, const QVector<VelFile>& files,
                              const QString& destDir, InstallCallback done,
                              std::function<bool(QString* error)> fetching = {});
    // The install index of `destDir` as the data folder holds it (one that keeps nothing without
    // a data folder).
    std::shared_ptr<InstallIndex> installIndex(const QString& destDir) const;
    // The verified chunk records of the files of `files` whose `need` is true (all of them for
    // an empty `need`), of the document at `documentUrl` as it was fetched last: from their own
    // chunk lists where the document names a table of them and that costs less than the whole
    // index, else from the whole index. None when it names no index, chunks are off, or the index
    // cannot be had (said in the log); a file whose list cannot be had is left out, and so comes
    // from its packed file.
    using ChunksCallback = std::function<void(std::shared_ptr<const InstallChunks> chunks)>;
    void fetchChunksAsync(const QUrl& documentUrl, const QVector<VelFile>& files,
                          const QVector<bool>& need, ChunksCallback done);
    // The whole chunk index.
    void fetchChunkIndexAsync(const QUrl& documentUrl, ChunksCallback done);
    // The chunk lists that `table` names for `files`, at most a few at once (see the definition).
    void fetchChunkListsAsync(const QUrl& tableUrl, const ChunkIndexReference& reference,
                              const QByteArray& table, const QVector<VelFile>& files,
                              const QVector<bool>& need, const QUrl& documentUrl,
                              ChunksCallback done);
    void fetchNextChunkLists(const std::shared_ptr<ChunkListFetch>& state);
    // Where the chunk index of the document at `documentUrl` lies, with its reference; empty
    // when it names none, chunks are off, or it lies outside the CDN's tree (logged).
    QUrl chunkIndexLocation(const QUrl& documentUrl, ChunkIndexReference* reference);
    // The verified delta list of the document at `documentUrl`, the same way; none also when
    // nothing installed in `destDir` could start a delta.
    using DeltasCallback = std::function<void(std::shared_ptr<const InstallDeltas> deltas)>;
    void fetchDeltasAsync(const QUrl& documentUrl, const InstallIndex& index, DeltasCallback done);
    QUrl deltaListLocation(const QUrl& documentUrl, const InstallIndex& index,
                           DeltaListReference* reference);
    // Where a document that a package document names with its size (the chunk index, the delta
    // list) lies, as `referenceUrl` from `documentUrl`: empty, with the reason logged, when it
    // lies outside the CDN's tree or the signed record does not list it. `what` names it in the
    // log, `otherwise` says what happens without it.
    QUrl listedLocation(const QUrl& documentUrl, const QString& referenceUrl, const char* what,
                        const char* otherwise);
    // Its bytes, through the signed record when there is one, else bounded by `size`; none when
    // the transfer failed (logged where it happens).
    void fetchListedAsync(const QUrl& url, qint64 size,
                          std::function<void(std::optional<QByteArray> bytes)> done);
    bool writePackageMarkers(const VelPackageDoc& doc, const QString& destDir, QString* error);
    void relearn(const VelPackageDoc& doc, const QString& localfile, const QString& destDir) const;

    QNetworkAccessManager* m_nam = nullptr;
    Installer* m_installer = nullptr; // the file installation engine, downloading through m_nam
    QString m_cdn;
    QString m_dataDir;
    bool m_emitProgress = false;
    qint64 m_progressDone = 0;
    qint64 m_progressTotal = 0;
    int m_progressFileIndex = 0;
    int m_progressFileCount = 0;
    PublicationCheck m_publication;
    mutable bool m_verifyNext = false;
    TransferPolicy m_policy = TransferPolicy::fromEnvironment();
    bool m_chunksEnabled = true;
    bool m_chunksAlways = false; // even where the packed file costs less
    QHash<QUrl, ChunkIndexReference> m_chunkReferences; // by document location
    bool m_deltasEnabled = true;
    QHash<QUrl, DeltaListReference> m_deltaReferences; // by document location
};
