// Starting the game client and watching it until it ends.
#include "launcher/clientenvironment.h"
#include "launcher/containedpath.h"
#include "launcher/fileplacement.h"
#include "launcher/installation.h"
#include "launcher/window.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <cstring>

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr int kShowPollMs = 500;

const QString kCannotStart = QStringLiteral("Vanor cannot be started");

} // namespace

LauncherWindow::~LauncherWindow()
{
    // The game outlives the launcher: as our child its process object would kill it, and its
    // end would reach handlers of a window that is half gone. Let go of it instead; it cleans
    // up after itself should this process live on.
    if (m_game) {
        m_game->disconnect(this);
        m_game->setParent(nullptr);
        connect(m_game, &QProcess::finished, m_game, &QObject::deleteLater);
    }
}

void LauncherWindow::play()
{
    setLogoState(Launching);
    setActionSkin(QStringLiteral("Green"), QStringLiteral("Play"));
    m_action->setEnabled(false);

    const QString dir = packageDir();
    // Only a regular file: a FIFO standing there would hold the window up.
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
    settleWithStatus(kCannotStart);
}

void LauncherWindow::spawn(const QString& executable, const QString& workDir,
                           const QString& revision)
{
    if (m_game)
        return;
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
            bringToFront();
    });
    // Every start makes a new process object: the old one and its poll go once it has ended.
    const auto release = [process, showPoll] {
        showPoll->stop();
        process->deleteLater();
    };
    connect(process, &QProcess::started, this, [this] { hide(); });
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
            if (exitCode == 0 && status == QProcess::NormalExit && !restart) {
                QCoreApplication::quit();
                return;
            }
            bringToFront();
            if (restart) {
                setLogoState(Classic);
                start();
                return;
            }
            m_client->verifyNextCheck(); // a damaged file may be why
            settleWithStatus(kCannotStart);
        });
    showPoll->start(kShowPollMs);

    process->start(QIODevice::ReadWrite);
    if (process->waitForStarted(kStartTimeoutMs))
        return;
    const QString description = process->errorString();
    m_game = nullptr;
    release();
    m_client->verifyNextCheck(); // a damaged file may be why
    settleWithStatus(description.isEmpty()
                         ? kCannotStart
                         : QStringLiteral("Vanor cannot be started: %1").arg(description));
}

void LauncherWindow::bringToFront()
{
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}
