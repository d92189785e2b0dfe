#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Records every message logged while it lives, then restores the previous handler.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList warnings() const;
    QStringList infos() const;
    QStringList all() const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text);
    QtMessageHandler m_previous;
};
