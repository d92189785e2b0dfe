#pragma once

#include <QString>
#include <QStringList>

// How the demo client runs without clicks.
struct DemoOptions
{
    enum class End
    {
        None, // wait for the user
        Quit, // exit with exitCode
        Restart, // create the restart marker, then exit with exitCode
        Crash, // abort()
    };

    End end = End::None;
    int exitCode = 0;
    int endAfterMs = 0; // delay before the automatic end
    int showLauncherAfterMs = -1; // < 0: never
    QString dumpFile;

    // Empty on success; otherwise the message to print. `help` receives the help text.
    static QString parse(const QStringList& arguments, DemoOptions* options, QString* help);
};
