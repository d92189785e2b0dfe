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
// The same with a speed measured elsewhere (RecentRate). Once every byte is there the files are
// being put in place: the text says so instead of a speed and a time of zero.
ProgressDisplay progressDisplay(qint64 bytes, qint64 total, double bytesPerSecond);
QString installingFilesText();
// While files are put together after the last byte: "Installing files… 120 of 300 MB" and the
// bar at that share; `written` of `total` unpacked bytes. Without a total, the text alone.
ProgressDisplay installingDisplay(qint64 written, qint64 total);
// Before an installation: "Download size: 107 MB", or with bytes kept from an interrupted one
// "67 of 107 MB downloaded". Empty when `total` is 0.
QString downloadSizeText(qint64 kept, qint64 total);

// The speed of the last several seconds: an exponential average (time constant kRateWindowMs)
// of the speed between reports. A pause counts no longer than kRateGapMs, so the speed from
// before it holds and the time left is right again as soon as bytes flow.
class RecentRate
{
public:
    static constexpr qint64 kRateWindowMs = 10000;
    static constexpr qint64 kRateGapMs = 1000;
    static constexpr qint64 kMinSampleMs = 200; // shorter spans are added to the next one

    // `bytes` arrived in all, `ms` after the installation began.
    void add(qint64 bytes, qint64 ms);
    double bytesPerSecond() const { return m_rate; }

private:
    bool m_seeded = false;
    bool m_measured = false; // a first span was measured
    qint64 m_bytes = 0;
    qint64 m_ms = 0;
    double m_rate = 0;
};

// After this long without a byte of the file in line, the status says the launcher is waiting
// for the server instead of a speed and a time that no longer mean anything.
constexpr int kQuietProgressMs = 5000;
QString waitingForServerText();

// What the player reads in the status line for a text of the flow: a failure of the network or
// of the disk in the player's words, with what to do; the text itself goes in `detail` (the
// tooltip). Other texts stay as they are. `path` is the part of `text` that may be shortened.
struct PlayerStatus
{
    QString text;
    QString detail;
    QString path;
};
PlayerStatus playerStatus(const QString& text);
QString cannotReachText();

// While a download is tried again: "No answer from the server, trying again (2 of 4)…".
QString retryingText(int attempt, int of);
