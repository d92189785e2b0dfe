#pragma once

#include <QString>

// What the window shows for one progress report of an installation.
struct ProgressDisplay
{
    int barValue = -1; // 0..100, or -1 to leave the bar as it is
    QString text; // "ETA hh:mm:ss <speed> kB/s <done>/<total> mB"
};

// `bytes` of `total` packed bytes arrived in `elapsedMs` since the installation began;
// a total of 0 or less means the installer has none. Speeds are averages since the start.
ProgressDisplay progressDisplay(qint64 bytes, qint64 total, qint64 elapsedMs);

// After this long without a byte of the file in line, the status says the launcher is waiting
// for the server instead of a speed and a time that no longer mean anything.
constexpr int kQuietProgressMs = 5000;
QString waitingForServerText();
