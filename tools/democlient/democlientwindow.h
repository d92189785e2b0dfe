#pragma once

#include "app/launcherenv.h"
#include "launchreport.h"

#include <QWidget>

class QLabel;

// The demo client's one window: what it was started with, and the four things a client can do.
class DemoClientWindow : public QWidget
{
    Q_OBJECT

public:
    DemoClientWindow(const LaunchReport& report, const vanor::app::LauncherEnv& env,
                     QWidget* parent = nullptr);

    // Each returns false, with the reason in the status line, when the marker cannot be made.
    bool restartThroughLauncher(int exitCode);
    bool showLauncher();

private:
    QLabel* m_status = nullptr;
    vanor::app::LauncherEnv m_env;
};
