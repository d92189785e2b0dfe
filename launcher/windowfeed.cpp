#include "launcher/window.h"

// The hint panel's content. Until it lands the panel keeps its loading text.

void LauncherWindow::loadFeed()
{
}

void LauncherWindow::applyHint(const QVector<vanor::app::Hint>& hints)
{
    Q_UNUSED(hints);
}
