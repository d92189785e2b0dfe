/*
 * Turns byte counts, times and flow messages into the numbers and texts the launcher's window
 * shows. A progress report becomes a bar value and a line of text, and its speed is either the
 * average since the start or one supplied by the caller, such as the running average kept in
 * RecentRate. That average is the only state held between calls and needs its reports in time
 * order. Failure messages are matched against known phrases, from the most specific cause to the
 * most general, and reworded for the player.
 */
#include "launcher/ui/progressdisplay.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace {

// A qint64 product with 100 would overflow from about 9.2e16 bytes on, so percentages are computed
// in 128 bits.
__extension__ using Wide = __int128; // bytes * 100 of any 64-bit size

// Millions of bytes: one decimal below ten million, none from there on.
QString megabytes(qint64 bytes)
{
    // The rounding comes after the choice of decimals: 9999999 bytes read "10.0", 10000000 read
    // "10".
    return QString::number(double(bytes) / 1000000.0, 'f', bytes <= 9999999 ? 1 : 0);
}

QString twoDigits(qint64 value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

QString downloadSizeText(qint64 kept, qint64 total)
{
    if (total <= 0)
        return {};
    if (kept > 0)
        return QStringLiteral("%1 of %2 MB downloaded").arg(megabytes(kept), megabytes(total));
    // A size that would read "0.0" says so instead.
    if (total < 50000)
        return QStringLiteral("Download size: under 0.1 MB");
    return QStringLiteral("Download size: %1 MB").arg(megabytes(total));
}

ProgressDisplay progressDisplay(qint64 bytes, qint64 total, qint64 elapsedMs)
{
    // At least one millisecond counts, so a report at time zero does not divide by zero. The
    // double passed below selects the overload that takes a rate.
    const double elapsed = double(std::max<qint64>(elapsedMs, 1));
    return progressDisplay(bytes, total, double(bytes) / (elapsed / 1000.0));
}

ProgressDisplay progressDisplay(qint64 bytes, qint64 total, double rate)
{
    ProgressDisplay display;
    if (total > 0 && bytes >= total) {
        display.barValue = 100;
        display.text = installingFilesText();
        return display;
    }
    qint64 remaining = 0;
    qint64 shownTotal = bytes;
    if (total > 0) {
        // A total from a document may be anything up to the largest 64-bit value.
        const qint64 percent = qint64(std::min<Wide>(Wide(bytes) * 100 / total, 100));
        display.barValue = int(percent);
        // A rate above one byte per second rules out division by zero and keeps the quotient
        // within qint64. Otherwise the time left stays zero.
        if (rate > 1.0 && bytes < total)
            remaining = qint64(double(total - bytes) / rate);
        shownTotal = total;
    } else if (bytes > 0) {
        // With no total the bar is full once a byte has arrived; before that it keeps -1 and is
        // left alone.
        display.barValue = 100;
    }
    // For 20000000 of 50000000 bytes at 2000000 bytes per second this reads "ETA 00:00:15 2000
    // kB/s 20/50 mB", with the bar at 40.
    display.text = QStringLiteral("ETA %1:%2:%3 %4 kB/s %5/%6 mB")
                       .arg(twoDigits(remaining / 3600), twoDigits((remaining % 3600) / 60),
                            twoDigits(remaining % 60), QString::number(qint64(rate / 1000.0)),
                            megabytes(bytes), megabytes(shownTotal));
    return display;
}

QString installingFilesText()
{
    return QStringLiteral("Installing files\u2026");
}

ProgressDisplay installingDisplay(qint64 written, qint64 total)
{
    ProgressDisplay display;
    display.text = installingFilesText();
    if (total <= 0)
        return display;
    // Keeps the share within 0..100 and the text from naming more than the total.
    written = std::clamp<qint64>(written, 0, total);
    display.barValue = int(Wide(written) * 100 / total);
    display.text += QStringLiteral(" %1 of %2 MB").arg(megabytes(written), megabytes(total));
    return display;
}

void RecentRate::add(qint64 bytes, qint64 ms)
{
    if (!m_seeded || bytes < m_bytes) {
        // The first report, or a download that began again: measured from here.
        m_bytes = bytes;
        m_ms = ms;
        m_seeded = true;
        // m_rate keeps its old value until the next measured span replaces it outright instead of
        // blending with it.
        m_measured = false;
        return;
    }
    const qint64 span = ms - m_ms;
    if (span < kMinSampleMs)
        return;
    // 3000000 bytes after a 5000 ms gap count as 1000 ms, so the recent speed is 3000000 bytes per
    // second with a weight of about 0.095; an old rate of 2000000 moves to about 2095000.
    const double counted = double(std::min(span, kRateGapMs));
    const double recent = double(bytes - m_bytes) * 1000.0 / counted;
    const double weight = 1.0 - std::exp(-counted / double(kRateWindowMs));
    m_rate = m_measured ? m_rate + weight * (recent - m_rate) : recent;
    m_measured = true;
    m_bytes = bytes;
    m_ms = ms;
}

QString waitingForServerText()
{
    return QStringLiteral("Waiting for the server\u2026");
}

QString cannotReachText()
{
    return QStringLiteral(
        "Cannot reach the Vanor servers. Check your connection, then click to try again.");
}

PlayerStatus playerStatus(const QString& said)
{
    // A name from the CDN may hold line breaks: the texts behind the player's words show them as
    // blanks.
    QString text = said;
    text.replace(u'\n', u' ');
    const auto has = [&text](const char* words) {
        return text.contains(QLatin1String(words), Qt::CaseInsensitive);
    };
    // The file system's reason first: a failed download of a file that could not be written is
    // the disk's failure, not the network's.
    if (has("Read-only file system"))
        return { QStringLiteral("The game folder is read-only. Make it writable, then click to "
                                "try again."),
                 text,
                 {} };
    if (has("No space left on device"))
        return { QStringLiteral("The disk is full. Free some space, then click to try again."),
                 text,
                 {} };
    if (has("Permission denied") || has("Access denied"))
        return { QStringLiteral("No permission to write the game folder. Make it yours, then "
                                "click to try again."),
                 text,
                 {} };
    static const QRegularExpression space(
        QStringLiteral("^Not enough disk space: (.+ needed, .+ free) in (.+)$"));
    // The message stays whole because the captured folder has to be a part of the shown text.
    if (const QRegularExpressionMatch match = space.match(text); match.hasMatch())
        return { text, text + QStringLiteral("\nFree some space there, then click to try again."),
                 match.captured(2) };
    if (text.startsWith(u"Failed to create folder") || text.startsWith(u"Cannot write"))
        return { QStringLiteral("Cannot write the game's files. Check the game folder, then click "
                                "to try again."),
                 text,
                 {} };
    if (text.startsWith(u"Download failed") || has("No data from the server")
        || has("Connection refused") || has("Host not found") || has("Network unreachable"))
        return { cannotReachText(), text, {} };
    // An unrecognised message goes back as it came, line breaks included.
    return { said, {}, {} };
}

QString retryingText(int attempt, int of)
{
    return QStringLiteral("No answer from the server, trying again (%1 of %2)\u2026")
        .arg(attempt)
        .arg(of);
}
