// PackageClient: the file installation engine's entry points, package and asset installation,
// markers. The engine itself is the Installer.
#include "launcher/base/containedpath.h"
#include "launcher/base/digest.h"
#include "launcher/base/fileplacement.h"
#include "launcher/base/installation.h"
#include "launcher/base/ownfile.h"
#include "launcher/client/package.h"
#include "launcher/documents/documents.h"
#include "launcher/install/chunkassembly.h"
#include "launcher/install/installedfiles.h"
#include "launcher/install/installer.h"
#include "launcher/install/installindex.h"
#include "launcher/install/stagingarea.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace {

// Stores the text when the caller asked for one and returns false whatever happens, so that a
// failing function can end with `return fail(error, text)`. A null `error` drops the text.
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// The name is joined as it stands, with no check that it stays below `destDir`: callers pass the
// fixed marker names, not names read from a document.
QString markerPath(const QString& destDir, const QString& name)
{
    return QDir(destDir).filePath(name);
}

// Markers and the local copy are placed as the game's files are: a temporary file flushed to disk,
// renamed over the old one, the folder flushed. A marker that cannot be written fails the
// installation with the text the player reads, logged too.
bool writeMarker(const QString& destDir, const QString& name, const QByteArray& bytes,
                 QString* error)
{
    const QString path = markerPath(destDir, name);
    QString reason;
    if (writeAtomically(destDir, path, bytes, &reason))
        return true;
    // The placement's reason starts with the path it could not write.
    const QString prefix = path + QStringLiteral(": ");
    // With path P and reason "P: disk full" the player reads "Cannot write P: disk full" rather
    // than P twice. A reason of another form is kept whole.
    if (reason.startsWith(prefix))
        reason = reason.mid(prefix.size());
    const QString text = QStringLiteral("Cannot write %1: %2").arg(path, reason);
    qWarning("%s", qUtf8Printable(text));
    return fail(error, text);
}

// Text goes to disk as UTF-8 bytes, through the same atomic write as the local copy.
bool writeMarker(const QString& destDir, const QString& name, const QString& text, QString* error)
{
    return writeMarker(destDir, name, text.toUtf8(), error);
}

// Builds what `writePackageMarkers` stores and what `removeDropped` parses at the next update to
// learn which files the installed version had. A field left out here is therefore unknown to that
// later run.
QJsonObject localCopyOf(const VelPackageDoc& doc)
{
    QJsonArray files;
    for (const VelFile& file : doc.files) {
        QJsonObject item;
        item.insert(QLatin1String("url"), file.url);
        item.insert(QLatin1String("localfile"), file.localfile);
        item.insert(QLatin1String("packedhash"), file.packedhash);
        // Sizes are written as decimal strings because many JSON readers hold numbers as doubles,
        // which are exact only up to 2^53: 9007199254740993 would come back as 9007199254740992.
        item.insert(QLatin1String("packedsize"), QString::number(file.packedsize));
        item.insert(QLatin1String("unpackedhash"), file.unpackedhash);
        item.insert(QLatin1String("unpackedsize"), QString::number(file.unpackedsize));
        // The flag is written only when set, so a file without it reads as not executable.
        if (file.executable)
            item.insert(QLatin1String("executable"), true);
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

// Files the installed version's local copy lists and `doc` does not belong to a version that is
// gone: they go once the new version's files are in place, before its local copy replaces the
// old one, so that a run cut short here finds them listed again. Files no document listed (a
// player's own) are never touched.
void removeDropped(const VelPackageDoc& doc, const QString& destDir)
{
    // The old copy has to be read before `writePackageMarkers` replaces it. An empty result, as in
    // a folder that has no copy yet, means there is no list to compare with, and nothing is
    // removed.
    const QByteArray copy = readRegularFile(markerPath(destDir, kLocalCopy), kDocumentLimit);
    if (copy.isEmpty())
        return;
    QString error;
    const VelPackageDoc installed = parsePackageDocument(copy, &error);
    // A copy that does not parse gives no reliable list of the launcher's own files, so nothing is
    // removed on the strength of it.
    if (!error.isEmpty())
        return;
    // Holds full cleaned paths rather than the names as listed, so that two spellings of one
    // place, such as "a/./b" and "a/b", count as the same file and a file still in use is not
    // deleted.
    QSet<QString> listed;
    for (const VelFile& file : doc.files) {
        const QString path = destinationPath(destDir, file.localfile);
        if (!path.isEmpty())
            listed.insert(QDir::cleanPath(path));
    }
    // If the old copy lists a and b and the new document b and c, only a is removed: b is in
    // `listed`, and c was not in the old copy.
    for (const VelFile& file : installed.files) {
        const QString destination = destinationPath(destDir, file.localfile);
        const QString path = QDir::cleanPath(destination);
        if (destination.isEmpty() || listed.contains(path))
            continue;
        // A file that could not be removed is passed over without failing the installation; only
        // real removals are logged.
        if (removeFileBelow(destDir, path))
            qInfo("Removed %s: version %s no longer lists it", qUtf8Printable(path),
                  qUtf8Printable(doc.version));
    }
}

// Returns true only when `addExecutePermission` does, which tells the caller to check the file
// again for the install index. A document without an executable, or one whose path is not
// contained in `destDir`, gives false and touches nothing.
bool addExecuteBits(const VelPackageDoc& doc, const QString& destDir)
{
    if (doc.executable.isEmpty())
        return false;
    const QString path = QDir::cleanPath(containedPath(destDir, doc.executable));
    return !path.isEmpty() && addExecutePermission(destDir, path);
}

// Fails with the text the player reads when the file system of `destDir` has less room than
// the installation needs; an unknown free space counts as enough.
bool enoughSpace(const QVector<VelFile>& files, const QVector<bool>& needDownload,
                 const QString& destDir, QString* error)
{
    const qint64 needed = Installer::spaceNeeded(files, needDownload, destDir);
    const qint64 free = freeSpaceAt(destDir);
    // When nothing is needed the check passes even on a full disk, so that an installation already
    // complete is not refused. The bounds are inclusive: with 500 bytes needed, 500 free pass and
    // 499 fail.
    if (needed == 0 || free < 0 || free >= needed)
        return true;
    const QString text = notEnoughSpace(needed, free, destDir);
    qWarning("%s", qUtf8Printable(text));
    return fail(error, text);
}

} // namespace

// --- Digests -----------------------------------------------------------------------------

QString PackageClient::sha256Hex(const QByteArray& data)
{
    // The leading `::` picks the free function; without it the name would resolve to this member,
    // which would call itself without end.
    return ::sha256Hex(data);
}

// Qualified for the same reason as `sha256Hex` above: the unqualified name would be this member
// again.
QString PackageClient::sha256File(QFile& file)
{
    return ::sha256File(file);
}

// --- File installation engine ------------------------------------------------------------

namespace {

// The chunk index in `bytes`, fetched from `url` for a document naming `reference`; none, with
// the reason logged, when it is not the one the document names.
std::shared_ptr<const InstallChunks> chunksOf(const QUrl& url, const ChunkIndexReference& reference,
                                              const QByteArray& bytes, bool always)
{
    // The size is compared first, so bytes of the wrong length are refused without being hashed.
    // The digest then ties the bytes to the document, however they were fetched.
    if (bytes.size() != reference.size || sha256Hex(bytes) != reference.sha256) {
        qWarning("The chunk index %s is not the one its document names: files come from their "
                 "packed files.",
                 qUtf8Printable(url.toString(QUrl::RemovePassword)));
        return {};
    }
    auto chunks = std::make_shared<InstallChunks>();
    chunks->index = bytes;
    chunks->sha256 = reference.sha256;
    // Chunks are addressed relative to the place the index was fetched from, so the store base
    // comes from `url` and not from the document's address.
    chunks->storeBase = chunkStoreBase(url);
    chunks->streams = reference.streams;
    chunks->always = always;
    return chunks;
}

// The delta list in `bytes`, fetched from `url` for a document naming `reference`; none, with
// the reason logged, when it is not the one the document names.
std::shared_ptr<const InstallDeltas> deltasOf(const QUrl& url, const DeltaListReference& reference,
                                              const QByteArray& bytes)
{
    auto deltas = std::make_shared<InstallDeltas>();
    // This is the reason logged when the size or digest differs. `readDeltaList` runs only after
    // both match and is handed the same string for a reason of its own.
    QString why = QStringLiteral("it is not the one its document names");
    if (bytes.size() != reference.size || sha256Hex(bytes) != reference.sha256
        || !readDeltaList(bytes, &deltas->records, &why)) {
        qWarning("The delta list %s cannot be used: %s",
                 qUtf8Printable(url.toString(QUrl::RemovePassword)), qUtf8Printable(why));
        // The records may be partly filled when reading fails; returning null discards them with
        // the object, so the installation never sees half a list.
        return {};
    }
    deltas->storeBase = chunkStoreBase(url);
    return deltas;
}

} // namespace

// Fills `reference` before any check, so it is set even when the returned address is empty. The
// empty address is the sign that no deltas are to be fetched, and `fetchDeltasAsync` tests that
// alone.
QUrl PackageClient::deltaListLocation(const QUrl& documentUrl, const InstallIndex& index,
                                      DeltaListReference* reference)
{
    *reference = m_deltaReferences.value(documentUrl);
    // A first installation has nothing a delta could start from.
    if (!m_deltasEnabled || reference->isNull() || index.size() == 0)
        return {};
    // The last argument is empty because giving up on deltas needs no explanation of what is done
    // instead; `listedLocation` then leaves out the gap as well.
    return listedLocation(documentUrl, reference->url, "delta list", "");
}

// Shared by the delta list, the chunk index and the chunk list table. Returns the resolved
// address, or an empty one after logging why; `otherwise` ends the warning with what happens
// instead. No failure here is an error for the caller, which goes on without the document.
QUrl PackageClient::listedLocation(const QUrl& documentUrl, const QString& referenceUrl,
                                   const char* what, const char* otherwise)
{
    const QUrl url = resolve(documentUrl, referenceUrl);
    // Kept in a named variable because `constData()` points into it, and both warnings below use
    // that pointer. The password is left out of what is logged.
    const QByteArray shown = url.toString(QUrl::RemovePassword).toUtf8();
    const char* gap = *otherwise ? " " : "";
    if (!chunkStoreBase(url).isValid()) {
        qWarning("The %s %s lies outside the CDN's tree.%s%s", what, shown.constData(), gap,
                 otherwise);
        return {};
    }
    // A record from before such documents does not list them: no reason to refuse the pass.
    SignedDocument listed;
    QString why;
    // The record is consulted only when publication is enabled, and before any request is sent.
    // `listed` merely receives the entry; the answer that counts is the return value.
    if (m_publication.enabled() && !m_publication.expect(publicationLocation(url), &listed, &why)) {
        qWarning("The %s %s cannot be used: %s%s%s", what, shown.constData(), qUtf8Printable(why),
                 gap, otherwise);
        return {};
    }
    return url;
}

// Hands over the body, or nothing on any failure, so callers need just one fallback. A body that
// arrives is not yet matched with its reference: `chunksOf`, `deltasOf` and `fetchChunksAsync`
// compare size and digest themselves.
void PackageClient::fetchListedAsync(const QUrl& url, qint64 size,
                                     std::function<void(std::optional<QByteArray> bytes)> done)
{
    if (m_publication.enabled()) {
        getSignedAsync(url, [done = std::move(done)](const QByteArray& body, const QString& error) {
            done(error.isEmpty() ? std::optional(body) : std::nullopt);
        });
        return;
    }
    // The size named by the document is capped at `kDocumentLimit`, so a huge number in it cannot
    // raise the bound. A body that runs past the bound counts as a failure and is not used cut
    // short.
    getBoundedAsync(
        url, std::min(size, kDocumentLimit),
        [done = std::move(done)](const QByteArray& body, bool longer, const QString& error) {
            done(error.isEmpty() && !longer ? std::optional(body) : std::nullopt);
        });
}

// The index is read only before this call returns, to see whether it is empty; the callbacks do
// not hold it. Without an address `done` runs at once, inside this call, so callers must be ready
// for that.
void PackageClient::fetchDeltasAsync(const QUrl& documentUrl, const InstallIndex& index,
                                     DeltasCallback done)
{
    DeltaListReference reference;
    const QUrl url = deltaListLocation(documentUrl, index, &reference);
    if (url.isEmpty())
        return done({});
    fetchListedAsync(url, reference.size,
                     [url, reference, done = std::move(done)](std::optional<QByteArray> bytes) {
                         done(bytes ? deltasOf(url, reference, *bytes) : nullptr);
                     });
}

// Used both by `fetchChunksAsync`, to see whether chunks are possible at all, and by
// `fetchChunkIndexAsync`, which looks the address up again. As with deltas, `reference` is filled
// even when the result is empty.
QUrl PackageClient::chunkIndexLocation(const QUrl& documentUrl, ChunkIndexReference* reference)
{
    *reference = m_chunkReferences.value(documentUrl);
    if (!m_chunksEnabled || reference->isNull())
        return {};
    return listedLocation(documentUrl, reference->url, "chunk index",
                          "Files come from their packed files.");
}

// The fallback of every path in `fetchChunksAsync` that gives up on chunk lists. A null result is
// no error: the files then come from their packed files.
void PackageClient::fetchChunkIndexAsync(const QUrl& documentUrl, ChunksCallback done)
{
    ChunkIndexReference reference;
    const QUrl url = chunkIndexLocation(documentUrl, &reference);
    if (url.isEmpty())
        return done({});
    // `m_chunksAlways` is copied into the callback now, so a change made while the index is on its
    // way does not affect this fetch.
    fetchListedAsync(url, reference.size,
                     [url, reference, always = m_chunksAlways,
                      done = std::move(done)](std::optional<QByteArray> bytes) {
                         done(bytes ? chunksOf(url, reference, *bytes, always) : nullptr);
                     });
}

// Each call builds and loads a separate object, so what one has learned reaches the next only
// through `save()`. Callers save before another step asks for the index again.
std::shared_ptr<InstallIndex> PackageClient::installIndex(const QString& destDir) const
{
    auto index = std::make_shared<InstallIndex>(m_dataDir, destDir);
    index->load();
    return index;
}

// Sets a flag that the next `hasFileGapsAsync` uses up; it starts no check by itself.
void PackageClient::verifyNextCheck()
{
    m_verifyNext = true;
}

void PackageClient::hasFileGapsAsync(const VelPackageDoc& doc, const QString& destDir,
                                     std::function<void(bool gaps)> done)
{
    const auto index = installIndex(destDir);
    // The exchange reads the flag and clears it in one step, so one request affects exactly one
    // check. It is spent when the check starts, not when it ends. Normally `trusted` is true;
    // after `verifyNextCheck` it is false once.
    const bool trusted = !std::exchange(m_verifyNext, false);
    InstalledFiles::anyMissingAsync(doc.files, destDir, { index, trusted }, this,
                                    [index, done = std::move(done)](bool gaps) {
                                        // Saved before `done` runs, since `done` may start an
                                        // installation, which loads its own index.
                                        index->save();
                                        if (done)
                                            done(gaps);
                                    });
}

// Runs three steps in order: chunk records, then deltas, then the installer, with `job` carried
// from callback to callback and completed on the way. Missing chunks or deltas leave a null
// pointer in the job and do not stop it. An empty `needDownload` means every file is needed.
void PackageClient::installFilesAsync(const QUrl& packageUrl, const QVector<VelFile>& files,
                                      const QString& destDir, int index, qint64 donePacked,
                                      qint64 totalPacked, InstallCallback done,
                                      const QVector<bool>& needDownload)
{
    Installer::Job job;
    job.packageUrl = packageUrl;
    job.files = files;
    job.destDir = destDir;
    job.index = index;
    job.installIndex = installIndex(destDir);
    job.donePacked = donePacked;
    job.totalPacked = totalPacked;
    job.needDownload = needDownload;
    // Progress is switched on before the fetches, so it covers them too, and stays on until the
    // installer reports its outcome.
    m_emitProgress = true;
    m_progressTotal = totalPacked;
    m_progressFileCount = int(files.size());
    // Only an update that downloads anything fetches the index.
    const QUrl chunked
        = needDownload.contains(true) || needDownload.isEmpty() ? packageUrl : QUrl();
    fetchChunksAsync(
        chunked, job.files, job.needDownload,
        [this, job, chunked,
         done = std::move(done)](std::shared_ptr<const InstallChunks> chunks) mutable {
            job.chunks = std::move(chunks);
            const std::shared_ptr<InstallIndex> index = job.installIndex;
            // Deltas are asked for only once the chunk records have arrived or been given up; the
            // installer therefore starts with both settled. The empty address used when nothing is
            // downloaded applies to this fetch as well.
            fetchDeltasAsync(
                chunked, *index,
                [this, job,
                 done = std::move(done)](std::shared_ptr<const InstallDeltas> deltas) mutable {
                    job.deltas = std::move(deltas);
                    m_installer->start(
                        job, [this, done = std::move(done)](const Installer::Outcome& outcome) {
                            // Cleared before `done`, because `done` may start the next
                            // installation, which sets the flag again; clearing it afterwards
                            // would silence that one.
                            m_emitProgress = false;
                            if (done)
                                done(outcome.ok, outcome.error);
                        });
                });
        });
}

// --- Packages and assets -----------------------------------------------------------------

void PackageClient::installPackageAsync(const QUrl& packageUrl, const VelPackageDoc& doc,
                                        const QString& destDir, InstallCallback done)
{
    // The folder has to exist before the partial marker is written into it, which happens before
    // the first file is installed.
    QDir().mkpath(destDir);
    checkAndInstallAsync(
        packageUrl, doc.files, destDir,
        [this, doc, destDir, done = std::move(done)](bool ok, const QString& text) {
            QString error = text;
            // Markers are written only after all files succeeded, and a marker that fails turns
            // the success into a failure with its own text.
            if (ok)
                ok = writePackageMarkers(doc, destDir, &error);
            if (done)
                done(ok, ok ? QString() : error);
        },
        // A disk without room leaves the installation as it was, unmarked.
        [destDir, version = doc.version](QString* error) {
            // Written after the space check and before any download, so a run cut short leaves the
            // folder marked as partial. `writePackageMarkers` takes the marker away as its last
            // step.
            return writeMarker(destDir, kPartialMarker, version, error);
        });
}

void PackageClient::installAssetsAsync(const QUrl& assetsUrl, const QVector<VelFile>& files,
                                       const QString& assetsVersion, const QString& destDir,
                                       InstallCallback done)
{
    QDir().mkpath(destDir);
    checkAndInstallAsync(
        assetsUrl, files, destDir,
        [assetsVersion, destDir, done = std::move(done)](bool ok, const QString& text) {
            QString error = text;
            // The stamp is written last, so a new version is never recorded for assets whose
            // installation failed. Unlike packages, assets pass no `fetching` step and so leave no
            // partial marker.
            if (ok)
                ok = writeMarker(destDir, kAssetStamp, assetsVersion, &error);
            if (done)
                done(ok, ok ? QString() : error);
        });
}

// The common path of packages and assets: check the files, make sure of the space, run `fetching`
// if there is one, then install what is missing. Each early end reports through `done` and
// returns, so `done` is called once for each outcome.
void PackageClient::checkAndInstallAsync(const QUrl& url, const QVector<VelFile>& files,
                                         const QString& destDir, InstallCallback done,
                                         std::function<bool(QString* error)> fetching)
{
    const auto index = installIndex(destDir);
    InstalledFiles::checkAsync(files, destDir, { index }, this,
                               [this, url, files, destDir, index, done = std::move(done),
                                fetching = std::move(fetching)](const QVector<bool>& installed) {
                                   // `installFilesAsync` loads an index of its own, so what this
                                   // check learned must be saved before that call or it would be
                                   // missing there.
                                   index->save();
                                   QVector<bool> needed(installed.size());
                                   // Turns "installed" into "to download", position by position:
                                   // installed true, false, true gives needed false, true, false.
                                   // The order must stay that of `files`, since both lists are
                                   // read by the same index.
                                   for (qsizetype i = 0; i < installed.size(); ++i)
                                       needed[i] = !installed.at(i);
                                   QString error;
                                   if (!enoughSpace(files, needed, destDir, &error)) {
                                       if (done)
                                           done(false, error);
                                       return;
                                   }
                                   // A `fetching` step that fails, such as a partial marker that
                                   // cannot be written, ends the run before anything is
                                   // downloaded: files would otherwise change in a folder not
                                   // marked as partial.
                                   if (fetching && !fetching(&error)) {
                                       if (done)
                                           done(false, error);
                                       return;
                                   }
                                   installFilesAsync(url, files, destDir, 0, 0,
                                                     Installer::totalOf(files, needed), done,
                                                     needed);
                               });
}

// New permissions move a file's change time, and with it out of the install index: the file is
// checked again now, so that the next start does not have to.
void PackageClient::relearn(const VelPackageDoc& doc, const QString& localfile,
                            const QString& destDir) const
{
    // Names are compared by their index key and not as plain text, so the entry found is the one
    // the index itself would use. If no file of the document has that key, nothing is done.
    const QString key = InstallIndex::keyOf(localfile);
    for (const VelFile& file : doc.files) {
        if (InstallIndex::keyOf(file.localfile) == key) {
            // One file, read here: waiting for a worker would mean a nested event loop.
            const auto index = installIndex(destDir);
            fileInstalledAt(file, destDir, nullptr, { index });
            index->save();
            return;
        }
    }
}

// Meant for an installation known to be complete: it takes the partial marker away without
// checking any file, so calling it earlier would hide that files are missing.
void PackageClient::removeLeftovers(const QString& destDir)
{
    KeptDownloads::removeAll(destDir);
    // An atomic save killed between its link and its rename leaves "<name>.XXXXXX".
    static const QRegularExpression temporary(QStringLiteral("^(%1|%2|%3|%4)\\.[A-Za-z0-9]{6}$")
                                                  .arg(QRegularExpression::escape(kLocalCopy),
                                                       QRegularExpression::escape(kVersionMarker),
                                                       QRegularExpression::escape(kPartialMarker),
                                                       QRegularExpression::escape(kAssetStamp)));
    const QDir dir(destDir);
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QFileInfo entry(dir.filePath(name));
        // `isFile()` follows links and is true for a link to a file, so links are excluded
        // separately and left alone.
        if (temporary.match(name).hasMatch() && entry.isFile() && !entry.isSymLink()) {
            qInfo("Removing a temporary file left by an interrupted run: %s",
                  qUtf8Printable(entry.filePath()));
            QFile::remove(entry.filePath());
        }
    }
    const QString partial = markerPath(destDir, kPartialMarker);
    // `isFile()` is false for a link whose target is gone, so links are tested too;
    // `QFile::remove` then deletes the link and not what it points to.
    if (QFileInfo(partial).isFile() || QFileInfo(partial).isSymLink()) {
        qInfo("Removing the partial marker of a complete installation: %s",
              qUtf8Printable(partial));
        QFile::remove(partial);
    }
}

bool PackageClient::writePackageMarkers(const VelPackageDoc& doc, const QString& destDir,
                                        QString* error)
{
    // Has to come before the local copy is written below: the old copy is the only list of what
    // the previous version installed.
    removeDropped(doc, destDir);
    if (addExecuteBits(doc, destDir))
        relearn(doc, doc.executable, destDir);
    // The programs the publisher found executable in the build, besides the package's own.
    for (const VelFile& file : doc.files) {
        const QString path = destinationPath(destDir, file.localfile);
        // The package's own executable was handled above and is skipped. `relearn` runs only when
        // the permission call returned true, so other files are not read again.
        if (file.executable && !path.isEmpty() && file.localfile != doc.executable
            && addExecutePermission(destDir, QDir::cleanPath(path)))
            relearn(doc, file.localfile, destDir);
    }
    // The local copy goes first and the version marker second, so the new version is not announced
    // without its file list. If either write fails, the partial marker stays and the folder still
    // counts as unfinished.
    if (!writeMarker(destDir, kLocalCopy,
                     QJsonDocument(localCopyOf(doc)).toJson(QJsonDocument::Compact), error)
        || !writeMarker(destDir, kVersionMarker, doc.version, error))
        return false;
    // A partial marker left by a power cut here only makes the next run check the files.
    QFile::remove(markerPath(destDir, kPartialMarker));
    return true;
}
