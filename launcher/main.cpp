#include "app/launcherenv.h"
#include "launcher/base/fileplacement.h"
#include "launcher/buildidentity.h"
#include "launcher/client/package.h"
#include "launcher/net/extracacertificates.h"
#include "launcher/session/commandline.h"
#include "launcher/session/devshortcut.h"
#include "launcher/session/instancelock.h"
#include "launcher/ui/window.h"
#include "zephyn/buildconfig.h"

#include <QApplication>
#include <QDir>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The CDN base as it may appear in the log: exactly as chosen, unless it carries a password.
QString loggableCdn(const QString& cdn)
{
    const QUrl url(cdn, QUrl::TolerantMode);
    return url.password().isEmpty() ? cdn : url.toString(QUrl::RemovePassword);
}

} // namespace

int main(int argc, char* argv[])
{
    // Before the application exists: these need no display, data folder or CDN.
    if (const auto answer = commandLineAnswer(argc, argv, launcherBuildVersion().toUtf8())) {
        std::fputs(answer->constData(), stdout);
        return 0;
    }

    // Without a display Qt would abort; say so in one line instead.
    QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0)
            platform = "chosen on the command line";
    }
    const QByteArray noDisplay
        = missingDisplay(platform, qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY"));
    if (!noDisplay.isEmpty()) {
        std::fputs(noDisplay.constData(), stderr);
        return 1;
    }

    QApplication app(argc, argv);
    for (const QString& option : unknownOptions(QCoreApplication::arguments()))
        std::fprintf(stderr, "zephyn-launcher: unknown option '%s'\n", qUtf8Printable(option));
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    QCoreApplication::setOrganizationName(QStringLiteral("Zephyn"));
    QCoreApplication::setApplicationName(QStringLiteral("Launcher"));
    QCoreApplication::setApplicationVersion(launcherBuildVersion());
    // Ties the window to its desktop entry (its icon and name in docks and task bars).
    QGuiApplication::setDesktopFileName(QStringLiteral(ZEPHYN_APP_ID));

    // Tells the game where the launcher lives. Replaced whole, so a link or a FIFO standing at
    // the name is replaced, never written through or waited on.
    QString pathFileError;
    if (!writeAtomically(vanor::app::LauncherEnv::launcherPathFile(),
                         QCoreApplication::applicationFilePath().toUtf8(), &pathFileError))
        qWarning("Cannot record the launcher's path: %s", qUtf8Printable(pathFileError));

    if (runDeveloperShortcut(QProcessEnvironment::systemEnvironment(),
                             QCoreApplication::applicationFilePath()))
        return 0;

    // One launcher per data folder: a second start shows the first one's window and ends.
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(dataDir);
    InstanceLock lock(dataDir);
    const InstanceLock::Outcome locked = lock.acquire();
    if (locked == InstanceLock::Outcome::Shown) {
        // A start from a terminal is answered there too, not only on the screen.
        std::fputs("The Zephyn launcher is already running; its window was brought to the front.\n",
                   stderr);
        return 0;
    }
    if (locked == InstanceLock::Outcome::NoAnswer)
        return 1;
    // Without the lock the window only says why: two launchers installing side by side would
    // leave a mix of two versions.
    const bool standStill = locked == InstanceLock::Outcome::Unavailable;

    // A CDN behind a private certificate authority; the system's authorities stay trusted.
    const QString extraCa = qEnvironmentVariable("ZEPHYN_EXTRA_CA_CERTS");
    QString caError;
    if (!extraCa.isEmpty() && !trustExtraCaCertificates(extraCa, &caError))
        qWarning("%s", qUtf8Printable(caError));

    // Goes before the application object: its network thread closes the TLS connections it
    // keeps as it ends, which asks for the application; once that is gone, Qt warns.
    const auto client = std::make_unique<PackageClient>();
    client->setTrustedKeys(publicationKeysFromBase64(trustedPublicationKeys()));

    const QString envCdn = qEnvironmentVariable("ZEPHYN_CDN_URL");
    const QString cdn = envCdn.isEmpty() ? QStringLiteral(ZEPHYN_DEFAULT_CDN) : envCdn;
    qInfo("launcher CDN: %s", qUtf8Printable(loggableCdn(cdn)));
    client->setCdnBase(cdn);
    client->setDataDir(dataDir);
    if (asksForFullCheck(argc, argv))
        client->verifyNextCheck();

    LauncherWindow window(client.get());
    QObject::connect(&lock, &InstanceLock::activationRequested, &window,
                     &LauncherWindow::bringToFront);
    // The game ended normally, or a newer launcher took over.
    QObject::connect(window.session(), &LauncherSession::quitRequested, &app,
                     &QCoreApplication::quit);
    window.show();
    if (standStill)
        window.standStill(lock.failure());
    else // the flow runs in the first turn of the event loop, once the window is on screen
        QTimer::singleShot(0, &window, &LauncherWindow::start);
    return app.exec();
}
