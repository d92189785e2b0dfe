#include "progressline.h"

#include <QMutexLocker>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr int kRedrawMs = 100; // fast enough to look alive, slow enough not to cost time

} // namespace

QString humanSize(qint64 bytes)
{
    const char* units[] = { "B", "KiB", "MiB", "GiB", "TiB" };
    double value = double(bytes);
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    return unit == 0
        ? QStringLiteral("%1 B").arg(bytes)
        : QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1StringView(units[unit]));
}

ProgressLine::ProgressLine(bool enabled)
    : m_enabled(enabled && ::isatty(STDERR_FILENO))
{ }

ProgressLine::~ProgressLine()
{
    end();
}

void ProgressLine::begin(const QString& phase, qint64 totalBytes, int totalFiles)
{
    QMutexLocker lock(&m_mutex);
    m_phase = phase;
    m_totalBytes = totalBytes;
    m_totalFiles = totalFiles;
    m_doneBytes = 0;
    m_doneFiles = 0;
    m_sinceDraw.invalidate();
}

void ProgressLine::starting(const QString& name)
{
    QMutexLocker lock(&m_mutex);
    if (!m_sinceDraw.isValid() || m_sinceDraw.elapsed() >= kRedrawMs)
        draw(name);
}

void ProgressLine::add(qint64 bytes, const QString& name)
{
    QMutexLocker lock(&m_mutex);
    m_doneBytes += bytes;
    if (!m_sinceDraw.isValid() || m_sinceDraw.elapsed() >= kRedrawMs)
        draw(name);
}

void ProgressLine::finished(const QString& name)
{
    QMutexLocker lock(&m_mutex);
    ++m_doneFiles;
    if (m_sinceDraw.isValid() && m_sinceDraw.elapsed() < kRedrawMs && m_doneFiles < m_totalFiles)
        return;
    draw(name);
}

void ProgressLine::draw(const QString& name)
{
    if (!m_enabled)
        return;
    m_sinceDraw.start();
    const int percent = m_totalBytes > 0 ? int(m_doneBytes * 100 / m_totalBytes) : 100;
    QString line = QStringLiteral("%1 %2/%3 files, %4 of %5 (%6%) %7")
                       .arg(m_phase)
                       .arg(m_doneFiles)
                       .arg(m_totalFiles)
                       .arg(humanSize(m_doneBytes), humanSize(m_totalBytes))
                       .arg(percent)
                       .arg(name);
    if (line.size() > 100)
        line = line.left(97) + u"...";
    // Carriage return and "erase line": the next draw replaces this one.
    std::fprintf(stderr, "\r\033[K%s", line.toLocal8Bit().constData());
    std::fflush(stderr);
    m_drawn = true;
}

void ProgressLine::end()
{
    QMutexLocker lock(&m_mutex);
    if (m_drawn) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
    m_drawn = false;
}
