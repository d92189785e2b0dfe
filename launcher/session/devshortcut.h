#pragma once

#include <QProcessEnvironment>
#include <QString>

// Developer shortcut: with ZEPHYN_AUTOPLAY=1, runs the client named by the descriptor in
// ZEPHYN_DEV_JSON instead of showing the launcher. Returns true when that client started and
// ended normally, whatever its exit code: the launcher then exits with 0. Any other outcome
// falls back silently to the normal start-up.
bool runDeveloperShortcut(const QProcessEnvironment& environment, const QString& launcherBin);
