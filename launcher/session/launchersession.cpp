#include "launcher/session/launchersession.h"

#include "launcher/base/containedpath.h"
#include "launcher/base/fileplacement.h"
#include "launcher/base/installation.h"
#include "launcher/base/workergate.h"
#include "launcher/install/stagingarea.h"
#include "launcher/session/clientenvironment.h"
#include "launcher/session/instancelock.h"
#include "launcher/session/stagedcopy.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMetaEnum>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace {

const QString kDefaultPackageFolder = QStringLiteral("Vanor");
const QString kCannotStart = QStringLiteral("Vanor cannot be started");

constexpr int kStartTimeoutMs = 5000;
constexpr int kShowPollMs = 500;
// No more entries of the kept folder than this are looked at.
constexpr int kKeptEntryLimit = 100000;

// The launcher versions handed over to so far in this run chain, passed on from each launcher to
// the one it starts, one per line.
const char* const kHandedOver = "ZEPHYN_SELF_UPDATED";

// A marker as short as the version text it holds; a FIFO standing there is not waited on.
QString readText(const QString& path)
{
    return QString::fromUtf8(readRegularFile(path, kVersionTextLimit)).trimmed();
}

QString lacksExecutable(const VelPackageDoc& doc)
{
    return QStringLiteral("The launcher update %1 does not hold its executable '%2'.")
        .arg(doc.version, doc.executable);
}

} // namespace

LauncherSession::LauncherSession(PackageClient* client, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_gate(std::make_shared<WorkerGate>())
{
    // A plain relay: whatever the transport reports reaches the display as it comes.
    connect(m_client, &PackageClient::progress, this, &LauncherSession::progress);
    connect(m_client, &PackageClient::installing, this, &LauncherSession::installing);
    connect(m_client, &PackageClient::retrying, this, &LauncherSession::retrying);
}

LauncherSession::~LauncherSession()
{
    m_gate->close();
    // The game outlives the launcher: as our child its process object would kill it, and its
    // end would reach handlers of a session that is gone. Let go of it instead; it cleans up
    // after itself should this process live on.
    if (m_game) {
        m_game->disconnect(this);
        m_game->setParent(nullptr);
        connect(m_game, &QProcess::finished, m_game, &QObject::deleteLater);
    }
}

template<typename Call> auto LauncherSession::current(Call call)
{
    return [self = QPointer<LauncherSession>(this), pass = m_pass,
            call = std::move(call)](auto&&... arguments) {
        if (!self || self->m_pass != pass)
            return;
        call(std::forward<decltype(arguments)>(arguments)...);
    };
}

bool LauncherSession::working() const
{
    switch (m_state) {
    case State::Reading:
    case State::Checking:
    case State::SelfUpdating:
    case State::Installing:
        return true;
    default:
        return false;
    }
}

void LauncherSession::setState(State state)
{
    m_state = state;
    Q_EMIT stateChanged(state);
}

void LauncherSession::settle(State state, const Result& result)
{
    m_result = result;
    setState(state);
}

void LauncherSession::cancel()
{
    ++m_pass;
    // The quit that follows would cut the running downloads off mid-file, and a cut file reads
    // like a damaged one. Ended here, they fail as stopped.
    m_client->abortDownloads();
    settle(State::Stopped, { Result::Kind::Cancelled, {} });
}

// --- The pass --------------------------------------------------------------------------------

void LauncherSession::start()
{
    startPass(false);
}

void LauncherSession::startPass(bool installAfterRead)
{
    if (working() || m_state == State::Stopped)
        return;
    ++m_pass;
    m_pending = {};
    m_installAfterRead = installAfterRead;
    m_rereadsLeft = m_rereads;
    setState(State::Reading);
    // With trusted keys nothing is read before the publication's signed record has been.
    m_client->beginPublicationAsync(current([this] {
        if (!refused())
            readMetadata();
    }));
}

// A document that does not match the signed record means the CDN, or the way to it, is not
// what was published: the pass ends like a metadata failure, and nothing it learnt stays to be
// installed or compared with.
bool LauncherSession::refused()
{
    const QString refusal = m_client->publicationRefusal();
    if (refusal.isEmpty())
        return false;
    m_remoteVersion.clear();
    m_remoteAssetsVersion.clear();
    m_packageDoc = {};
    settle(State::Refused, { Result::Kind::Refused, refusal });
    return true;
}

void LauncherSession::readMetadata()
{
    m_client->fetchMetadataAsync(current([this](const VelMetadata& metadata, const QString& error) {
        if (refused())
            return;
        if (metadata.packages.isEmpty()) {
            settle(State::Failed,
                   { Result::Kind::Unread,
                     error.isEmpty() ? QStringLiteral("Download of main configuration failed:")
                                     : error });
            return;
        }
        m_package = metadata.packages.first();
        Q_EMIT packageRead();
        const VelBuild* build
            = PackageClient::matchBuild(m_package.builds, m_client->hostOs(), m_client->hostArch());
        if (!build) {
            settle(State::Failed,
                   { Result::Kind::Unread,
                     QStringLiteral("Could not determine patch information. Your client might "
                                    "no longer be supported.") });
            return;
        }
        m_build = *build;
        // Kept for the launcher's own update, which comes once the documents are read.
        m_launcherBuild = {};
        const VelBuild* launcher = PackageClient::matchBuild(
            metadata.launcherBuilds, m_client->hostOs(), m_client->hostArch());
        if (launcher)
            m_launcherBuild = *launcher;
        readBuild();
    }));
}

void LauncherSession::readBuild()
{
    m_client->fetchVersionAsync(
        m_build.versionUrl, current([this](const QString& version, const QString&) {
            m_remoteVersion = version;
            const auto readPackage = [this] {
                m_client->fetchPackageAsync(
                    m_build.packageUrl, current([this](const VelPackageDoc& doc, const QString&) {
                        // The package document's error text is not shown anywhere.
                        m_packageDoc = doc;
                        if (!refused())
                            documentsRead();
                    }));
            };
            if (m_build.assetsVersionUrl.isEmpty())
                return readPackage();
            m_client->fetchVersionAsync(
                m_build.assetsVersionUrl,
                current([this, readPackage](const QString& assetsVersion, const QString&) {
                    m_remoteAssetsVersion = assetsVersion;
                    readPackage();
                }));
        }));
}

void LauncherSession::documentsRead()
{
    const QString documented = m_packageDoc.version;
    if (documented.isEmpty()) {
        if (m_remoteVersion.isEmpty())
            qInfo("launcher: neither the version nor the package document could be read");
        return readHints();
    }
    if (m_remoteVersion.isEmpty()) {
        // The package document is what an installation installs: its version decides.
        qInfo("launcher: the version document could not be read; the package document names %s",
              qUtf8Printable(documented));
        m_remoteVersion = documented;
        return readHints();
    }
    if (documented == m_remoteVersion)
        return readHints();
    // A cache may serve one document of an older publication for a while: read both again.
    if (m_rereadsLeft > 0) {
        --m_rereadsLeft;
        qInfo("launcher: version document names %s, package document %s: a publication in "
              "flight, reading both again in %d ms",
              qUtf8Printable(m_remoteVersion), qUtf8Printable(documented), m_rereadPauseMs);
        QTimer::singleShot(m_rereadPauseMs, this,
                           [again = current([this] { readBuild(); })] { again(); });
        return;
    }
    if (!localVersion().isEmpty() && localVersion() == m_remoteVersion)
        return keepInstalledVersion();
    qWarning("launcher: version document names %s, package document %s after %d reads; going on "
             "with the package document",
             qUtf8Printable(m_remoteVersion), qUtf8Printable(documented), m_rereads + 1);
    m_remoteVersion = documented;
    readHints();
}

// The version document names the installed version and the package document another, however
// often both are read: the installed version's own document (the local copy) is what is checked
// and repaired, instead of going back to a version a cache still serves.
void LauncherSession::keepInstalledVersion()
{
    QThreadPool::globalInstance()->start(
        [gate = m_gate, session = this, path = QDir(packageDir()).filePath(kLocalCopy),
         done = current([this](const VelPackageDoc& copy) {
             const QString documented = m_packageDoc.version;
             if (copy.version == m_remoteVersion && !copy.files.isEmpty()) {
                 qWarning("launcher: version document names %s, package document %s after %d "
                          "reads; keeping the installed %s",
                          qUtf8Printable(m_remoteVersion), qUtf8Printable(documented),
                          m_rereads + 1, qUtf8Printable(copy.version));
                 m_packageDoc = copy;
             } else {
                 qWarning("launcher: version document names %s, package document %s after %d "
                          "reads; going on with the package document",
                          qUtf8Printable(m_remoteVersion), qUtf8Printable(documented),
                          m_rereads + 1);
                 m_remoteVersion = documented;
             }
             readHints();
         })]() mutable {
            const VelPackageDoc copy
                = parsePackageDocument(readRegularFile(path, kDocumentLimit), nullptr);
            gate->post(session, [copy, done = std::move(done)]() mutable { done(copy); });
        });
}

void LauncherSession::readHints()
{
    const QString base = m_client->cdnBase();
    const QUrl url
        = base.isEmpty() ? QUrl() : QUrl(base + QStringLiteral("/hints.json"), QUrl::TolerantMode);
    m_client->fetchHintListAsync(
        url, current([this](const QVector<vanor::app::Hint>& hints, const QString&) {
            m_hints = hints;
            Q_EMIT hintsRead();
            if (refused())
                return;
            readLauncherBuild();
        }));
}

// Whether a newer launcher is published: its version, then its package document.
void LauncherSession::readLauncherBuild()
{
    m_launcherDoc = {};
    m_launcherVersion.clear();
    const QString ownVersion = QCoreApplication::applicationVersion();
    // Development builds never update themselves and contact nothing for it.
    if (ownVersion == u"dev" || m_launcherBuild.versionUrl.isEmpty()) {
        recheckThen([this] { afterCheck(); });
        return;
    }
    m_client->fetchVersionAsync(
        m_launcherBuild.versionUrl,
        current([this, ownVersion](const QString& remoteVersion, const QString&) {
            // A build that is not the version it is published as would be handed over to again
            // by every launcher it starts: once per version is enough for a chain of launchers.
            m_handedOver = qEnvironmentVariable(kHandedOver).split(u'\n', Qt::SkipEmptyParts);
            if (remoteVersion.isEmpty() || remoteVersion == ownVersion
                || m_handedOver.contains(remoteVersion)) {
                recheckThen([this] { afterCheck(); });
                return;
            }
            m_client->fetchPackageAsync(
                m_launcherBuild.packageUrl,
                current([this, remoteVersion](const VelPackageDoc& doc, const QString&) {
                    if (!doc.version.isEmpty()) {
                        m_launcherDoc = doc;
                        m_launcherVersion = remoteVersion;
                    }
                    recheckThen([this] { afterCheck(); });
                }));
        }));
}

void LauncherSession::check()
{
    if (working() || m_game)
        return;
    // After a pass that read nothing the action still reads the CDN again.
    const bool unread = m_state == State::Failed || m_state == State::Refused;
    const State after = unread ? m_state : State::Ready;
    const Result result = unread ? m_result : Result();
    recheckThen([this, after, result] { settle(after, result); });
}

void LauncherSession::afterCheck()
{
    if (!m_launcherDoc.version.isEmpty()) {
        installLauncher();
        return;
    }
    automaticAction();
}

void LauncherSession::automaticAction()
{
    if (std::exchange(m_installAfterRead, false) && !packageCurrent()
        && !(localVersion().isEmpty() && m_remoteVersion.isEmpty()))
        return installNow(false);
    const bool patch = m_arguments.contains(QStringLiteral("--patch"));
    const QString local = localVersion();
    if (patch) {
        if (packageCurrent())
            return playNow();
        if ((m_remoteVersion.isEmpty() && m_package.installautomatically)
            || local != m_remoteVersion)
            return installNow(true);
        // Otherwise files are missing or assets stale under the same version: the user decides.
    } else if (m_package.installautomatically && local.isEmpty()) {
        return installNow(false);
    }
    settle(State::Ready, m_pending);
    m_pending = {};
}

// --- The player's action -----------------------------------------------------------------------

LauncherSession::Action LauncherSession::nextAction() const
{
    using K = Action::Kind;
    const QString local = localVersion();
    switch (m_state) {
    case State::Failed:
    case State::Refused:
        // Nothing was read to install from: the action reads it first.
        if (local.isEmpty())
            return { K::Install, QStringLiteral("nothing installed; the CDN is read first") };
        return { K::ReadAgain, QStringLiteral("the CDN was not read") };
    case State::Ready:
        break;
    default:
        return { K::Nothing,
                 QString::fromLatin1(QMetaEnum::fromType<State>().valueToKey(int(m_state))) };
    }
    if (local.isEmpty() && m_keptBytes > 0)
        return { K::Resume,
                 QStringLiteral("nothing installed, %1 of %2 bytes kept")
                     .arg(m_keptBytes)
                     .arg(m_downloadSize) };
    if (local.isEmpty())
        return { K::Install, QStringLiteral("nothing installed") };
    if (!m_remoteVersion.isEmpty() && m_remoteVersion != local) {
        if (m_keptBytes > 0)
            return { K::Resume,
                     QStringLiteral("%1 installed, %2 published, %3 of %4 bytes kept")
                         .arg(local, m_remoteVersion)
                         .arg(m_keptBytes)
                         .arg(m_downloadSize) };
        return { K::Update,
                 QStringLiteral("%1 installed, %2 published").arg(local, m_remoteVersion) };
    }
    if (m_hasGaps)
        return { K::Repair, QStringLiteral("installed files missing or different") };
    if (!assetsCurrent())
        return { K::Repair, QStringLiteral("assets not current") };
    if (m_remoteVersion.isEmpty())
        return { K::Play, QStringLiteral("no published version read; %1 installed").arg(local) };
    return { K::Play, QStringLiteral("%1 current").arg(local) };
}

void LauncherSession::act()
{
    const Action action = nextAction();
    using K = Action::Kind;
    if (action.kind != K::Nothing)
        qInfo("launcher: action %s (%s)",
              QMetaEnum::fromType<ActionKind>().valueToKey(int(action.kind)),
              qUtf8Printable(action.reason));
    switch (action.kind) {
    case K::Nothing:
        return;
    case K::Play:
        return playNow();
    case K::ReadAgain:
        return startPass(true);
    case K::Install:
        if (m_state != State::Ready)
            return startPass(true);
        [[fallthrough]];
    case K::Update:
    case K::Resume:
    case K::Repair:
        return installNow(false);
    }
}

QString LauncherSession::packageDir() const
{
    const QString packages = m_client->dataDir() + QStringLiteral("/packages");
    QString name = m_package.directoryname;
    // A folder name from the CDN may not lead out of the packages folder.
    if (name.isEmpty() || containedPath(packages, name).isEmpty())
        name = kDefaultPackageFolder;
    return packages + u'/' + name;
}

QString LauncherSession::localVersion() const
{
    return readText(QDir(packageDir()).filePath(kVersionMarker));
}

QString LauncherSession::localAssetsStamp() const
{
    return readText(QDir(packageDir()).filePath(kAssetStamp));
}

bool LauncherSession::assetsCurrent() const
{
    return m_remoteAssetsVersion.isEmpty() || m_remoteAssetsVersion == localAssetsStamp();
}

bool LauncherSession::packageCurrent() const
{
    return !m_remoteVersion.isEmpty() && m_remoteVersion == localVersion() && !m_hasGaps
        && assetsCurrent();
}

// --- Installation ------------------------------------------------------------------------------

void LauncherSession::install(bool thenPlay)
{
    if (!working())
        installNow(thenPlay);
}

void LauncherSession::installNow(bool thenPlay)
{
    if (packageCurrent()) {
        if (thenPlay)
            playNow();
        else
            settle(State::Ready, m_pending);
        return;
    }
    ++m_pass; // a step still under way (a recheck) has no say any more
    setState(State::Installing);
    const VelPackageDoc known = m_packageDoc;
    if (!known.files.isEmpty() && known.version == m_remoteVersion) {
        // A known document whose version is empty names nothing to install.
        if (known.version.isEmpty())
            return installFailed({});
        installDocument(known, {}, thenPlay);
        return;
    }
    m_client->fetchPackageAsync(
        m_build.packageUrl,
        current([this, thenPlay](const VelPackageDoc& doc, const QString& error) {
            installDocument(doc, error, thenPlay);
        }));
}

// Every document of the pass is read before a file changes: with a signed publication, an
// asset list that does not match the record stops the update before the package is touched.
void LauncherSession::installDocument(const VelPackageDoc& doc, const QString& error, bool thenPlay)
{
    if (doc.version.isEmpty())
        return installFailed(error);
    m_assetsVersion.clear();
    m_assetFiles.clear();
    if (m_build.assetsUrl.isEmpty())
        return installAssetsThen(doc, thenPlay);
    m_client->fetchVersionAsync(
        m_build.assetsVersionUrl,
        current([this, doc, thenPlay](const QString& assetsVersion, const QString&) {
            // An empty version (none published, or its download failed) skips the assets.
            if (assetsVersion.isEmpty() || assetsVersion == localAssetsStamp())
                return installAssetsThen(doc, thenPlay);
            m_client->fetchAssetFilesAsync(
                m_build.assetsUrl,
                current([this, doc, thenPlay, assetsVersion](const QVector<VelFile>& files,
                                                             const QString& assetsError) {
                    // A list that failed to download is no list: stamping it would mark assets
                    // as installed that never arrived.
                    if (!assetsError.isEmpty())
                        return installFailed(assetsError);
                    m_assetsVersion = assetsVersion;
                    m_assetFiles = files;
                    installAssetsThen(doc, thenPlay);
                }));
        }));
}

void LauncherSession::installAssetsThen(const VelPackageDoc& doc, bool thenPlay)
{
    if (const QString refusal = m_client->publicationRefusal(); !refusal.isEmpty())
        return installFailed(refusal);
    const QString dir = packageDir();
    m_client->installPackageAsync(
        m_build.packageUrl, doc, dir,
        current([this, doc, dir, thenPlay](bool ok, const QString& error) {
            if (!ok)
                return installFailed(error);
            m_packageDoc = doc;
            const auto installed = [this, doc, thenPlay] {
                m_remoteVersion = doc.version;
                m_hasGaps = false;
                recheckThen([this, thenPlay] {
                    if (thenPlay)
                        playNow();
                    else
                        settle(State::Ready, { Result::Kind::Installed, {} });
                });
            };
            if (m_assetsVersion.isEmpty())
                return installed();
            m_client->installAssetsAsync(m_build.assetsUrl, m_assetFiles, m_assetsVersion, dir,
                                         current([this, installed](bool ok, const QString& error) {
                                             if (!ok)
                                                 return installFailed(error);
                                             installed();
                                         }));
        }));
}

void LauncherSession::installFailed(const QString& error)
{
    const Result failure { Result::Kind::InstallFailed,
                           error.isEmpty() ? installationFailed(m_package.name) : error };
    recheckThen([this, failure] { settle(State::Ready, failure); });
}

void LauncherSession::recheckThen(Step next)
{
    if (m_packageDoc.files.isEmpty())
        return measureDownloadThen(std::move(next));
    setState(State::Checking);
    m_client->hasFileGapsAsync(m_packageDoc, packageDir(),
                               current([this, next = std::move(next)](bool gaps) {
                                   m_hasGaps = gaps;
                                   // What interrupted runs left has no use any more.
                                   if (packageCurrent())
                                       PackageClient::removeLeftovers(packageDir());
                                   measureDownloadThen(std::move(next));
                               }));
}

namespace {

struct DownloadMeasure
{
    qint64 size = 0;
    qint64 kept = 0;
};

// What installing `doc` into `dir` downloads (the packed sizes of the files whose installed copy
// differs), and how much of it an interrupted run kept for the document at `packageUrl`. Runs on
// a worker: the local copy may be large and the kept folder may hold many entries.
DownloadMeasure measureDownloadOf(const VelPackageDoc& doc, const QString& dir, bool installed,
                                  const QUrl& packageUrl)
{
    DownloadMeasure measure;
    QHash<QString, QString> local; // local file -> unpacked digest, as last installed
    if (installed) {
        const VelPackageDoc copy = parsePackageDocument(
            readRegularFile(QDir(dir).filePath(kLocalCopy), kDocumentLimit), nullptr);
        for (const VelFile& file : copy.files)
            local.insert(file.localfile, file.unpackedhash);
    }
    // A document may claim any size: sums stop at the largest one.
    const auto add = [](qint64 sum, qint64 more) {
        return more > std::numeric_limits<qint64>::max() - sum ? std::numeric_limits<qint64>::max()
                                                               : sum + more;
    };
    QHash<QString, qint64> wanted; // packed digest -> packed size
    for (const VelFile& file : doc.files) {
        const auto it = local.constFind(file.localfile);
        if (it != local.cend() && *it == file.unpackedhash)
            continue;
        const qint64 packed = std::max<qint64>(file.packedsize, 0);
        measure.size = add(measure.size, packed);
        wanted.insert(file.packedhash, packed);
    }
    if (measure.size == 0)
        return measure;
    // Only what was kept for this document's location: other folders go at the next install.
    const QString kept = KeptDownloads::folder(dir, packageUrl, false);
    if (kept.isEmpty() || !QFileInfo(kept).isDir())
        return measure;
    qint64 bytes = 0;
    QDirIterator prefixes(kept, QDir::Files | QDir::NoSymLinks | QDir::Hidden);
    int entries = 0;
    while (prefixes.hasNext() && entries++ < kKeptEntryLimit) {
        const QFileInfo file = prefixes.nextFileInfo();
        const auto it = wanted.constFind(file.fileName());
        if (it != wanted.cend())
            bytes = add(bytes, std::min(file.size(), *it));
    }
    const QString chunks = KeptDownloads::chunkFolder(kept, false);
    if (!chunks.isEmpty()) {
        QDirIterator chunkFiles(chunks, QDir::Files | QDir::NoSymLinks | QDir::Hidden,
                                QDirIterator::Subdirectories);
        while (chunkFiles.hasNext() && entries++ < kKeptEntryLimit)
            bytes = add(bytes, chunkFiles.nextFileInfo().size());
    }
    measure.kept = std::min(bytes, measure.size);
    return measure;
}

} // namespace

void LauncherSession::measureDownloadThen(Step next)
{
    m_downloadSize = 0;
    m_keptBytes = 0;
    if (m_packageDoc.version.isEmpty() || packageCurrent())
        return next();
    QThreadPool::globalInstance()->start(
        [gate = m_gate, session = this, doc = m_packageDoc, dir = packageDir(),
         installed = !localVersion().isEmpty(), packageUrl = m_build.packageUrl,
         done = current([this, next = std::move(next)](DownloadMeasure measure) {
             m_downloadSize = measure.size;
             m_keptBytes = measure.kept;
             next();
         })]() mutable {
            const DownloadMeasure measure = measureDownloadOf(doc, dir, installed, packageUrl);
            gate->post(session, [measure, done = std::move(done)]() mutable { done(measure); });
        });
}

// --- The launcher's own update -----------------------------------------------------------------

void LauncherSession::installLauncher()
{
    const VelPackageDoc doc = m_launcherDoc;
    m_launcherDoc = {};
    setState(State::SelfUpdating);
    const QString staging = QDir(m_client->dataDir()).filePath(QStringLiteral("self-update"));
    removeTree(staging); // a link standing there is removed, never what it points at
    m_client->installPackageAsync(
        m_launcherBuild.packageUrl, doc, staging,
        current([this, doc, staging](bool ok, const QString& error) {
            const auto carryOn = [this](const QString& why) {
                m_pending = { Result::Kind::LauncherUpdateFailed, why };
                automaticAction();
            };
            if (!ok)
                return carryOn(error);
            // A build without its executable would leave this one to start itself again:
            // nothing of it is copied, and this launcher carries on.
            const QFileInfo staged(containedPath(staging, doc.executable));
            if (staged.filePath().isEmpty() || staged.isSymLink() || !staged.isFile())
                return carryOn(lacksExecutable(doc));
            const QStringList notCopied = copyStagedFiles(staging, m_launcherDir);
            const QString executable = containedPath(m_launcherDir, doc.executable);
            // Starting the old executable again would only repeat this update at every start.
            if (notCopied.contains(QDir::cleanPath(executable)))
                return carryOn(folderFailed(executable));
            addExecutePermission(m_launcherDir, executable);
            if (!resolvesInside(m_launcherDir, executable))
                return automaticAction();
            QProcess next;
            next.setProgram(executable);
            next.setWorkingDirectory(m_launcherDir);
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QLatin1String(kHandedOver),
                               (m_handedOver + QStringList { m_launcherVersion }).join(u'\n'));
            InstanceLock::handOverTo(environment); // it waits for this launcher's lock
            next.setProcessEnvironment(environment);
            if (!next.startDetached())
                return automaticAction();
            // The new launcher takes over from here, in this launcher's data folder.
            ++m_pass;
            settle(State::Stopped, { Result::Kind::HandedOver, {} });
            Q_EMIT quitRequested();
        }));
}

// --- The game ----------------------------------------------------------------------------------

void LauncherSession::play()
{
    if (!working())
        playNow();
}

void LauncherSession::playNow()
{
    setState(State::Playing);
    const QString dir = packageDir();
    // Only a regular file: a FIFO standing there would hold the flow up.
    const VelPackageDoc doc = m_client->parsePackage(
        readRegularFile(QDir(dir).filePath(kLocalCopy), kDocumentLimit), nullptr);
    // Never run anything outside the installed package, nor through a link that leads out of it.
    const QString path = containedPath(dir, doc.executable);
    if (!path.isEmpty())
        addExecutePermission(dir, path);
    if (!path.isEmpty() && resolvesInside(dir, path)) {
        spawn(path, dir, doc.version.isEmpty() ? m_remoteVersion : doc.version);
        return;
    }
    m_client->verifyNextCheck(); // a damaged file may be why
    recheckThen([this] { settle(State::Ready, { Result::Kind::CannotStart, kCannotStart }); });
}

void LauncherSession::spawn(const QString& executable, const QString& workDir,
                            const QString& revision)
{
    if (m_game)
        return;
    if (m_state != State::Playing)
        setState(State::Playing);
    const ClientMarkers markers = ClientMarkers::in(m_client->dataDir());
    markers.removeAll();

    auto* process = new QProcess(this);
    m_game = process;
    process->setProgram(executable);
    process->setWorkingDirectory(workDir);
    process->setProcessEnvironment(
        clientEnvironment(QProcessEnvironment::systemEnvironment(), revision, markers,
                          QCoreApplication::applicationFilePath(), m_client->cdnBase()));
    // The client writes where the launcher writes: nothing piles up in our memory, and the
    // game is not killed by a broken pipe when the launcher ends before it.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // Asks for the window while the client runs; it goes with the process object.
    auto* showPoll = new QTimer(process);
    connect(showPoll, &QTimer::timeout, this, [this, showFile = markers.show] {
        if (QFile::remove(showFile))
            Q_EMIT showRequested();
    });
    // Every start makes a new process object: the old one and its poll go once it has ended.
    const auto release = [process, showPoll] {
        showPoll->stop();
        process->deleteLater();
    };
    connect(process, &QProcess::started, this, &LauncherSession::clientStarted);
    connect(
        process, &QProcess::finished, this,
        [this, release, restartFile = markers.restart](int exitCode, QProcess::ExitStatus status) {
            const bool restart = QFile::remove(restartFile);
            // On a crash Qt gives the signal's number as the exit code.
            if (status == QProcess::CrashExit)
                qWarning("Vanor ended by signal %d (%s)", exitCode, ::strsignal(exitCode));
            else if (exitCode != 0)
                qWarning("Vanor ended with exit code %d", exitCode);
            m_game = nullptr;
            release();
            clientFinished(exitCode, status, restart);
        });
    showPoll->start(kShowPollMs);

    process->start(QIODevice::ReadWrite);
    if (process->waitForStarted(kStartTimeoutMs))
        return;
    const QString description = process->errorString();
    m_game = nullptr;
    release();
    m_client->verifyNextCheck(); // a damaged file may be why
    const Result failure { Result::Kind::CannotStart,
                           description.isEmpty()
                               ? kCannotStart
                               : QStringLiteral("Vanor cannot be started: %1").arg(description) };
    recheckThen([this, failure] { settle(State::Ready, failure); });
}

void LauncherSession::clientFinished(int exitCode, QProcess::ExitStatus status, bool restart)
{
    if (exitCode == 0 && status == QProcess::NormalExit && !restart) {
        settle(State::Stopped, Result());
        Q_EMIT quitRequested();
        return;
    }
    if (restart) {
        Q_EMIT restartRequested();
        m_state = State::Idle; // the game is over: a new pass begins
        start();
        return;
    }
    m_client->verifyNextCheck(); // a damaged file may be why
    Q_EMIT clientEnded();
    recheckThen([this] { settle(State::Ready, { Result::Kind::CannotStart, kCannotStart }); });
}
