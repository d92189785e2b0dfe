#include "progressdisplay.h"

#include <algorithm>

namespace {

__extension__ using Wide = __int128; // bytes * 100 of any 64-bit size

// Millions of bytes: one decimal below ten million, none from there on.
QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / 1000000.0, 'f', bytes <= 9999999 ? 1 : 0);
}

QString twoDigits(qint64 value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

ProgressDisplay progressDisplay(qint64 bytes, qint64 total, qint64 elapsedMs)
{
    ProgressDisplay display;
    const double elapsed = double(std::max<qint64>(elapsedMs, 1));
    const double rate = double(bytes) / (elapsed / 1000.0);
    qint64 remaining = 0;
    qint64 shownTotal = bytes;
    if (total > 0) {
        // A total from a document may be anything up to the largest 64-bit value.
        const qint64 percent = qint64(std::min<Wide>(Wide(bytes) * 100 / total, 100));
        display.barValue = int(percent);
        if (rate > 1.0 && bytes < total)
            remaining = qint64(double(total - bytes) / rate);
        shownTotal = total;
    } else if (bytes > 0) {
        display.barValue = 100;
    }
    display.text = QStringLiteral("ETA %1:%2:%3 %4 kB/s %5/%6 mB")
                       .arg(twoDigits(remaining / 3600), twoDigits((remaining % 3600) / 60),
                            twoDigits(remaining % 60), QString::number(qint64(rate / 1000.0)),
                            megabytes(bytes), megabytes(shownTotal));
    return display;
}

QString waitingForServerText()
{
    return QStringLiteral("Waiting for the server\u2026");
}
