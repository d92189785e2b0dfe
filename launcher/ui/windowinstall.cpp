// What is installed, what is published, and the action button that reconciles the two.
#include "launcher/ui/progressdisplay.h"
#include "launcher/ui/window.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

using State = LauncherSession::State;

namespace {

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
    return m_session->packageDir();
}

QString LauncherWindow::localVersion() const
{
    return m_session->localVersion();
}

QString LauncherWindow::localAssetsStamp() const
{
    return m_session->localAssetsStamp();
}

bool LauncherWindow::packageCurrent() const
{
    return m_session->packageCurrent();
}

// Checks the installed files again; the window shows the outcome when the check ends.
void LauncherWindow::refresh()
{
    m_session->check();
}

void LauncherWindow::showLabels()
{
    const QString remote = m_session->remoteVersion();
    const QString shown = remote.isEmpty() ? localVersion() : remote;
    m_version->setText(shown);
    if (m_buildLabel)
        m_buildLabel->setText(buildHash(shown));
}

void LauncherWindow::showAction()
{
    showLabels();
    setStatus({});
    m_progress->hide();
    m_action->setText(QString());
    m_workingText.clear();
    drawAction(m_session->nextAction());
}

// A click or Return does what the button shows; nothing while the session works.
void LauncherWindow::onAction()
{
    const State state = m_session->state();
    if (m_session->nextAction().kind == LauncherSession::ActionKind::Nothing)
        return;
    m_retryByClick = state != State::Ready;
    m_session->act();
}

void LauncherWindow::installIfNeeded(bool thenPlay)
{
    m_session->install(thenPlay);
}

void LauncherWindow::onProgress(qint64 bytes, qint64 totalBytes, int, int)
{
    if (!m_busy)
        return;
    if (!m_timer.isValid())
        m_timer.start();
    // Each report means bytes are moving (or a file was done): the quiet clock starts again.
    m_quiet->start();
    m_rate.add(bytes, m_timer.elapsed());
    m_allBytesIn = totalBytes > 0 && bytes >= totalBytes;
    if (m_allBytesIn)
        return showInstalling();
    const ProgressDisplay shown = progressDisplay(bytes, totalBytes, m_rate.bytesPerSecond());
    if (shown.barValue >= 0)
        m_progress->setValue(shown.barValue);
    setStatus(shown.text);
}

void LauncherWindow::onInstalling(qint64 written, qint64 total)
{
    m_written = written;
    m_writtenTotal = total;
    if (!m_busy || !m_allBytesIn)
        return;
    m_quiet->start(); // the launcher's own work goes on
    showInstalling();
}

// Once every byte is in, the bar and the text follow the files being put together.
void LauncherWindow::showInstalling()
{
    const ProgressDisplay shown = installingDisplay(m_written, m_writtenTotal);
    if (shown.barValue >= 0)
        m_progress->setValue(shown.barValue);
    setStatus(shown.text);
}
