// The start-up flow and the launcher's own update.
#include "launcher/containedpath.h"
#include "launcher/fileplacement.h"
#include "launcher/installation.h"
#include "launcher/instancelock.h"
#include "launcher/stagedcopy.h"
#include "launcher/textbrowserwithnetwork.h"
#include "launcher/weblocation.h"
#include "launcher/window.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>

namespace {

// The launcher versions handed over to so far in this run chain, passed on from each launcher to
// the one it starts, one per line.
const char* const kHandedOver = "ZEPHYN_SELF_UPDATED";

QString lacksExecutable(const VelPackageDoc& doc)
{
    return QStringLiteral("The launcher update %1 does not hold its executable '%2'.")
        .arg(doc.version, doc.executable);
}

} // namespace

void LauncherWindow::start()
{
    // With trusted keys nothing is read before the publication's signed record has been.
    m_client->beginPublication();
    if (publicationRefused())
        return;
    QString error;
    const VelMetadata metadata = m_client->fetchMetadata(&error);
    if (publicationRefused())
        return;
    if (metadata.packages.isEmpty()) {
        m_news->setPlainText(
            error.isEmpty() ? QStringLiteral("Download of main configuration failed:") : error);
        refresh();
        return;
    }
    m_package = metadata.packages.first();

    if (m_mark && !m_package.logolinktarget.isEmpty()) {
        const QUrl target(m_package.logolinktarget, QUrl::TolerantMode);
        if (isWebLocation(target)) {
            // Fully encoded, so nothing in the link can break out of the attribute.
            m_mark->setText(markLink(QString::fromUtf8(target.toEncoded())));
        }
    }

    const VelBuild* build
        = PackageClient::matchBuild(m_package.builds, m_client->hostOs(), m_client->hostArch());
    if (!build) {
        m_news->setPlainText(QStringLiteral(
            "Could not determine patch information. Your client might no longer be supported."));
        refresh();
        return;
    }
    m_build = *build;

    m_remoteVersion = m_client->fetchVersion(m_build.versionUrl, &error);
    if (!m_build.assetsVersionUrl.isEmpty())
        m_remoteAssetsVersion = m_client->fetchVersion(m_build.assetsVersionUrl, &error);
    QString packageError;
    m_packageDoc = m_client->fetchPackage(m_build.packageUrl, &packageError);
    // Closed meanwhile: the launcher is quitting, and its downloads were stopped.
    if (m_closing || publicationRefused())
        return;

    loadFeed();
    if (m_closing || publicationRefused())
        return;
    // Also checks the installed files against m_packageDoc, which means hashing all of them.
    refresh();
    // The new launcher takes over from here, in this launcher's data folder.
    if (considerSelfUpdate(metadata) || m_closing || publicationRefused())
        return;

    const bool patch = m_arguments.contains(QStringLiteral("--patch"));
    const QString local = localVersion();
    if (patch) {
        if (packageCurrent())
            play();
        else if ((m_remoteVersion.isEmpty() && m_package.installautomatically)
                 || local != m_remoteVersion)
            installIfNeeded(true);
        // Otherwise files are missing or assets stale under the same version: the user decides.
    } else if (m_package.installautomatically && local.isEmpty()) {
        installIfNeeded(false);
    }
}

// A document that does not match the signed record means the CDN, or the way to it, is not
// what was published: the pass ends like a metadata failure, and nothing it learnt stays to be
// installed or compared with.
bool LauncherWindow::publicationRefused()
{
    const QString refusal = m_client->publicationRefusal();
    if (refusal.isEmpty())
        return false;
    m_remoteVersion.clear();
    m_remoteAssetsVersion.clear();
    m_packageDoc = {};
    m_news->setPlainText(refusal);
    refresh();
    return true;
}

void LauncherWindow::standStill(const QString& why)
{
    m_news->setPlainText(why);
    m_action->setEnabled(false);
}

bool LauncherWindow::considerSelfUpdate(const VelMetadata& metadata)
{
    const QString ownVersion = QCoreApplication::applicationVersion();
    if (ownVersion == u"dev")
        return false;
    const VelBuild* build = PackageClient::matchBuild(metadata.launcherBuilds, m_client->hostOs(),
                                                      m_client->hostArch());
    if (!build)
        return false;
    QString error;
    const QString remoteVersion = m_client->fetchVersion(build->versionUrl, &error);
    if (remoteVersion.isEmpty() || remoteVersion == ownVersion)
        return false;
    // A build that is not the version it is published as would be handed over to again by every
    // launcher it starts: once per version is enough for a chain of launchers.
    const QStringList handedOver
        = qEnvironmentVariable(kHandedOver).split(u'\n', Qt::SkipEmptyParts);
    if (handedOver.contains(remoteVersion))
        return false;
    const VelPackageDoc doc = m_client->fetchPackage(build->packageUrl, &error);
    if (doc.version.isEmpty())
        return false;

    const QString staging = QDir(m_client->dataDir()).filePath(QStringLiteral("self-update"));
    removeTree(staging); // a link standing there is removed, never what it points at
    if (m_closing)
        return false;
    if (!m_client->installPackage(build->packageUrl, doc, staging, &error)) {
        setStatus(error);
        return false;
    }
    // A launcher that was closed meanwhile does not start its successor.
    if (m_closing)
        return false;
    // A build without its executable would leave this one to start itself again: nothing of it
    // is copied, and this launcher carries on.
    const QFileInfo staged(containedPath(staging, doc.executable));
    if (staged.filePath().isEmpty() || staged.isSymLink() || !staged.isFile()) {
        setStatus(lacksExecutable(doc));
        return false;
    }
    const QStringList notCopied = copyStagedFiles(staging, m_launcherDir);

    const QString executable = containedPath(m_launcherDir, doc.executable);
    // Starting the old executable again would only repeat this update at every start.
    if (notCopied.contains(QDir::cleanPath(executable))) {
        setStatus(folderFailed(executable));
        return false;
    }
    addExecutePermission(m_launcherDir, executable);
    if (!resolvesInside(m_launcherDir, executable))
        return false;
    QProcess next;
    next.setProgram(executable);
    next.setWorkingDirectory(m_launcherDir);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kHandedOver),
                       (handedOver + QStringList { remoteVersion }).join(u'\n'));
    InstanceLock::handOverTo(environment); // it waits for this launcher's lock
    next.setProcessEnvironment(environment);
    if (!next.startDetached())
        return false;
    QCoreApplication::quit();
    return true;
}
