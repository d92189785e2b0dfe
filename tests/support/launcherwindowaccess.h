/*
 * Gives static access to a LauncherWindow's page stack, skin, logo, busy flag and session, holding
 * no state of its own. Display calls forward straight to the window. The calls that can start
 * background work go through settled(), so a test can check the result on the next line without
 * spinning an event loop itself.
 */
#pragma once

#include "launcher/ui/window.h"

#include <QEventLoop>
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
    static void setActionEnabled(LauncherWindow& window, bool enabled)
    {
        window.setActionEnabled(enabled);
    }
    static bool busy(const LauncherWindow& window) { return window.m_busy; }

    static void settle(LauncherWindow& window, const QString& status)
    {
        window.settleWithStatus(status);
    }

    // Each of these runs the window's member and then the event loop until the session waits
    // for the player again (or has ended), as a player would wait.
    static void start(LauncherWindow& window)
    {
        settled(window, [&] { window.start(); });
    }
    static void onAction(LauncherWindow& window)
    {
        settled(window, [&] { window.onAction(); });
    }
    static void refresh(LauncherWindow& window)
    {
        settled(window, [&] { window.refresh(); });
    }
    static void play(LauncherWindow& window)
    {
        settled(window, [&] { window.play(); });
    }
    static QString packageDir(const LauncherWindow& window) { return window.packageDir(); }
    static QProcess* game(const LauncherWindow& window) { return window.m_session->game(); }
    static void setArguments(LauncherWindow& window, const QStringList& arguments)
    {
        window.m_session->setArguments(arguments);
    }
    static void setLauncherDir(LauncherWindow& window, const QString& dir)
    {
        window.m_session->setLauncherDir(dir);
    }

    // Connects before running the call, so no state change is missed. The loop is also the
    // connection's context object: when it is destroyed on return, the connection goes with it,
    // and later state changes cannot reach the dead locals captured here.
    template<typename Call> static void settled(LauncherWindow& window, Call call)
    {
        LauncherSession* session = window.m_session;
        QEventLoop loop;
        QObject::connect(session, &LauncherSession::stateChanged, &loop, [&] {
            if (!session->working())
                loop.quit();
        });
        call();
        // A call that finishes synchronously has already emitted its last change, and a quit()
        // before exec() has no effect, so entering the loop then would wait forever.
        if (session->working())
            loop.exec();
    }
};
