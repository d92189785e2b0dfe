#pragma once

#include <QMetaObject>
#include <QObject>
#include <mutex>
#include <utility>

// How a worker thread hands a result to an object on another thread that may go away first:
// post() queues the call only while the gate is open, and the owner closes the gate before it
// goes. A call queued before that is dropped with the object's other pending events.
class WorkerGate
{
public:
    template<typename Call> bool post(QObject* receiver, Call&& call)
    {
        const std::lock_guard lock(m_mutex);
        if (!m_open)
            return false;
        QMetaObject::invokeMethod(receiver, std::forward<Call>(call), Qt::QueuedConnection);
        return true;
    }

    void close()
    {
        const std::lock_guard lock(m_mutex);
        m_open = false;
    }

private:
    std::mutex m_mutex;
    bool m_open = true;
};
