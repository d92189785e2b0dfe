#include "progressline.h"

#include <QMutexLocker>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr int kRedrawMs = 100; // fast enough to look alive, slow enough not to cost time
constexpr int kLineMs = 3000; // a log gets a line this often while anything moves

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
    : m_mode(!enabled                      ? Mode::Off
                 : ::isatty(STDERR_FILENO) ? Mode::Terminal
                                           : Mode::Lines)
{ }

ProgressLine::~ProgressLine()
{
    end();
}

void ProgressLine::begin(const QString& phase, qint64 totalBytes, int totalFiles, int passes)
{
    QMutexLocker lock(&m_mutex);
    m_phase = phase;
    m_counted = true;
    m_named = false;
    m_working.clear();
    m_totalBytes = totalBytes;
    m_passes = passes;
    m_totalFiles = totalFiles;
    m_doneBytes = 0;
    m_doneFiles = 0;
    draw(QString());
}

void ProgressLine::phase(const QString& phase)
{
    QMutexLocker lock(&m_mutex);
    m_phase = phase;
    m_counted = false;
    m_working.clear();
    draw(QString());
}

bool ProgressLine::due() const
{
    return !m_sinceDraw.isValid()
        || m_sinceDraw.elapsed() >= (m_mode == Mode::Lines ? kLineMs : kRedrawMs);
}

void ProgressLine::starting(const QString& name)
{
    QMutexLocker lock(&m_mutex);
    m_working.append(name);
    // The first file of a step is named at once, so a log shows what the step began with.
    if (!m_named || due())
        draw(name);
}

void ProgressLine::add(qint64 bytes, const QString& name)
{
    QMutexLocker lock(&m_mutex);
    m_doneBytes += bytes;
    if (due())
        draw(name);
}

void ProgressLine::finished(const QString& name)
{
    QMutexLocker lock(&m_mutex);
    ++m_doneFiles;
    m_working.removeOne(name);
    if (!due() && m_doneFiles < m_totalFiles)
        return;
    // The file just done is not news: name one still being worked on, if any.
    draw(m_working.isEmpty() ? QString() : m_working.constLast());
}

void ProgressLine::draw(const QString& name)
{
    if (m_mode == Mode::Off)
        return;
    m_sinceDraw.start();
    m_named = m_named || !name.isEmpty();
    QString line = m_phase;
    if (m_counted) {
        // A piece compared and then written again counts twice: never past the total.
        const qint64 done = std::min(m_doneBytes, m_totalBytes * m_passes);
        const int percent = m_totalBytes > 0 ? int(done * 100 / (m_totalBytes * m_passes)) : 100;
        line += QStringLiteral(" %1/%2 files, %3 of %4 (%5%)")
                    .arg(m_doneFiles)
                    .arg(m_totalFiles)
                    .arg(humanSize(done / m_passes), humanSize(m_totalBytes))
                    .arg(percent);
    }
    if (!name.isEmpty())
        line += u' ' + name;
    if (m_mode == Mode::Lines) {
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        std::fflush(stderr);
        return;
    }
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
