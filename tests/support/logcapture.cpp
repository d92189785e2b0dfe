/*
 * Collects Qt's log messages in one list that a capture empties when it starts and the queries
 * filter by type.
 */
#include "logcapture.h"

#include <utility>

namespace {

// File-wide because a Qt message handler is a plain function without an object. A second capture
// would clear the first one's messages, so captures must not overlap.
QList<std::pair<QtMsgType, QString>> g_messages;

} // namespace

LogCapture::LogCapture()
{
    g_messages.clear();
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    g_messages.append({ type, text });
}

namespace {

QStringList messagesOf(QtMsgType wanted)
{
    QStringList result;
    for (const auto& [type, text] : g_messages) {
        if (type == wanted)
            result.append(text);
    }
    return result;
}

} // namespace

QStringList LogCapture::warnings() const
{
    return messagesOf(QtWarningMsg);
}

QStringList LogCapture::infos() const
{
    return messagesOf(QtInfoMsg);
}

QStringList LogCapture::all() const
{
    QStringList result;
    for (const auto& message : g_messages)
        result.append(message.second);
    return result;
}
