#pragma once

#include <QFile>
#include <QString>
#include <QStringList>
#include <sys/inotify.h>
#include <unistd.h>

// Notes every file opened or read in the given folders (not below them), by any process, from its
// construction on: how a test sees that nothing read a file it planted.
class OpenWatch
{
public:
    explicit OpenWatch(const QStringList& folders)
        : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        for (const QString& folder : folders) {
            if (m_fd < 0
                || inotify_add_watch(m_fd, QFile::encodeName(folder).constData(),
                                     IN_OPEN | IN_ACCESS)
                    < 0)
                m_ok = false;
        }
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool isValid() const { return m_fd >= 0 && m_ok; }

    // Names of the files opened or read since the last call; a listing of a folder itself is not
    // counted.
    QStringList opened()
    {
        QStringList names;
        alignas(inotify_event) char events[4096];
        for (ssize_t length; (length = read(m_fd, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0 && !names.contains(QString::fromLocal8Bit(event->name)))
                    names.append(QString::fromLocal8Bit(event->name));
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    int m_fd;
    bool m_ok = true;
};
