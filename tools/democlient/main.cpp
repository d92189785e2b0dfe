// vanor-demo-client: a stand-in for the game client, for trying and testing the launcher.
#include "democlientwindow.h"
#include "demooptions.h"
#include "launchreport.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kUsageError = 2;
constexpr int kMarkerError = 3; // an automatic request the launcher could not be sent

void printError(const QString& text)
{
    std::fprintf(stderr, "vanor-demo-client: %s\n", text.toLocal8Bit().constData());
}

// Written whole or not at all, so a reader never sees half a report.
bool writeReport(const LaunchReport& report, const QString& path)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly)
        && file.write(QJsonDocument(report.toJson()).toJson()) >= 0 && file.commit();
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vanor-demo-client"));

    DemoOptions options;
    QString help;
    const QString problem = DemoOptions::parse(QApplication::arguments(), &options, &help);
    if (!problem.isEmpty()) {
        printError(problem);
        return kUsageError;
    }
    if (!help.isEmpty()) {
        std::fputs(help.toLocal8Bit().constData(), stdout);
        return 0;
    }

    const LaunchReport report
        = LaunchReport::collect(QProcessEnvironment::systemEnvironment(),
                                QApplication::arguments().mid(1), QDir::currentPath());
    if (!options.dumpFile.isEmpty() && !writeReport(report, options.dumpFile)) {
        printError(QStringLiteral("cannot write %1").arg(options.dumpFile));
        return kUsageError;
    }

    DemoClientWindow window(report, vanor::app::LauncherEnv::fromEnvironment());
    // Its least size set before it exists, to what the layout would set at show(): set then, it
    // goes on to the platform, and the offscreen one answers with a warning that it cannot.
    window.ensurePolished();
    window.setMinimumSize(window.minimumSizeHint());
    window.show();

    if (options.showLauncherAfterMs >= 0) {
        QTimer::singleShot(options.showLauncherAfterMs, &window, [&window] {
            if (!window.showLauncher())
                printError(QStringLiteral("cannot create the show marker"));
        });
    }
    if (options.end != DemoOptions::End::None) {
        QTimer::singleShot(options.endAfterMs, &window, [&window, options] {
            switch (options.end) {
            case DemoOptions::End::Restart:
                if (!window.restartThroughLauncher(options.exitCode)) {
                    printError(QStringLiteral("cannot create the restart marker"));
                    QApplication::exit(kMarkerError);
                }
                break;
            case DemoOptions::End::Crash:
                std::abort();
            case DemoOptions::End::Quit:
            case DemoOptions::End::None:
                QApplication::exit(options.exitCode);
                break;
            }
        });
    }
    const int code = app.exec();
    // Debian's Qt 6.4 can deadlock while its Wayland connection is torn down at exit (its event
    // thread waits for a read nobody makes), and the launcher waits for the game to end.
    if (QGuiApplication::platformName() == u"wayland") {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
