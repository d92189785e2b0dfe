#pragma once

#include "launcher/window.h"

#include <QStackedLayout>

// Reaches LauncherWindow's private display operations from the tests and the screenshot tool.
struct LauncherWindowTestAccess
{
    static int page(const LauncherWindow& window) { return window.m_stack->currentIndex(); }
    static void setPage(LauncherWindow& window, int index) { window.m_stack->setCurrentIndex(index); }
    static void setActionSkin(LauncherWindow& window, const QString& color, const QString& icon)
    {
        window.setActionSkin(color, icon);
    }
    static void setLogoState(LauncherWindow& window, LauncherWindow::LogoState state)
    {
        window.setLogoState(state);
    }
    static void setBusy(LauncherWindow& window, bool busy) { window.setBusy(busy); }
    static bool busy(const LauncherWindow& window) { return window.m_busy; }
};
