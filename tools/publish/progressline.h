#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QString>

// One self-rewriting status line on standard error, for people watching a terminal. Silent
// when standard error is not a terminal or when disabled. Thread-safe.
class ProgressLine
{
public:
    explicit ProgressLine(bool enabled);
    ~ProgressLine();

    void begin(const QString& phase, qint64 totalBytes, int totalFiles);
    void starting(const QString& name); // a file is being worked on
    void add(qint64 bytes, const QString& name); // bytes of a file are done
    void finished(const QString& name); // a whole file is done
    void end();

private:
    void draw(const QString& name);

    bool m_enabled;
    QMutex m_mutex;
    QElapsedTimer m_sinceDraw;
    QString m_phase;
    qint64 m_totalBytes = 0;
    qint64 m_doneBytes = 0;
    int m_totalFiles = 0;
    int m_doneFiles = 0;
    bool m_drawn = false;
};

// "1.5 MiB"
QString humanSize(qint64 bytes);
