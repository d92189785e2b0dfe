#pragma once

#include "launcher/window.h"

#include <QStackedLayout>

// Reaches LauncherWindow's private display operations from the tests and the screenshot tool.
struct LauncherWindowTestAccess
{
    static int page(const LauncherWindow& window) { return window.m_stack->currentIndex(); }
    static void setPage(LauncherWindow& window, int index)
    {
        window.m_stack->setCurrentIndex(index);
    }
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

    static void settle(LauncherWindow& window, const QString& status)
    {
        window.settleWithStatus(status);
    }

    static void start(LauncherWindow& window) { window.start(); }
    static void onAction(LauncherWindow& window) { window.onAction(); }
    static void refresh(LauncherWindow& window) { window.refresh(); }
    static void play(LauncherWindow& window) { window.play(); }
    static QString packageDir(const LauncherWindow& window) { return window.packageDir(); }
    static QProcess* game(const LauncherWindow& window) { return window.m_game; }
    static void setRemoteVersion(LauncherWindow& window, const QString& version)
    {
        window.m_remoteVersion = version;
    }
    static void setArguments(LauncherWindow& window, const QStringList& arguments)
    {
        window.m_arguments = arguments;
    }
    static void setLauncherDir(LauncherWindow& window, const QString& dir)
    {
        window.m_launcherDir = dir;
    }
};
