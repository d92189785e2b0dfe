#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <functional>

// Records whether the application was asked to quit: QCoreApplication::quit() sends it
// QEvent::Quit, and does so only while the application's event loop runs.
class QuitWatch : public QObject
{
public:
    QuitWatch() { QCoreApplication::instance()->installEventFilter(this); }
    bool asked() const { return m_asked; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit)
            m_asked = true;
        return false;
    }

private:
    bool m_asked = false;
};

constexpr int kEventLoopTimedOut = 99;

// Runs the application's own event loop, as main() does, with `firstTurn` queued for its first
// turn, until something quits or exits it; after `timeoutMs` it is ended with
// kEventLoopTimedOut. Returns the loop's exit code.
inline int runEventLoop(const std::function<void()>& firstTurn, int timeoutMs)
{
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(kEventLoopTimedOut); });
    guard.start(timeoutMs);
    QTimer::singleShot(0, &guard, firstTurn);
    return QCoreApplication::exec();
}
