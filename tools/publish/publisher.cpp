/*
 * Publishes a package build, its assets and a launcher build into a folder tree: packs the files,
 * cuts them into chunks, makes deltas from earlier versions, writes the documents naming all this
 * and, given keys, a signed record. run() fixes the order, because each step fills members that
 * later ones read: first the sources of a FileSet, then its entries and chunks, then the
 * references to its index and delta list, then the metadata. A failing step returns before the
 * staged tree is committed. Parallel steps give each worker an item of its own and share a
 * FirstError.
 */
#include "publisher.h"

#include "app/hints.h"
#include "chunkstore.h"
#include "documentwriter.h"
#include "failure.h"
#include "launcher/base/digest.h"
#include "launcher/base/installation.h"
#include "launcher/documents/chunklists.h"
#include "launcher/install/delta.h"
#include "launcher/install/installindex.h"
#include "launcher/install/unpack.h"
#include "launcher/session/stagedcopy.h"
#include "progressline.h"
#include "publicationwriter.h"
#include "treelocation.h"
#include "treestaging.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QVersionNumber>
#include <QtConcurrent/QtConcurrentMap>
#include <algorithm>
#include <atomic>
#include <functional>

namespace {

// The first failure of a parallel step; later ones are dropped.
class FirstError
{
public:
    // exchange() returns the old value, so just the first caller finds false and stores its text.
    void set(const QString& message)
    {
        QMutexLocker lock(&m_mutex);
        if (!m_failed.exchange(true))
            m_text = message;
    }
    // Takes no lock, so workers can ask before each item at little cost.
    bool failed() const { return m_failed; }
    // Reads without the lock: call it once the parallel step has ended and no worker can still be
    // in set().
    QString text() const { return m_text; }

private:
    QMutex m_mutex;
    std::atomic<bool> m_failed = false;
    QString m_text;
};

const QString kVersionFile = QStringLiteral("version.txt");
const QString kAssetsVersionFile = QStringLiteral("assets-version.txt");

// The file `name` in the folder of the document at `documentPath`.
QString besideDocument(const QString& documentPath, const QString& name)
{
    // For example, a/b/package.json and version.txt give a/b/version.txt.
    return QFileInfo(documentPath).path() + u'/' + name;
}

// The canonical form of `path` even when it does not exist yet.
QString canonicalOrAbsolute(const QString& path)
{
    // Climbs to the nearest folder that exists, resolves the links in that part, then puts the
    // missing names back. If /srv is a link to /data and holds no "out", /srv/out/new gives
    // /data/out/new.
    QFileInfo info(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    QStringList missing;
    while (!info.exists() && info.filePath() != u"/") {
        missing.prepend(info.fileName());
        info = QFileInfo(info.absolutePath());
    }
    QString result = info.canonicalFilePath();
    // The root already ends in a slash: "/" and "tmp" must make /tmp, not //tmp.
    for (const QString& part : std::as_const(missing))
        result += (result.endsWith(u'/') ? QString() : QStringLiteral("/")) + part;
    return result;
}

// Reads the file at `path` 1 MiB at a time, handing each piece to `piece`. Returns the digest
// of what was read (empty when the file cannot be read or `piece` stopped) and its size.
QString readInPieces(const QString& path, qint64* size,
                     const std::function<bool(const char*, qint64)>& piece)
{
    // If the file cannot be opened, `size` is left as it was. An empty file is no failure: `piece`
    // is not called, the size is 0 and the digest is that of no bytes, which is not an empty text.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    constexpr qint64 kPiece = 1 << 20;
    QByteArray buffer(kPiece, Qt::Uninitialized);
    Sha256 hash;
    *size = 0;
    for (;;) {
        const qint64 n = file.read(buffer.data(), kPiece);
        // A read error in the middle discards the digest so far, so a caller cannot take part of a
        // file for the whole.
        if (n < 0)
            return {};
        if (n == 0)
            break;
        hash.add(buffer.constData(), n);
        *size += n;
        if (!piece(buffer.constData(), n))
            return {};
    }
    return hash.hex();
}

bool isDigestText(const QString& text)
{
    // The raw digest is thrown away; what counts is whether the text can be turned into one.
    RawDigest raw;
    return rawDigestOf(text, &raw);
}

// The history of earlier versions beside the document at `documentPath`.
QString historyPath(const QString& documentPath)
{
    // The base name of the document is part of the name, so package.json and assets.json, which
    // share a folder, have a history each.
    return besideDocument(documentPath,
                          QFileInfo(documentPath).completeBaseName() + kHistorySuffix);
}

// Decodes the packed file at `packedPath` into `out`; false unless it makes exactly the file of
// `unpackedhash` and `unpackedsize`.
bool unpackTo(const QString& packedPath, const QString& unpackedhash, qint64 unpackedsize,
              QFile* out)
{
    // The decoded bytes are hashed on their way into `out`, so the result is checked without
    // reading the file again. When this returns false, `out` may hold part of a file and must not
    // be used.
    LzmaAloneDecoder decoder = LzmaAloneDecoder::forDocument(quint64(unpackedsize));
    Sha256 hash;
    const LzmaAloneDecoder::Output output = [&](const char* data, qsizetype size) {
        hash.add(data, size);
        // A short write, as on a full disk, counts as a failure of the decoding.
        return out->write(data, size) == size;
    };
    qint64 packedSize = 0;
    const QString packedDigest
        = readInPieces(packedPath, &packedSize, [&](const char* data, qint64 size) {
              return decoder.feed(data, qsizetype(size), output);
          });
    // finish() can still hand bytes to `output`, so it has to run before the size and digest are
    // compared. flush() is needed because writeDeltasOf() passes the file on by its name, and
    // bytes left in the buffer of `out` would be missing there.
    return !packedDigest.isEmpty() && decoder.finish(output) && out->flush()
        && qint64(decoder.produced()) == unpackedsize && hash.hex() == unpackedhash;
}

// Identifies a version by what it installs: two lists are equal when the same names have the same
// contents, whatever their order or packing. The newline keeps name and digest apart.
QSet<QString> namesAndDigests(const QVector<VelFile>& files)
{
    QSet<QString> result;
    for (const VelFile& file : files)
        result.insert(file.localfile + u'\n' + file.unpackedhash);
    return result;
}

} // namespace

Publisher::Publisher(const PublishRequest& request)
    : m_request(request)
{ }

// The name and the platform go through folderName() one by one, so each becomes one folder level.
// If folderName() leaves them as they are, the root launcher/packages, the name game, the system
// linux and the architecture x86_64 give launcher/packages/game/linux-x86_64.
QString Publisher::buildFolderPath(const QString& root, const QString& name) const
{
    return root + u'/' + folderName(name) + u'/'
        + folderName(m_request.os + u'-' + m_request.architecture);
}

bool Publisher::run(PublishSummary* summary, QString* error)
{
    // What can be refused from the request and the input files alone is refused first, before any
    // staging begins.
    if (!loadSigningKeys(error) || !scanInputs(error) || !readHints(error))
        return false;
    // scanInputs() has made sure that the executable is among the sources; this looks at the file
    // itself and can just add warnings, which the strict check below then turns into a failure.
    if (m_request.package)
        checkProgram(m_package.sources, m_request.package->executable,
                     QStringLiteral("--executable"));
    if (m_request.launcher)
        checkProgram(m_launcher.sources, m_request.launcher->executable,
                     QStringLiteral("--launcher-executable"));
    // Before hours of packing, not after.
    if (!noWarningsIfStrict(error))
        return false;
    TreeStaging tree(m_request.outFolder);
    if (!tree.begin(error))
        return false;
    // Both stores have to exist before readPublished(), which offers the packed files of the
    // published documents to m_store for reuse.
    m_store = std::make_unique<PackedStore>(tree, m_request.level);
    m_chunks = std::make_unique<ChunkStore>(tree, ChunkSizes::forAverage(kDefaultChunkAverage),
                                            m_request.chunkLevel);
    if (!readPublished(tree, error))
        return false;
    ProgressLine progress(m_request.progress);
    if (!packAll(progress, error))
        return false;
    progress.phase(QStringLiteral("Chunks"));
    // The order matters: writeChunkIndexes() assigns the whole index reference of a set, and
    // writeChunkStreams() then marks in it that streams exist. Both references, to the index and
    // to the delta list, must be complete before writeDocuments() puts them into the documents.
    if (!writeChunkIndexes(tree, error) || !writeChunkStreams(tree, progress, error)
        || !writeDeltas(tree, progress, error))
        return false;
    // Documents, hint images and the record are small: one step, named by what takes time.
    progress.phase(m_keys.empty() ? QStringLiteral("Documents") : QStringLiteral("Signing"));
    // writePublication() hashes the documents as they lie in the staged tree, so it has to come
    // after the last of them is written.
    if (!writeDocuments(tree, error) || !addHintImages(tree, error)
        || !writePublication(tree, error))
        return false;
    progress.phase(QStringLiteral("Switching"));
    // Must follow writeDocuments(): prune() reads the new documents to learn which files are still
    // named, and would delete this run's new files if it ran earlier.
    if (!m_request.keepUnreferenced)
        prune(tree);
    // Steps since the first check may have added warnings, such as a lower version or a removed
    // record. This is the last point at which --strict can still stop them from being committed.
    if (!noWarningsIfStrict(error) || !tree.commit(error))
        return false;
    progress.end();
    *summary = m_summary;
    return true;
}

bool Publisher::loadSigningKeys(QString* error)
{
    // The keys keep the order of the request, which becomes the order of the signatures in the
    // record. No keys at all is no error: the publication then has no record. The first key that
    // fails to load ends the run.
    for (const QString& path : std::as_const(m_request.signingKeys)) {
        SigningKey key;
        if (!key.load(path, error))
            return false;
        // Wide permissions give a warning, so they stop the publication just under --strict.
        if (key.readableByOthers())
            m_summary.warnings.append(
                QStringLiteral("The signing key %1 can be read by other users; chmod 600 it.")
                    .arg(path));
        m_keys.push_back(std::move(key));
    }
    return true;
}

bool Publisher::scanInputs(QString* error)
{
    // One folder to scan, the words that name it in messages, and the set that receives its files.
    struct Input
    {
        QString folder;
        QString what;
        FileSet* set;
    };
    QVector<Input> inputs;
    if (m_request.package) {
        const QString folder
            = buildFolderPath(QStringLiteral("launcher/packages"), m_request.package->name);
        m_package.documentPath = folder + u"/package.json";
        // Set even when no asset folder is given, because writeDocuments() needs the path to
        // remove the published assets document. Without a folder the sources stay empty, and that
        // is what makes the later steps pass over the set.
        m_assets.documentPath = folder + u"/assets.json";
        inputs.append(
            { m_request.package->buildFolder, QStringLiteral("build folder"), &m_package });
        if (!m_request.package->assetsFolder.isEmpty())
            inputs.append(
                { m_request.package->assetsFolder, QStringLiteral("asset folder"), &m_assets });
    }
    if (m_request.launcher) {
        m_launcher.documentPath
            = buildFolderPath(QStringLiteral("launcher"), QStringLiteral("self"))
            + u"/package.json";
        inputs.append({ m_request.launcher->buildFolder, QStringLiteral("launcher build folder"),
                        &m_launcher });
    }

    // The output folder may not exist before the first publication, so its plain canonical path
    // could be empty and the comparison below would mean nothing.
    const QString out = canonicalOrAbsolute(m_request.outFolder);
    for (const Input& input : std::as_const(inputs)) {
        // Links are resolved on both sides, so a link that leads to the output folder is compared
        // by its target. A folder that does not exist has an empty canonical path; it passes over
        // the comparison and is left to scanSourceFolder().
        const QString folder = QFileInfo(input.folder).canonicalFilePath();
        // Publishing a tree into itself would read its own half-written output.
        if (!folder.isEmpty() && (isInsideFolder(out, folder) || isInsideFolder(folder, out)))
            return fail(error,
                        QStringLiteral("The output folder %1 and the %2 %3 must not lie "
                                       "inside each other.")
                            .arg(m_request.outFolder, input.what, input.folder));
        if (!scanSourceFolder(input.folder, input.what, &input.set->sources, error))
            return false;
    }
    // The checks run after every folder is scanned, since they compare the names of the build
    // folder with those of the asset folder.
    return checkPackageFiles(error) && checkLauncherFiles(error);
}

bool Publisher::checkPackageFiles(QString* error) const
{
    if (!m_request.package)
        return true;
    // Used twice: to find the executable, which has to come from the build folder and not from the
    // assets, and to find assets that bear the name of a build file.
    QSet<QString> buildNames;
    for (const SourceFile& file : m_package.sources)
        buildNames.insert(file.localfile);
    const QString executable = m_request.package->executable;
    if (!buildNames.contains(executable))
        return fail(
            error,
            QStringLiteral("The executable %1 is not a file in the build folder.").arg(executable));
    for (const FileSet* set : { &m_package, &m_assets }) {
        for (const SourceFile& file : set->sources) {
            // The launcher would overwrite such a file after every installation.
            if (isInstallerRecord(file.localfile) || isInStagingFolder(file.localfile))
                return fail(error,
                            QStringLiteral("%1 has a name the launcher keeps for its own "
                                           "records in the installation folder.")
                                .arg(file.localfile));
            // The set is told by its address. The files of the build folder are in buildNames
            // themselves, so testing them too would refuse every package.
            if (set == &m_assets && buildNames.contains(file.localfile))
                return fail(error,
                            QStringLiteral("%1 is both in the build folder and in the "
                                           "asset folder.")
                                .arg(file.localfile));
        }
    }
    return true;
}

bool Publisher::checkLauncherFiles(QString* error) const
{
    if (!m_request.launcher)
        return true;
    bool listed = false;
    // One pass does both jobs: it refuses names that the self-update skips and looks for the
    // executable. An empty folder leaves `listed` false and is refused below.
    for (const SourceFile& file : m_launcher.sources) {
        if (excludedFromLauncherFolder(file.localfile) || isInStagingFolder(file.localfile))
            return fail(error,
                        QStringLiteral("%1 in the launcher build folder would never reach "
                                       "the launcher's folder: the self-update skips "
                                       "such names.")
                            .arg(file.localfile));
        listed = listed || file.localfile == m_request.launcher->executable;
    }
    if (!listed)
        return fail(error,
                    QStringLiteral("The launcher executable %1 is not a file in the "
                                   "launcher build folder.")
                        .arg(m_request.launcher->executable));
    return true;
}

void Publisher::checkProgram(const QVector<SourceFile>& sources, const QString& localfile,
                             const QString& option)
{
    // The name must match exactly, letter case included, as in the checks that ran before.
    const auto source = std::find_if(sources.cbegin(), sources.cend(), [&](const SourceFile& file) {
        return file.localfile == localfile;
    });
    if (source == sources.cend())
        return; // refused before
    QFile file(source->path);
    // A file that cannot be opened gives no bytes and is reported like one that is no program.
    // Fewer than four bytes are enough for a script, whose mark is two bytes long.
    const QByteArray start = file.open(QIODevice::ReadOnly) ? file.read(4) : QByteArray();
    QStringList faults;
    // The literal is in two parts because a hex escape takes in every hex digit that follows:
    // written as one, the E of ELF would become part of the number.
    if (!start.startsWith("\x7f"
                          "ELF")
        && !start.startsWith("#!"))
        faults.append(QStringLiteral("is neither an ELF program nor a script starting with #!"));
    // One of these bits is enough. The point is to notice a file that lost its execute bit on the
    // way here, not to check who may run it.
    constexpr QFile::Permissions kExecute
        = QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther;
    if (!(QFileInfo(source->path).permissions() & kExecute))
        faults.append(QStringLiteral("has no execute bit"));
    // Both faults go into one warning, joined by "and", so a file that is wrong in both ways is
    // reported once.
    if (!faults.isEmpty())
        m_summary.warnings.append(
            QStringLiteral("%1 %2 %3: is it the program players start?")
                .arg(option, localfile, faults.join(QStringLiteral(" and "))));
}

bool Publisher::noWarningsIfStrict(QString* error) const
{
    // Called twice by run(): before the packing for what the inputs show, and before the commit
    // for what the later steps found.
    if (!m_request.strict || m_summary.warnings.isEmpty())
        return true;
    return fail(error, QStringLiteral("--strict: the warnings above stop the publication."));
}

bool Publisher::readHints(QString* error)
{
    // m_hints then stays empty, which tells writeDocuments() to leave the published hint document
    // and its URL alone.
    if (m_request.hintsFile.isEmpty())
        return true;
    QFile file(m_request.hintsFile);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error,
                    QStringLiteral("Cannot read the hint document %1: %2")
                        .arg(m_request.hintsFile, file.errorString()));
    m_hints = file.readAll();
    QJsonParseError syntax;
    // Parsed here just for the kind and place of a syntax error; the result is dropped, and
    // parseHints() below reads the bytes again.
    QJsonDocument::fromJson(m_hints, &syntax);
    if (syntax.error != QJsonParseError::NoError) {
        const QByteArray before = m_hints.left(syntax.offset);
        // Without a newline lastIndexOf() gives -1, which makes the first line start at 0.
        const qsizetype lineStart = before.lastIndexOf('\n') + 1;
        return fail(error,
                    QStringLiteral("The hint document %1 is not JSON: %2 at line %3, column %4 "
                                   "(byte %5).")
                        .arg(m_request.hintsFile, syntax.errorString())
                        .arg(before.count('\n') + 1)
                        .arg(before.size() - lineStart + 1)
                        .arg(syntax.offset));
    }
    // Read the way launchers read it, so what passes here is what players see.
    const QVector<vanor::app::Hint> hints = vanor::app::parseHints(m_hints);
    // Valid JSON without a single hint is an error, while hints without an image or table, below,
    // just give a warning.
    if (hints.isEmpty())
        return fail(error,
                    QStringLiteral("The hint document %1 holds no hint: it must be a list of "
                                   "hints, or an object with a \"hints\" list, whose entries "
                                   "are texts or objects with a \"richText\".")
                        .arg(m_request.hintsFile));
    if (!vanor::app::hasRichHints(hints))
        m_summary.warnings.append(
            QStringLiteral("No hint in %1 has an image or a table; launchers show their "
                           "built-in hints instead.")
                .arg(m_request.hintsFile));
    return true;
}

bool Publisher::readPublished(const TreeStaging& tree, QString* error)
{
    // Comes before the test for metadata, so a signed tree without metadata still has its
    // publication number respected.
    if (!readPublishedRecord(tree, error))
        return false;
    QFile file(tree.path(kMetadataPath));
    // No metadata means a new tree: m_metadata stays empty, and there is nothing to reuse, to
    // compare with or to keep.
    if (!file.exists())
        return true;
    QString parseError;
    // A file that exists but cannot be opened gives an empty body and is refused below together
    // with one that does not parse.
    const QByteArray body = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    m_metadata = parseMetadataDocument(body, &parseError);
    // Starting afresh would silently drop every other package and build the tree offers.
    if (body.isEmpty() || !parseError.isEmpty())
        return fail(error,
                    QStringLiteral("The published metadata %1 cannot be read; repair or "
                                   "remove it first.")
                        .arg(QDir(tree.publishedRoot()).filePath(kMetadataPath)));

    // Has to run while the tree still holds the old documents. It does two things in one walk: it
    // offers their packed files for reuse, and notes each path they name so that prune() spares
    // them for one more publication.
    readNamedFiles(tree, m_store.get(), &m_previouslyNamed);
    // Taken now because writeDocuments() later puts URLs with the new base into m_metadata, and
    // the old base could then no longer be told.
    m_publishedBase = publishedBaseUrl();

    if (m_request.package) {
        // Kept for the version warnings in writeDocuments(). With no document published for this
        // package and platform it stays unset, and those warnings are passed over.
        QFile previous(tree.path(m_package.documentPath));
        if (previous.open(QIODevice::ReadOnly))
            m_previousPackage = parsePackageDocument(previous.readAll(), nullptr);
    }
    return true;
}

bool Publisher::readPublishedRecord(const TreeStaging& tree, QString* error)
{
    QFile file(tree.path(kRecordPath));
    if (!file.exists())
        return true;
    const QString where = QDir(tree.publishedRoot()).filePath(kRecordPath);
    // Signed launchers would refuse every publication from now on: say so instead.
    if (m_keys.empty() && !m_request.dropSignature)
        return fail(error,
                    QStringLiteral("The tree is signed (%1): give --signing-key to sign this "
                                   "publication too, or --unsigned to publish it without a "
                                   "record.")
                        .arg(where));
    // A record that cannot be opened is handled like one that cannot be read: both give -1.
    m_previousPublication
        = publicationNumberIn(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    // The next number is the last one plus 1, which cannot be worked out from an unreadable
    // record. A number in the request (0 stands for none) or a publication without keys gets past
    // this point.
    if (m_previousPublication < 0 && !m_keys.empty() && m_request.publicationNumber == 0)
        return fail(error,
                    QStringLiteral("The published record %1 cannot be read; give "
                                   "--publication-number above the last one launchers saw.")
                        .arg(where));
    // From here on 0 means that no earlier number is known.
    m_previousPublication = qMax<qint64>(m_previousPublication, 0);
    // The numbers must rise. With 7 published, 7 is refused and 8 is accepted; when none is given,
    // writePublication() takes 8 by itself.
    if (m_request.publicationNumber > 0 && m_request.publicationNumber <= m_previousPublication)
        return fail(error,
                    QStringLiteral("--publication-number must be above %1, the number of the "
                                   "published record.")
                        .arg(m_previousPublication));
    return true;
}

void Publisher::readNamedFiles(const TreeStaging& tree, PackedStore* offerTo,
                               QSet<QString>* packedPaths) const
{
    // Walks every package and platform of the metadata, not just those of this run. Files of
    // builds that are not being published now would otherwise look unused to prune(). `offerTo`
    // may be null when just the paths are wanted.
    for (const VelPackageInfo& package : std::as_const(m_metadata.packages)) {
        for (const VelBuild& build : package.builds) {
            readDocumentFiles(tree, build.packageUrl, false, offerTo, packedPaths);
            readDocumentFiles(tree, build.assetsUrl, true, offerTo, packedPaths);
        }
    }
    for (const VelBuild& build : std::as_const(m_metadata.launcherBuilds))
        readDocumentFiles(tree, build.packageUrl, false, offerTo, packedPaths);
}

void Publisher::readDocumentFiles(const TreeStaging& tree, const QUrl& documentUrl, bool assets,
                                  PackedStore* offerTo, QSet<QString>* packedPaths) const
{
    // A build without assets has no URL here.
    if (documentUrl.isEmpty())
        return;
    // The slash matters: resolving a relative reference replaces what follows the last slash of
    // the base, so a base ending in /tree would lose "tree".
    const QUrl url = QUrl(m_request.baseUrl + u'/').resolved(documentUrl);
    const QString path = treePathOfUrl(url);
    QFile file(tree.path(path));
    // The path is empty when the URL does not lead into the tree. Such a document, or one that
    // cannot be opened, adds no paths and offers nothing.
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return;
    const QByteArray body = file.readAll();
    const QVector<VelFile> files
        = assets ? parseAssetDocument(body, nullptr) : parsePackageDocument(body, nullptr).files;
    for (const VelFile& entry : files) {
        // References in a document are relative to the document itself, not to the base URL.
        const QString packedPath = treePathOfUrl(url.resolved(QUrl(entry.url)));
        if (packedPath.isEmpty())
            continue;
        packedPaths->insert(packedPath);
        // The store finds packed files by the content they unpack to, so an entry without that
        // digest is kept from pruning but not offered.
        if (offerTo && !entry.unpackedhash.isEmpty())
            offerTo->offer(entry.unpackedhash, entry.unpackedsize,
                           { packedPath, entry.packedhash, entry.packedsize });
    }
    // The delta list the document names and every delta in it; the packed files of the versions
    // deltas are made from.
    const DeltaListReference deltas = deltaListReference(body);
    const QString deltasPath
        = deltas.isNull() ? QString() : treePathOfUrl(url.resolved(QUrl(deltas.url)));
    QFile deltaList(tree.path(deltasPath));
    QHash<QByteArray, DeltaRecord> listed;
    if (!deltasPath.isEmpty() && deltaList.open(QIODevice::ReadOnly)
        && readDeltaList(deltaList.readAll(), &listed, nullptr)) {
        packedPaths->insert(deltasPath);
        for (const DeltaRecord& delta : std::as_const(listed))
            packedPaths->insert(deltaLocation(delta.from, delta.to));
    }
    // writeDeltasOf() unpacks these files to get the old versions back. No current document needs
    // to name them any more, so without this step prune() would delete them and later publications
    // could make no deltas from those versions.
    for (const EarlierVersion& version : readHistory(tree, historyPath(path))) {
        for (const EarlierFile& earlier : version)
            packedPaths->insert(earlier.packed);
    }
    // The chunk index the document names, and every chunk in it.
    const ChunkIndexReference reference = chunkIndexReference(body);
    const QString indexPath
        = reference.isNull() ? QString() : treePathOfUrl(url.resolved(QUrl(reference.url)));
    // Its table of chunk lists, and every list in it.
    const QString tablePath = reference.lists.isNull()
        ? QString()
        : treePathOfUrl(url.resolved(QUrl(reference.lists.url)));
    QFile tableFile(tree.path(tablePath));
    ChunkListTable table;
    if (!tablePath.isEmpty() && tableFile.open(QIODevice::ReadOnly)
        && table.read(tableFile.readAll(), nullptr)) {
        // The table and the lists it names are kept just as the index and its chunks are.
        packedPaths->insert(tablePath);
        for (const QByteArray& list : table.lists())
            packedPaths->insert(chunkListLocation(list));
    }
    // Handled last because a document without a usable index ends the function here, and the parts
    // above must not depend on that.
    QFile index(tree.path(indexPath));
    if (indexPath.isEmpty() || !index.open(QIODevice::ReadOnly))
        return;
    packedPaths->insert(indexPath);
    ChunkIndexReader reader(&index);
    ChunkedFile chunked;
    ChunkEntry chunk;
    if (!reader.readHeader(nullptr))
        return;
    // Goes through the index file by file and, within each, chunk by chunk. `chunked` and `chunk`
    // are reused, so their values hold just until the next call.
    while (reader.nextFile(&chunked, nullptr)) {
        qint64 chunks = 0;
        while (reader.nextChunk(&chunk, nullptr)) {
            packedPaths->insert(chunkLocation(chunk.digest));
            ++chunks;
        }
        // Follows the rule of writeChunkStreams(): a file of one chunk has no stream of its own.
        // The flag in the reference tells whether streams were written for this index at all.
        if (reference.streams && chunks > 1)
            packedPaths->insert(chunkStreamLocation(chunked.digest));
    }
}

bool Publisher::packAll(ProgressLine& progress, QString* error)
{
    // One file of one set. The index leads back to its source; the digest is filled in by the
    // hashing step.
    struct Item
    {
        FileSet* set;
        int index;
        QString unpackedhash;
    };
    // One distinct content, with the first file found to have it as the source to read. The other
    // fields are results of packAndChunk().
    struct Content
    {
        SourceFile source;
        QString unpackedhash;
        PackedFile packed;
        bool packedNew = false;
        ChunkedFile chunked;
    };

    QVector<Item> items;
    qint64 total = 0;
    for (FileSet* set : { &m_package, &m_assets, &m_launcher }) {
        for (int i = 0; i < set->sources.size(); ++i) {
            items.append({ set, i, {} });
            total += set->sources[i].size;
        }
    }

    // A pool of its own, so that the number of jobs asked for limits this step without touching
    // the global pool.
    QThreadPool pool;
    pool.setMaxThreadCount(m_request.jobs);
    FirstError failure;

    progress.begin(QStringLiteral("Hashing"), total, int(items.size()));
    // Workers change the elements of the vector in place. This needs no lock, because each has its
    // own element and the vector does not grow while the map runs.
    QtConcurrent::blockingMap(&pool, items, [&](Item& item) {
        // A failure does not end the map; the items that are left return here at once.
        if (failure.failed())
            return;
        const SourceFile& source = item.set->sources[item.index];
        qint64 size = 0;
        // The callback goes on every time, so an empty digest can just mean that the file was not
        // read.
        item.unpackedhash = readInPieces(source.path, &size, [&](const char*, qint64 n) {
            progress.add(n, source.localfile);
            return true;
        });
        if (item.unpackedhash.isEmpty())
            failure.set(QStringLiteral("Cannot read %1.").arg(source.path));
        else if (size != source.size)
            failure.set(
                QStringLiteral("%1 changed while it was being published.").arg(source.path));
        progress.finished(source.localfile);
    });
    if (failure.failed())
        return fail(error, failure.text());

    // Equal contents are packed once, however many entries name them.
    QVector<Content> contents;
    // Holds positions, not pointers, since `contents` may move its elements as it grows.
    QHash<QString, int> contentIndex;
    qint64 contentBytes = 0;
    for (const Item& item : std::as_const(items)) {
        const SourceFile& source = item.set->sources[item.index];
        const QString key = contentKey(item.unpackedhash, source.size);
        // With files A, B and a copy of A, `contents` gets two elements, and the copy's key leads
        // to element 0. The summary then counts three files, but two contents as packed or reused.
        if (!contentIndex.contains(key)) {
            contentIndex.insert(key, int(contents.size()));
            contents.append({ source, item.unpackedhash, {}, false, {} });
            contentBytes += source.size;
        }
    }

    // Every byte is counted twice: once packed, once cut into a chunk and stored. Either may
    // run ahead of the other by a read of the encoder's.
    progress.begin(QStringLiteral("Packing"), contentBytes, int(contents.size()), 2);
    // By now the digests are known, so the store can look for a packed file made earlier before it
    // packs anything.
    QtConcurrent::blockingMap(&pool, contents, [&](Content& content) {
        if (failure.failed())
            return;
        progress.starting(content.source.localfile);
        QString message;
        if (!packAndChunk(content.source, content.unpackedhash, progress, &content.packed,
                          &content.packedNew, &content.chunked, &message))
            failure.set(message);
        progress.finished(content.source.localfile);
    });
    if (failure.failed())
        return fail(error, failure.text());

    // Counted after the map, on one thread, so the summary needs no lock.
    for (const Content& content : std::as_const(contents)) {
        if (content.packedNew) {
            ++m_summary.packedNew;
            m_summary.newBytes += content.packed.packedsize;
        } else {
            ++m_summary.reused;
        }
    }
    // Goes in the order of the sources and appends once for each, so entries[i], chunked[i] and
    // sources[i] of a set describe the same file. writeChunkStreams() and writeDeltasOf() rely on
    // that.
    for (const Item& item : std::as_const(items)) {
        const SourceFile& source = item.set->sources[item.index];
        const PackedFile& packed
            = contents[contentIndex.value(contentKey(item.unpackedhash, source.size))].packed;
        const Content& content
            = contents[contentIndex.value(contentKey(item.unpackedhash, source.size))];
        // Files of equal content share the packed file, its digest and size, while the name and
        // the execute bit are each file's own.
        item.set->entries.append({ relativeReference(item.set->documentPath, packed.path),
                                   source.localfile, packed.packedhash, packed.packedsize,
                                   item.unpackedhash, source.size, source.executable });
        item.set->chunked.append(content.chunked);
    }
    m_summary.files = int(items.size());
    m_summary.chunksNew = m_chunks->storedNew();
    m_summary.chunkBytes = m_chunks->newBytes();
    return true;
}

bool Publisher::packAndChunk(const SourceFile& source, const QString& unpackedhash,
                             ProgressLine& progress, PackedFile* packed, bool* packedNew,
                             ChunkedFile* chunked, QString* error)
{
    // One read of the source feeds the packer and the chunker.
    ContentChunks chunks(*m_chunks);
    // Counts the second pass over the bytes; the first is counted either by packedBytes or by the
    // read further down.
    chunks.setStoredObserver([&](qint64 bytes) { progress.add(bytes, source.localfile); });
    QString chunkError;
    // Whoever calls this learns just that it returned false. The reason is left in chunkError,
    // which is why the code below looks there before it uses another message.
    const auto sawBytes = [&](const char* data, qint64 size) {
        return chunks.add(data, size, &chunkError);
    };
    // The encoder reads many MiB ahead: what it has packed is what is done.
    const auto packedBytes = [&](qint64 size) {
        progress.add(size, source.localfile);
    };
    QString message;
    // When the store packs the source itself, sawBytes passes what it reads on to the chunker, so
    // one read serves both.
    if (!m_store->obtain(source, unpackedhash, packed, packedNew, sawBytes, packedBytes, &message))
        return fail(error, chunkError.isEmpty() ? message : chunkError);
    // For a reused packed file the source still has to be cut into chunks, so it is read here. The
    // progress comes out the same: a file of 10 MiB counts 10 for this read and 10 for its stored
    // chunks, as it would if it were packed.
    if (!*packedNew) {
        qint64 size = 0;
        const QString digest = readInPieces(source.path, &size, [&](const char* data, qint64 n) {
            progress.add(n, source.localfile);
            return sawBytes(data, n);
        });
        // Must come before the digest is compared: a read stopped by the chunker returns an empty
        // digest, which would be reported as a changed file.
        if (!chunkError.isEmpty())
            return fail(error, chunkError);
        // The content was hashed in an earlier step. If it differs now, its chunks would not
        // belong to the digest under which the documents name them.
        if (digest != unpackedhash || size != source.size)
            return fail(
                error, QStringLiteral("%1 changed while it was being published.").arg(source.path));
    }
    if (!chunks.finish(chunked, error))
        return false;
    // Set last, once finish() has filled `chunked`. It is the raw digest, not the hex text of the
    // documents.
    chunked->digest = QByteArray::fromHex(unpackedhash.toLatin1());
    return true;
}

bool Publisher::writeChunkIndexes(const TreeStaging& tree, QString* error)
{
    for (FileSet* set : { &m_package, &m_assets, &m_launcher }) {
        // An empty path means that the set is not part of this run, and no sources that no asset
        // folder was given. The index reference stays null in both cases.
        if (set->documentPath.isEmpty() || set->sources.isEmpty())
            continue;
        const QByteArray bytes = chunkIndexBytes(m_chunks->sizes(), set->chunked);
        const QString digest = sha256Hex(bytes);
        // Named by its bytes, like the chunks: a CDN may cache it for ever, and launchers that
        // still hold the previous document find the index it names.
        const QString path = besideDocument(set->documentPath,
                                            QFileInfo(set->documentPath).completeBaseName() + u'-'
                                                + digest + kChunkIndexSuffix);
        if (!tree.writeFile(path, bytes, error))
            return false;
        // Just the file name, because the index lies in the folder of the document and references
        // are resolved from there. This assigns the whole reference, so its `lists` part has to be
        // set after it.
        set->chunkIndex = { QFileInfo(path).fileName(), bytes.size(), digest };
        // Each file's own chunk list, and their table beside the index: an update reads the
        // lists of the files it changes. Lists are named by their bytes and shared by every
        // document whose files have them.
        for (const ChunkedFile& file : std::as_const(set->chunked)) {
            // A file of one chunk or none gets no list: there is nothing to put together.
            if (file.chunks.size() < 2)
                continue;
            const QByteArray list = chunkListBytes(m_chunks->sizes(), file);
            // The location is made from the raw digest, so the hex text is turned back into bytes
            // first.
            if (!tree.writeFile(chunkListLocation(QByteArray::fromHex(sha256Hex(list).toLatin1())),
                                list, error))
                return false;
        }
        const QByteArray table = chunkListTableBytes(m_chunks->sizes(), set->chunked);
        const QString tableDigest = sha256Hex(table);
        const QString tablePath = besideDocument(set->documentPath,
                                                 QFileInfo(set->documentPath).completeBaseName()
                                                     + u'-' + tableDigest + kChunkListTableSuffix);
        if (!tree.writeFile(tablePath, table, error))
            return false;
        set->chunkIndex.lists = { QFileInfo(tablePath).fileName(), table.size(), tableDigest };
    }
    return true;
}

bool Publisher::writeChunkStreams(const TreeStaging& tree, ProgressLine& progress, QString* error)
{
    struct Stream
    {
        // Points into the `chunked` list of a set, which must not change until the map below is
        // done.
        const ChunkedFile* file;
        QString name; // of one file with this content, for the progress line
    };
    QVector<Stream> streams;
    // A stream is located by the digest of its content. Files of equal content, even in different
    // sets, would otherwise have two workers write the same file at the same time.
    QSet<QByteArray> seen;
    qint64 total = 0;
    for (const FileSet* set : { &m_package, &m_assets, &m_launcher }) {
        for (qsizetype i = 0; i < set->chunked.size(); ++i) {
            const ChunkedFile& file = set->chunked[i];
            // A file of one chunk is served by that chunk.
            if (file.chunks.size() < 2 || seen.contains(file.digest))
                continue;
            seen.insert(file.digest);
            streams.append({ &file, set->sources[i].localfile });
            // The progress counts the bytes read for the stream, so the total is the size of the
            // streams and not of the unpacked files.
            total += chunkStreamSize(file);
        }
    }

    QThreadPool pool;
    pool.setMaxThreadCount(m_request.jobs);
    FirstError failure;
    progress.begin(QStringLiteral("Streams"), total, int(streams.size()));
    QtConcurrent::blockingMap(&pool, streams, [&](const Stream& stream) {
        if (failure.failed())
            return;
        progress.starting(stream.name);
        QString message;
        const auto read = [&](qint64 bytes) {
            progress.add(bytes, stream.name);
        };
        if (!writeChunkStream(tree, *stream.file, read, &message))
            failure.set(message);
        progress.finished(stream.name);
    });
    if (failure.failed())
        return fail(error, failure.text());
    // Marked once every stream is written. A set without an index is not marked, since its
    // reference is null.
    for (FileSet* set : { &m_package, &m_assets, &m_launcher })
        set->chunkIndex.streams = !set->chunkIndex.isNull();
    return true;
}

QVector<Publisher::EarlierVersion> Publisher::readHistory(const TreeStaging& tree,
                                                          const QString& path)
{
    QVector<EarlierVersion> versions;
    QFile file(tree.path(path));
    if (!file.open(QIODevice::ReadOnly))
        return versions;
    // The history is an object whose "versions" is a list of versions, the latest first, each a
    // list of files. A text that does not parse gives an empty list and so no earlier versions.
    const QJsonArray list
        = QJsonDocument::fromJson(file.readAll()).object().value(u"versions").toArray();
    for (const QJsonValue& value : list) {
        EarlierVersion version;
        for (const QJsonValue& item : value.toArray()) {
            const QJsonObject object = item.toObject();
            // A missing size becomes -1 and is refused by the test below, so it cannot pass for an
            // empty file.
            EarlierFile earlier { object.value(u"localfile").toString(),
                                  object.value(u"unpackedhash").toString(),
                                  qint64(object.value(u"unpackedsize").toDouble(-1)),
                                  object.value(u"packed").toString() };
            // A bad entry is dropped by itself and the rest of its version stays. The packed path
            // must begin with the packed folder and a slash, since it is later opened below the
            // tree; the slash rules out folders whose names just begin the same way.
            if (!earlier.localfile.isEmpty() && isDigestText(earlier.unpackedhash)
                && earlier.unpackedsize >= 0 && earlier.packed.startsWith(kPackedFolder + u'/'))
                version.append(earlier);
        }
        versions.append(version);
    }
    return versions;
}

QVector<Publisher::EarlierVersion> Publisher::earlierVersions(const TreeStaging& tree,
                                                              const FileSet& set,
                                                              QByteArray* previousDocument) const
{
    QVector<EarlierVersion> versions;
    // Before this run writes it, the tree holds the document of the version before.
    QFile document(tree.path(set.documentPath));
    // Cleared first, so it is empty when no document is published yet.
    previousDocument->clear();
    if (document.open(QIODevice::ReadOnly)) {
        *previousDocument = document.readAll();
        // The kind of document is told by the address of the set, so callers must pass the member
        // itself and not a copy.
        const QVector<VelFile> files = &set == &m_assets
            ? parseAssetDocument(*previousDocument, nullptr)
            : parsePackageDocument(*previousDocument, nullptr).files;
        const QUrl url = publicUrl(m_request.baseUrl, set.documentPath);
        EarlierVersion previous;
        for (const VelFile& file : files) {
            const QString packed = treePathOfUrl(url.resolved(QUrl(file.url)));
            // Without a packed file in the tree or a usable digest there is nothing to unpack and
            // check as the base of a delta.
            if (!packed.isEmpty() && isDigestText(file.unpackedhash))
                previous.append({ file.localfile, file.unpackedhash, file.unpackedsize, packed });
        }
        versions.append(previous);
    }
    // Goes after the published version, so the list runs from the latest to the oldest.
    // writeDeltasOf() depends on this order when it stops at its limit.
    versions.append(readHistory(tree, historyPath(set.documentPath)));
    return versions;
}

bool Publisher::writeDeltas(const TreeStaging& tree, ProgressLine& progress, QString* error)
{
    for (FileSet* set : { &m_package, &m_assets, &m_launcher }) {
        if (set->documentPath.isEmpty() || set->sources.isEmpty())
            continue;
        if (!writeDeltasOf(tree, set, progress, error))
            return false;
    }
    return true;
}

bool Publisher::writeDeltasOf(const TreeStaging& tree, FileSet* set, ProgressLine& progress,
                              QString* error)
{
    // Builds the same text as namesAndDigests(), so that an earlier version can be compared with
    // the entries of this one.
    const auto keyOf = [](const EarlierVersion& version) {
        QSet<QString> key;
        for (const EarlierFile& file : version)
            key.insert(file.localfile + u'\n' + file.unpackedhash);
        return key;
    };
    // The last versions before this one, each once; a republished version is no earlier one.
    QByteArray previousDocument;
    const QVector<EarlierVersion> earlier = earlierVersions(tree, *set, &previousDocument);
    const QSet<QString> now = namesAndDigests(set->entries);
    QVector<EarlierVersion> kept;
    QVector<QSet<QString>> keptKeys;
    for (const EarlierVersion& version : earlier) {
        // Since the latest come first, the oldest fall out. With a limit of 2 and versions 3, 2
        // and 1 on hand, 3 and 2 are kept, and 1 is also missing from the history written below. A
        // limit of 0 keeps none, so no deltas are made.
        if (kept.size() >= m_request.deltaVersions)
            break;
        const QSet<QString> key = keyOf(version);
        // Skipping the current content means that publishing the same files again does not use up
        // one of the places.
        if (version.isEmpty() || key == now || keptKeys.contains(key))
            continue;
        kept.append(version);
        keptKeys.append(key);
    }

    // What the chunk path costs a file updated from the version before: its chunks that the old
    // file lacks.
    ChunkCatalog previousChunks;
    bool chunksKnown = false;
    const ChunkIndexReference previousIndex = chunkIndexReference(previousDocument);
    // Without a readable index `chunksKnown` stays false, and the limits below rest on the packed
    // size alone.
    if (!previousIndex.isNull()) {
        const QUrl url = publicUrl(m_request.baseUrl, set->documentPath);
        QFile index(tree.path(treePathOfUrl(url.resolved(QUrl(previousIndex.url)))));
        chunksKnown
            = index.open(QIODevice::ReadOnly) && previousChunks.read(index.readAll(), nullptr);
    }

    struct Pair
    {
        EarlierFile from;
        QString source; // path of the new file
        QString localfile;
        QString to;
        qint64 limit = 0; // a delta of this size or more is no use
    };
    QVector<Pair> pairs;
    // A delta is located by its two digests. The same pair can turn up under several names or in
    // several versions, and must be made just once.
    QSet<QString> seen;
    qint64 total = 0;
    for (qsizetype i = 0; i < set->entries.size(); ++i) {
        const VelFile& entry = set->entries.at(i);
        // An empty file needs no delta, and one above the limit gets none. The old file is held to
        // the same limit below.
        if (entry.unpackedsize <= 0 || entry.unpackedsize > kDeltaFileLimit)
            continue;
        for (qsizetype v = 0; v < kept.size(); ++v) {
            for (const EarlierFile& old : std::as_const(kept[v])) {
                // Old and new are matched by name, so a renamed file gets no delta from its former
                // name. Equal digests mean that nothing has changed.
                if (old.localfile != entry.localfile || old.unpackedhash == entry.unpackedhash
                    || old.unpackedsize > kDeltaFileLimit
                    || seen.contains(old.unpackedhash + entry.unpackedhash))
                    continue;
                seen.insert(old.unpackedhash + entry.unpackedhash);
                // A delta is worth having just when it is smaller than each other way to get the
                // file, so the limit is the least of several sizes. If the packed file has 10 MiB
                // and the chunks the old file lacks have 3 MiB, the limit is at most 3 MiB.
                qint64 limit = std::min(entry.packedsize, kDeltaSizeLimit);
                QVector<ChunkEntry> oldChunks;
                // The chunks are looked up by digest and size. If the published version had the
                // same files as this one, kept[0] is an older version, and its file is found just
                // when the previous index lists that content too.
                if (v == 0 && chunksKnown
                    && previousChunks.chunksOf(QByteArray::fromHex(old.unpackedhash.toLatin1()),
                                               old.unpackedsize, &oldChunks)) {
                    QSet<QByteArray> held;
                    for (const ChunkEntry& chunk : std::as_const(oldChunks))
                        held.insert(chunk.digest);
                    // Adds up stored sizes, as these are what a download costs. A chunk that
                    // occurs twice in the new file is counted twice.
                    qint64 lacking = 0;
                    for (const ChunkEntry& chunk : set->chunked.at(i).chunks) {
                        if (!held.contains(chunk.digest))
                            lacking += chunk.storedSize;
                    }
                    limit = std::min(limit, lacking);
                }
                // Nothing lacking means that the old file already has every chunk of the new one,
                // and no delta can be smaller than that.
                if (limit <= 0)
                    continue;
                pairs.append(
                    { old, set->sources.at(i).path, entry.localfile, entry.unpackedhash, limit });
                total += entry.unpackedsize;
            }
        }
    }

    QVector<DeltaRecord> records;
    // Guards `records` and the delta counts of the summary, which the workers share.
    QMutex mutex;
    FirstError failure;
    if (!pairs.isEmpty()) {
        QThreadPool pool;
        pool.setMaxThreadCount(m_request.jobs);
        progress.begin(QStringLiteral("Deltas"), total, int(pairs.size()));
        QtConcurrent::blockingMap(&pool, pairs, [&](const Pair& pair) {
            if (failure.failed())
                return;
            progress.starting(pair.localfile);
            const QByteArray from = QByteArray::fromHex(pair.from.unpackedhash.toLatin1());
            const QByteArray to = QByteArray::fromHex(pair.to.toLatin1());
            const QString location = deltaLocation(from, to);
            QByteArray bytes;
            bool made = false;
            QFile published(tree.path(location));
            // A published delta is reused if it is below the limit of today, which may differ from
            // the one it was made under. `made` stays false, so it is listed but not counted as
            // new.
            if (published.open(QIODevice::ReadOnly) && published.size() < pair.limit) {
                bytes = published.readAll(); // named by both digests: made before, as good
            } else {
                // The old file as it was published, from its packed file.
                QTemporaryFile old(tree.path(QStringLiteral(".delta-base-XXXXXX")));
                // The temporary file is deleted when `old` goes out of scope, on every way out of
                // this block.
                if (!old.open()
                    || !unpackTo(tree.path(pair.from.packed), pair.from.unpackedhash,
                                 pair.from.unpackedsize, &old)) {
                    // Reported as finished on this way out too, or the count of files would fall
                    // short of its total.
                    progress.finished(pair.localfile);
                    return; // gone or damaged: no delta from it
                }
                QString message;
                made = makeDelta(old.fileName(), pair.source, m_request.deltaLevel, pair.limit,
                                 &bytes, &message);
                // A text in `message` is what marks a failure. False without a text is not treated
                // as one, so the publication goes on.
                if (!message.isEmpty())
                    failure.set(message);
                else if (made && !tree.writeFile(location, bytes, &message))
                    failure.set(message);
            }
            progress.add(pair.from.unpackedsize, pair.localfile);
            progress.finished(pair.localfile);
            // A delta that is empty or reaches the limit is not listed. After a failure in another
            // worker the records no longer matter, because the whole step fails.
            if (bytes.isEmpty() || bytes.size() >= pair.limit || failure.failed())
                return;
            QMutexLocker lock(&mutex);
            records.append({ from, to, bytes.size(), sha256Hex(bytes) });
            if (made) {
                ++m_summary.deltasNew;
                m_summary.deltaBytes += bytes.size();
            }
        });
        if (failure.failed())
            return fail(error, failure.text());
    }

    m_summary.deltas += int(records.size());
    // Stays null when no delta is listed, and the document is then written with that null
    // reference.
    set->deltaList = {};
    if (!records.isEmpty()) {
        const QByteArray bytes = deltaListBytes(records);
        const QString digest = sha256Hex(bytes);
        // Named by its bytes, like the chunk index.
        const QString path = besideDocument(set->documentPath,
                                            QFileInfo(set->documentPath).completeBaseName() + u'-'
                                                + digest + kDeltaListSuffix);
        if (!tree.writeFile(path, bytes, error))
            return false;
        set->deltaList = { QFileInfo(path).fileName(), bytes.size(), digest };
    }
    // The versions the next publication makes deltas from, besides this one.
    const QString history = historyPath(set->documentPath);
    // With no earlier version kept, an old history must go: readNamedFiles() would go on
    // protecting the packed files it names.
    if (kept.isEmpty()) {
        tree.removeFile(history);
        return true;
    }
    // The keys and the nesting have to match what readHistory() reads. The current version is left
    // out, as the next run takes it from the published document. prune() reads this file too, so
    // it must be written before that.
    QJsonArray versions;
    for (const EarlierVersion& version : std::as_const(kept)) {
        QJsonArray files;
        for (const EarlierFile& file : version)
            files.append(QJsonObject { { QStringLiteral("localfile"), file.localfile },
                                       { QStringLiteral("unpackedhash"), file.unpackedhash },
                                       { QStringLiteral("unpackedsize"), file.unpackedsize },
                                       { QStringLiteral("packed"), file.packed } });
        versions.append(files);
    }
    return tree.writeFile(history,
                          QJsonDocument(QJsonObject { { QStringLiteral("versions"), versions } })
                              .toJson(QJsonDocument::Compact),
                          error);
}

bool Publisher::writeDocuments(const TreeStaging& tree, QString* error)
{
    if (m_request.package) {
        const PackagePublication& p = *m_request.package;
        const VelPackageDoc doc { p.version, p.executable, p.generation, m_package.entries };
        // Without a published document there is no version to compare with, so a first publication
        // gives neither warning.
        if (m_previousPackage)
            warnIfLower(p.name, m_previousPackage->version, doc.version);
        // Launchers tell versions apart by equality, so a changed build under its old version
        // looks to them like no change.
        if (m_previousPackage && m_previousPackage->version == doc.version
            && namesAndDigests(m_previousPackage->files) != namesAndDigests(doc.files))
            m_summary.warnings.append(
                QStringLiteral("The files of %1 changed but its version %2 did not; give the "
                               "new build a version of its own.")
                    .arg(p.name, p.version));
        if (!tree.writeFile(m_package.documentPath,
                            packageDocumentJson(doc, m_package.chunkIndex, m_package.deltaList),
                            error)
            || !tree.writeFile(besideDocument(m_package.documentPath, kVersionFile),
                               doc.version.toUtf8(), error))
            return false;
        const QString assetsVersionPath = besideDocument(m_assets.documentPath, kAssetsVersionFile);
        // There are three cases: a folder was given and its documents are written; the assets are
        // to be dropped and the documents are removed; or neither, and the published assets stay
        // as they are. updatePackageEntry() makes the same choice for the URLs.
        if (!p.assetsFolder.isEmpty()) {
            if (!tree.writeFile(
                    m_assets.documentPath,
                    assetDocumentJson(m_assets.entries, m_assets.chunkIndex, m_assets.deltaList),
                    error)
                || !tree.writeFile(assetsVersionPath, assetSetVersion(m_assets.entries).toUtf8(),
                                   error))
                return false;
        } else if (p.dropAssets) {
            tree.removeFile(m_assets.documentPath);
            tree.removeFile(assetsVersionPath);
        }
        // Just changes m_metadata in memory; the change reaches the tree with the metadata at the
        // end of this function.
        updatePackageEntry();
    }
    if (m_request.launcher) {
        const LauncherPublication& l = *m_request.launcher;
        const VelPackageDoc doc { l.version, l.executable, {}, m_launcher.entries };
        // Has to be read before the new document is written to the same path just below.
        QFile previous(tree.path(m_launcher.documentPath));
        if (previous.open(QIODevice::ReadOnly))
            warnIfLower(QStringLiteral("the launcher"),
                        parsePackageDocument(previous.readAll(), nullptr).version, doc.version);
        if (!tree.writeFile(m_launcher.documentPath,
                            packageDocumentJson(doc, m_launcher.chunkIndex, m_launcher.deltaList),
                            error)
            || !tree.writeFile(besideDocument(m_launcher.documentPath, kVersionFile),
                               doc.version.toUtf8(), error))
            return false;
        updateLauncherEntry();
    }
    if (!m_hints.isEmpty()) {
        if (!tree.writeFile(kHintsPath, m_hints, error))
            return false;
        m_metadata.hintsUrl = publicUrl(m_request.baseUrl, kHintsPath);
    }
    // Written last, when the entries of this run are in it. m_metadata started as the published
    // document, so packages and platforms that are not part of this run are written back with it.
    return tree.writeFile(kMetadataPath, metadataJson(m_metadata), error);
}

// The built-in hints name their images below /images/hints/ of the CDN: without them an
// operator's players would see a broken picture in every built-in hint.
bool Publisher::addHintImages(const TreeStaging& tree, QString* error)
{
    if (!m_request.hintImages)
        return true;
    // The images come from the resources built into this program, not from a folder on disk.
    const QDir images(QStringLiteral(":/") + kHintImagesFolder);
    const QStringList names = images.entryList(QDir::Files, QDir::Name);
    for (const QString& name : names) {
        const QString path = kHintImagesFolder + u'/' + name;
        if (QFileInfo::exists(tree.path(path)))
            continue; // the tree's own image, or one published before
        QFile image(images.filePath(name));
        if (!image.open(QIODevice::ReadOnly) || !tree.writeFile(path, image.readAll(), error))
            return false;
    }
    return true;
}

bool Publisher::writePublication(const TreeStaging& tree, QString* error)
{
    // Publishing without keys takes an old record away, because its digests would not match the
    // new documents. readPublishedRecord() has already made sure that this was asked for.
    if (m_keys.empty()) {
        if (m_previousPublication > 0)
            m_summary.warnings.append(
                QStringLiteral("Removed the signed record of publication %1: launchers built with "
                               "trusted keys refuse this tree. When you sign it again, give "
                               "--publication-number above %1.")
                    .arg(m_previousPublication));
        tree.removeFile(kRecordPath);
        return true;
    }
    const QString& treeBase = m_publishedBase;
    // Empty for a new tree, which has no earlier base to differ from.
    if (!treeBase.isEmpty() && treeBase != m_request.baseUrl)
        m_summary.warnings.append(
            QStringLiteral("The tree's documents name %1 as their base, not --base-url %2; the "
                           "record is signed all the same. Publish with the base URL the CDN "
                           "serves the tree at.")
                .arg(treeBase, m_request.baseUrl));
    QStringList paths { kMetadataPath, kHintsPath };
    // Adds the document at `location` and the files it refers to. A location that is empty or
    // leads out of the tree adds nothing.
    const auto add = [&](const QUrl& location) {
        const QUrl url = QUrl(m_request.baseUrl + u'/').resolved(location);
        const QString path = location.isEmpty() ? QString() : treePathOfUrl(url);
        if (path.isEmpty())
            return;
        paths.append(path);
        // A document's chunk index is signed with it: launchers that read it check it here.
        QFile document(tree.path(path));
        const QByteArray body
            = document.open(QIODevice::ReadOnly) ? document.readAll() : QByteArray();
        const ChunkIndexReference chunks = chunkIndexReference(body);
        // The reference is relative to the document, so it is resolved against the document's own
        // URL.
        const QString indexPath
            = chunks.isNull() ? QString() : treePathOfUrl(url.resolved(QUrl(chunks.url)));
        if (!indexPath.isEmpty())
            paths.append(indexPath);
        // And its table of chunk lists, which names each list by its digest.
        const QString tablePath = chunks.lists.isNull()
            ? QString()
            : treePathOfUrl(url.resolved(QUrl(chunks.lists.url)));
        if (!tablePath.isEmpty())
            paths.append(tablePath);
        // So is its delta list.
        const DeltaListReference deltas = deltaListReference(body);
        const QString deltasPath
            = deltas.isNull() ? QString() : treePathOfUrl(url.resolved(QUrl(deltas.url)));
        if (!deltasPath.isEmpty())
            paths.append(deltasPath);
    };
    // Covers every build in the metadata, not just those of this run, since one record vouches for
    // the whole tree.
    for (const VelPackageInfo& package : std::as_const(m_metadata.packages)) {
        for (const VelBuild& build : package.builds) {
            for (const QUrl& location :
                 { build.packageUrl, build.versionUrl, build.assetsUrl, build.assetsVersionUrl })
                add(location);
        }
    }
    for (const VelBuild& build : std::as_const(m_metadata.launcherBuilds)) {
        add(build.packageUrl);
        add(build.versionUrl);
    }

    PublicationRecord record;
    // With 7 published and no number in the request this is 8; for a tree without a record it is 0
    // + 1 = 1.
    record.number
        = m_request.publicationNumber > 0 ? m_request.publicationNumber : m_previousPublication + 1;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The payload writes the time in whole seconds. Cutting the milliseconds here makes the
    // summary show the very time that is signed.
    record.expires = now.addMSecs(-now.time().msec()).addSecs(m_request.validSeconds);
    // Sizes and digests are taken from the files as they lie in the tree, so a listed document
    // must not be written again after this.
    for (const QString& path : std::as_const(paths)) {
        QFile file(tree.path(path));
        // A document the tree lacks is not listed: launchers do not even ask for it.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        // The leading slash is part of the name in the record. A path that was added twice ends up
        // as one entry.
        record.documents.insert(u'/' + path, { bytes.size(), sha256Hex(bytes) });
    }

    QList<const SigningKey*> keys;
    QByteArrayList publicKeys;
    for (const SigningKey& key : m_keys) {
        // Points into m_keys, which must not change until the record is signed.
        keys.append(&key);
        publicKeys.append(key.publicKey());
    }
    const QByteArray signedRecord = signedPublicationJson(publicationPayloadJson(record), keys);
    // Read back the way launchers read it, so that what passes here is what they accept.
    PublicationRecord check;
    QString checkError;
    // The number and the count of documents are compared as well, so a record that verifies but
    // lost an entry on the way is refused too.
    if (!readSignedPublication(signedRecord, publicKeys, &check, &checkError)
        || check.number != record.number || check.documents.size() != record.documents.size())
        return fail(error,
                    QStringLiteral("The signed record could not be made. %1").arg(checkError));
    m_summary.publication = record.number;
    m_summary.expires = record.expires;
    return tree.writeFile(kRecordPath, signedRecord, error);
}

void Publisher::warnIfLower(const QString& what, const QString& published, const QString& next)
{
    // Launchers compare versions for equality only, so a lower one installs all the same; an
    // operator who typed 1.9 for 1.10 wants to hear of it.
    qsizetype publishedEnd = 0;
    qsizetype nextEnd = 0;
    // Compares the parts as numbers, so 1.9 is lower than 1.10. The end positions show whether the
    // whole text was a version: in 1.10-beta parsing stops after 4 of 9 characters, and such
    // versions give no warning.
    const QVersionNumber a = QVersionNumber::fromString(published, &publishedEnd);
    const QVersionNumber b = QVersionNumber::fromString(next, &nextEnd);
    if (a.isNull() || b.isNull() || publishedEnd != published.size() || nextEnd != next.size()
        || QVersionNumber::compare(b, a) >= 0)
        return;
    m_summary.warnings.append(
        QStringLiteral("Version %1 of %2 is lower than %3, the version the tree offered; "
                       "launchers install it all the same.")
            .arg(next, what, published));
}

// The base URL the tree's documents were published with, from its metadata; empty for a new
// tree.
QString Publisher::publishedBaseUrl() const
{
    // The first location that reveals a base decides: the hint document, then the package builds,
    // then the launcher builds.
    QVector<QUrl> locations { m_metadata.hintsUrl };
    for (const VelPackageInfo& package : m_metadata.packages) {
        for (const VelBuild& build : package.builds)
            locations.append(build.packageUrl);
    }
    for (const VelBuild& build : m_metadata.launcherBuilds)
        locations.append(build.packageUrl);
    for (const QUrl& location : std::as_const(locations)) {
        // Drops the last character, the slash, to get the form of m_request.baseUrl, to which this
        // code adds the slash itself.
        if (const QUrl base = treeBaseOf(location); base.isValid())
            return base.toString().chopped(1);
        const QString text = location.toString();
        // The hint document has a fixed path, so the base is what is left after cutting off that
        // path and the slash before it.
        if (text.endsWith(u'/' + kHintsPath))
            return text.chopped(int(kHintsPath.size()) + 1);
    }
    return {};
}

VelBuild& Publisher::platformBuild(QVector<VelBuild>& builds) const
{
    // A build is found by system and architecture together, so there is one entry for each
    // platform.
    const auto build = std::find_if(builds.begin(), builds.end(), [&](const VelBuild& b) {
        return b.os == m_request.os && b.architecture == m_request.architecture;
    });
    if (build != builds.end())
        return *build;
    // A new build starts with empty URLs, which the caller fills in. The reference returned points
    // into the list and holds just until the list changes again.
    builds.append({ m_request.os, m_request.architecture, {}, {}, {}, {} });
    return builds.last();
}

void Publisher::updatePackageEntry()
{
    // Options that were not given keep their published values through value_or(), so an update
    // need not repeat them. For a new package the folder name starts out as the package name.
    const PackagePublication& p = *m_request.package;
    auto package = std::find_if(m_metadata.packages.begin(), m_metadata.packages.end(),
                                [&](const VelPackageInfo& info) { return info.name == p.name; });
    if (package == m_metadata.packages.end()) {
        VelPackageInfo added;
        added.name = p.name;
        added.directoryname = p.name;
        // Appending may move the list, so the iterator from the search is no longer valid and has
        // to be taken anew.
        m_metadata.packages.append(added);
        package = m_metadata.packages.end() - 1;
    }
    package->variant = p.variant.value_or(package->variant);
    package->directoryname = p.directoryname.value_or(package->directoryname);
    package->logolinktarget = p.logolinktarget.value_or(package->logolinktarget);
    package->installautomatically = p.installautomatically.value_or(package->installautomatically);

    VelBuild& build = platformBuild(package->builds);
    build.packageUrl = publicUrl(m_request.baseUrl, m_package.documentPath);
    build.versionUrl
        = publicUrl(m_request.baseUrl, besideDocument(m_package.documentPath, kVersionFile));
    // Without an asset folder and without dropAssets the published asset URLs stay, matching the
    // asset documents that writeDocuments() left in the tree.
    if (!p.assetsFolder.isEmpty()) {
        build.assetsUrl = publicUrl(m_request.baseUrl, m_assets.documentPath);
        build.assetsVersionUrl = publicUrl(
            m_request.baseUrl, besideDocument(m_assets.documentPath, kAssetsVersionFile));
    } else if (p.dropAssets) {
        build.assetsUrl.clear();
        build.assetsVersionUrl.clear();
    }
}

void Publisher::updateLauncherEntry()
{
    // The launcher has no assets, so just the document and version URLs are set; builds for other
    // platforms are not touched.
    VelBuild& build = platformBuild(m_metadata.launcherBuilds);
    build.packageUrl = publicUrl(m_request.baseUrl, m_launcher.documentPath);
    build.versionUrl
        = publicUrl(m_request.baseUrl, besideDocument(m_launcher.documentPath, kVersionFile));
}

void Publisher::prune(const TreeStaging& tree)
{
    // Documents a CDN still caches from the previous publication keep their files for one more.
    QSet<QString> named = m_previouslyNamed;
    // Reads the documents that are now in the tree, so the set holds what the previous and the new
    // publication name. No store is passed, as the packing is over.
    readNamedFiles(tree, nullptr, &named);

    // Deletes the files below `folder` that are not in `named`. The names there are relative to
    // the tree, so the folder is put back in front of each path: a/x below launcher is looked up
    // as launcher/a/x. An empty filter list matches every file.
    const auto pruneBelow = [&](const QString& folder, const QStringList& nameFilters, int* count) {
        const QString root = tree.path(folder);
        // Hidden and system files have to be asked for, or the iterator would pass them over.
        QDirIterator files(root, nameFilters, QDir::Files | QDir::Hidden | QDir::System,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            if (!named.contains(folder + u'/' + QDir(root).relativeFilePath(path))) {
                QFile::remove(path);
                ++*count;
            }
        }
        // The folders are visited after the files are gone, since rmdir() refuses a folder that
        // still holds something.
        QDirIterator folders(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (folders.hasNext())
            QDir().rmdir(folders.next()); // only empty ones go
    };
    pruneBelow(kPackedFolder, {}, &m_summary.pruned);
    pruneBelow(kChunkFolder, {}, &m_summary.chunksPruned);
    pruneBelow(kDeltaFolder, {}, &m_summary.deltasPruned);
    // This folder also holds the documents themselves, so a filter limits the deletion to files
    // with the given suffix. It is walked a second time for the indexes and tables because they
    // count as chunks in the summary, not as deltas.
    pruneBelow(QStringLiteral("launcher"), { u'*' + kDeltaListSuffix }, &m_summary.deltasPruned);
    // Chunk indexes lie beside the documents of every package and build.
    pruneBelow(QStringLiteral("launcher"),
               { u'*' + kChunkIndexSuffix, u'*' + kChunkListTableSuffix }, &m_summary.chunksPruned);
}
