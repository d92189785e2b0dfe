#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QString>
#include <QStringList>

// How far the publisher is, on standard error: one self-rewriting line on a terminal, or a plain
// line every few seconds for a log when standard error is a pipe or a file. Silent when disabled.
// Thread-safe.
class ProgressLine
{
public:
    explicit ProgressLine(bool enabled);
    ~ProgressLine();

    // A step that counts bytes and files; with several passes over the bytes, each is counted
    // once per pass.
    void begin(const QString& phase, qint64 totalBytes, int totalFiles, int passes = 1);
    // A step without counts: shown at once.
    void phase(const QString& phase);
    void starting(const QString& name); // a file is being worked on
    void add(qint64 bytes, const QString& name); // bytes of a file are done
    void finished(const QString& name); // a whole file is done
    void end();

private:
    enum class Mode
    {
        Off,
        Terminal,
        Lines,
    };

    bool due() const;
    void draw(const QString& name);

    Mode m_mode;
    QMutex m_mutex;
    QElapsedTimer m_sinceDraw;
    QString m_phase;
    bool m_counted = false; // the phase counts bytes and files
    bool m_named = false; // a line of this phase named a file
    QStringList m_working; // files being worked on, in the order they started
    qint64 m_totalBytes = 0;
    qint64 m_doneBytes = 0; // counted once per pass
    int m_passes = 1;
    int m_totalFiles = 0;
    int m_doneFiles = 0;
    bool m_drawn = false;
};

// "1.5 MiB"
QString humanSize(qint64 bytes);
