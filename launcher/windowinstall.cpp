// What is installed, what is published, and the action button that reconciles the two.
#include "launcher/containedpath.h"
#include "launcher/fileplacement.h"
#include "launcher/installation.h"
#include "launcher/progressdisplay.h"
#include "launcher/window.h"

#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace {

const QString kDefaultPackageFolder = QStringLiteral("Vanor");

// A marker as short as the version text it holds; a FIFO standing there is not waited on.
QString readText(const QString& path)
{
    return QString::fromUtf8(readRegularFile(path, kVersionTextLimit)).trimmed();
}

// The part of a version a player can quote: after its last "." or else its last "-".
QString buildHash(const QString& version)
{
    QString hash = version;
    for (const QChar separator : { u'.', u'-' }) {
        const qsizetype at = version.lastIndexOf(separator);
        if (at >= 0 && at != version.size() - 1) {
            hash = version.mid(at + 1);
            break;
        }
    }
    return hash.isEmpty() ? QStringLiteral("dev") : hash;
}

} // namespace

QString LauncherWindow::packageDir() const
{
    const QString packages = m_client->dataDir() + QStringLiteral("/packages");
    QString name = m_package.directoryname;
    // A folder name from the CDN may not lead out of the packages folder.
    if (name.isEmpty() || containedPath(packages, name).isEmpty())
        name = kDefaultPackageFolder;
    return packages + u'/' + name;
}

QString LauncherWindow::localVersion() const
{
    return readText(QDir(packageDir()).filePath(kVersionMarker));
}

QString LauncherWindow::localAssetsStamp() const
{
    return readText(QDir(packageDir()).filePath(kAssetStamp));
}

bool LauncherWindow::assetsCurrent() const
{
    return m_remoteAssetsVersion.isEmpty() || m_remoteAssetsVersion == localAssetsStamp();
}

bool LauncherWindow::packageCurrent() const
{
    return !m_remoteVersion.isEmpty() && m_remoteVersion == localVersion() && !m_hasGaps
        && assetsCurrent();
}

void LauncherWindow::refresh()
{
    const QString local = localVersion();
    const QString shown = m_remoteVersion.isEmpty() ? local : m_remoteVersion;
    m_version->setText(shown);
    if (m_buildLabel)
        m_buildLabel->setText(buildHash(shown));
    if (m_busy)
        return;

    setStatus({});
    m_progress->hide();
    m_action->setText(QString());
    if (!m_packageDoc.files.isEmpty()) {
        // The check hashes the installation on worker threads while the window keeps handling
        // events; nothing may act on the old answer meanwhile.
        m_action->setEnabled(false);
        m_hasGaps = m_client->hasFileGaps(m_packageDoc, packageDir());
        if (m_busy)
            return; // an installation began meanwhile and owns the display now
    }

    if (local.isEmpty())
        setActionSkin(QStringLiteral("Blue"), QStringLiteral("Download"));
    else if ((!m_remoteVersion.isEmpty() && m_remoteVersion != local) || m_hasGaps
             || !assetsCurrent())
        setActionSkin(QStringLiteral("Orange"), QStringLiteral("Update"));
    else
        setActionSkin(QStringLiteral("Green"), QStringLiteral("Play"));
    m_action->setEnabled(true);
}

void LauncherWindow::onAction()
{
    if (packageCurrent())
        play();
    else
        installIfNeeded(false);
}

void LauncherWindow::installIfNeeded(bool thenPlay)
{
    if (packageCurrent()) {
        if (thenPlay)
            play();
        return;
    }
    setBusy(true);
    m_timer.start();

    const auto fail = [this](const QString& error) {
        setBusy(false);
        // Closed meanwhile: nothing to show, and no reason to check every file again.
        if (m_closing)
            return;
        settleWithStatus(error.isEmpty() ? installationFailed(m_package.name) : error);
    };

    QString error;
    VelPackageDoc doc = m_packageDoc;
    if (doc.files.isEmpty() || doc.version != m_remoteVersion)
        doc = m_client->fetchPackage(m_build.packageUrl, &error);
    if (doc.version.isEmpty())
        return fail(error);

    // Every document of the pass is read before a file changes: with a signed publication, an
    // asset list that does not match the record stops the update before the package is touched.
    QString assetsVersion;
    QVector<VelFile> assetFiles;
    QString assetsError;
    if (!m_build.assetsUrl.isEmpty()) {
        assetsVersion = m_client->fetchVersion(m_build.assetsVersionUrl, &error);
        if (!assetsVersion.isEmpty() && assetsVersion != localAssetsStamp())
            assetFiles = m_client->fetchAssetFiles(m_build.assetsUrl, &assetsError);
        else
            assetsVersion.clear(); // nothing to install
    }
    if (const QString refusal = m_client->publicationRefusal(); !refusal.isEmpty())
        return fail(refusal);
    if (m_closing)
        return fail({});

    if (!m_client->installPackage(m_build.packageUrl, doc, packageDir(), &error))
        return fail(error);
    m_packageDoc = doc;
    if (m_closing)
        return fail({});
    // A list that failed to download is no list: stamping it would mark assets as installed
    // that never arrived. The package, whose documents all arrived, is installed all the same.
    if (!assetsError.isEmpty()
        || (!assetsVersion.isEmpty()
            && !m_client->installAssets(m_build.assetsUrl, assetFiles, assetsVersion, packageDir(),
                                        &assetsError)))
        return fail(assetsError);

    m_remoteVersion = doc.version;
    m_hasGaps = false;
    setBusy(false);
    if (m_closing)
        return;
    refresh();
    if (thenPlay)
        play();
}

void LauncherWindow::onProgress(qint64 bytes, qint64 totalBytes, int, int)
{
    if (!m_busy)
        return;
    if (!m_timer.isValid())
        m_timer.start();
    // Each report means bytes are moving (or a file was done): the quiet clock starts again.
    m_quiet->start();
    const ProgressDisplay shown = progressDisplay(bytes, totalBytes, m_timer.elapsed());
    if (shown.barValue >= 0)
        m_progress->setValue(shown.barValue);
    setStatus(shown.text);
}
