#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace vanor::app {

// How the game was started, as the launcher tells it through the environment.
// Shared by the launcher (which only needs launcherPathFile) and the game side.
struct LauncherEnv
{
    bool launchedByLauncher = false; // ZEPHYN_LAUNCHER is "1"
    QString revision; // ZEPHYN_CLIENT_REVISION
    QString restartFile; // ZEPHYN_RESTART_FILE
    QString showFile; // ZEPHYN_SHOW_FILE
    QString ssoSwitchFile; // ZEPHYN_SSO_SWITCH_FILE
    QString launcherBin; // ZEPHYN_LAUNCHER_BIN
    QString assetBase; // ZEPHYN_ASSET_BASE

    static LauncherEnv fromEnvironment(const QProcessEnvironment& env
                                       = QProcessEnvironment::systemEnvironment());

    // "Zephyn/launcher.path" in the per-user generic data folder; creates the folder.
    static QString launcherPathFile();

    // Game side: ask the running launcher to show its window (creates the show marker).
    bool showLauncher() const;
    // Game side: ask the launcher to run its start-up flow again once the game has exited.
    bool requestRestart() const;
    // Game side: start the launcher recorded in the launcher path file, e.g. when an
    // update is needed and the game was started without it.
    static bool startLauncher(const QStringList& arguments = {});
};

} // namespace vanor::app
