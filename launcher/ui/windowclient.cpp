// The game client as the window sees it: the session starts and watches it.
#include "launcher/ui/window.h"

#include <QGuiApplication>

LauncherWindow::~LauncherWindow() = default;

void LauncherWindow::play()
{
    m_session->play();
}

void LauncherWindow::spawn(const QString& executable, const QString& workDir,
                           const QString& revision)
{
    m_session->spawn(executable, workDir, revision);
}

void LauncherWindow::bringToFront()
{
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    // The offscreen platform stacks no windows and warns at every raise.
    if (QGuiApplication::platformName() != u"offscreen")
        raise();
    activateWindow();
}
