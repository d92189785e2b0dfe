#pragma once

#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

// Weston with its headless backend, started as a child process: a real Wayland compositor
// without a screen. It logs every request its clients make, from which a test reads the
// windows a program opened and whether it drew them.
class WestonCompositor
{
public:
    // One toplevel window as its client made it.
    struct Window
    {
        QString client; // the compositor's name for the connection
        QString appId;
        QString title;
        bool drawn = false; // a buffer was attached after the first configure was acknowledged
    };

    WestonCompositor() = default;
    ~WestonCompositor();
    WestonCompositor(const WestonCompositor&) = delete;
    WestonCompositor& operator=(const WestonCompositor&) = delete;

    // The weston program, or an empty text when it is not installed.
    static QString executable();
    // Whether Qt can open windows on Wayland here (Qt's Wayland platform plugin is installed).
    static bool qtPlatformAvailable();

    // Listens on a socket in `runDir`, which becomes the clients' XDG_RUNTIME_DIR and keeps the
    // log. False, with the reason in `error`, when it does not listen within 10 seconds.
    bool start(const QString& runDir, QString* error);
    void stop();

    // Points `environment` at this compositor, for Qt programs.
    void addClientEnvironment(QProcessEnvironment* environment) const;
    // Every toplevel window opened so far, in order.
    QList<Window> windows() const;

private:
    QString m_runDir;
    QProcess m_process;
};
