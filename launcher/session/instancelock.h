#pragma once

#include <QObject>
#include <QProcessEnvironment>
#include <QString>

class QLocalServer;

// One launcher per data folder. The first start holds an exclusive lock on "launcher.lock" in the
// folder for its whole life; the kernel lets go of it when the process ends, however it ends, so
// a killed launcher's lock is simply taken over. A later start finds the lock taken, asks the
// running launcher (through a local socket named after the folder) to show its window, and ends.
class InstanceLock : public QObject
{
    Q_OBJECT

public:
    enum class Outcome
    {
        Held, // this process holds the lock
        Shown, // another launcher holds it and was asked to show its window
        NoAnswer, // another launcher holds it and could not be asked
        // No lock could be taken (a folder at its name, another user's file, a read-only
        // folder): this launcher must not install or start anything, see failure()
        Unavailable,
    };

    explicit InstanceLock(const QString& dataDir, QObject* parent = nullptr);
    ~InstanceLock() override;

    // Takes the lock. A launcher started by another one that is handing over to it (see
    // handOverTo) first waits, at most `handOverWaitMs`, for that one to end.
    Outcome acquire(int handOverWaitMs = 60000);
    void release();

    QString lockPath() const;
    // After Unavailable: why, and which file, as the player reads it.
    QString failure() const { return m_failure; }

    // Marks `environment`, that of the launcher this process starts and then ends for, so that the
    // new launcher waits for this one's lock instead of taking it as a second start.
    static void handOverTo(QProcessEnvironment& environment);

Q_SIGNALS:
    // A later start on the same data folder asks for this launcher's window.
    void activationRequested();

private:
    Outcome unavailable(const QString& reason);
    bool askHolderToShow() const;
    void listen();

    QString m_dataDir;
    QString m_socketName;
    int m_fd = -1;
    QString m_failure;
    QLocalServer* m_server = nullptr;
};
