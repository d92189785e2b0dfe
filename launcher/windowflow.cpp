#include "launcher/window.h"

// The start-up flow and the launcher's self-update. Until they land the window only shows
// itself and waits.

void LauncherWindow::start()
{
}

void LauncherWindow::considerSelfUpdate(const VelMetadata& metadata)
{
    Q_UNUSED(metadata);
}
