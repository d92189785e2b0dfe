#include "launcher/window.h"

// Launch and supervision of the game client. Until they land nothing is started.

void LauncherWindow::play()
{
}

void LauncherWindow::spawn(const QString& executable, const QString& workDir,
                           const QString& revision)
{
    Q_UNUSED(executable);
    Q_UNUSED(workDir);
    Q_UNUSED(revision);
}
