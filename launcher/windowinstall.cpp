#include "launcher/window.h"

// Install state, the update decision and the progress display. Until they land the action
// button keeps its construction skin and does nothing.

QString LauncherWindow::packageDir() const
{
    return {};
}

QString LauncherWindow::localVersion() const
{
    return {};
}

QString LauncherWindow::localAssetsStamp() const
{
    return {};
}

void LauncherWindow::refresh()
{
}

void LauncherWindow::onAction()
{
}

void LauncherWindow::installIfNeeded(bool thenPlay)
{
    Q_UNUSED(thenPlay);
}

void LauncherWindow::onProgress(qint64 bytes, qint64 totalBytes, int fileIndex, int fileCount)
{
    Q_UNUSED(bytes);
    Q_UNUSED(totalBytes);
    Q_UNUSED(fileIndex);
    Q_UNUSED(fileCount);
}
