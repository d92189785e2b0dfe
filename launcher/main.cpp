#include "app/launcherenv.h"
#include "launcher/buildidentity.h"
#include "launcher/commandline.h"
#include "launcher/devshortcut.h"
#include "launcher/extracacertificates.h"
#include "launcher/instancelock.h"
#include "launcher/package.h"
#include "launcher/window.h"
#include "zephyn/buildconfig.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QUrl>
#include <cstdio>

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

    QApplication app(argc, argv);
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    QCoreApplication::setOrganizationName(QStringLiteral("Zephyn"));
    QCoreApplication::setApplicationName(QStringLiteral("Launcher"));
    QCoreApplication::setApplicationVersion(launcherBuildVersion());
    // Ties the window to its desktop entry (its icon and name in docks and task bars).
    QGuiApplication::setDesktopFileName(QStringLiteral(ZEPHYN_APP_ID));

    // Tells the game where the launcher lives; stays open until we exit.
    QFile pathFile(vanor::app::LauncherEnv::launcherPathFile());
    if (pathFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        pathFile.write(QCoreApplication::applicationFilePath().toUtf8());
        pathFile.flush();
    }

    if (runDeveloperShortcut(QProcessEnvironment::systemEnvironment(),
                             QCoreApplication::applicationFilePath()))
        return 0;

    // One launcher per data folder: a second start shows the first one's window and ends.
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(dataDir);
    InstanceLock lock(dataDir);
    const InstanceLock::Outcome locked = lock.acquire();
    if (locked == InstanceLock::Outcome::Shown)
        return 0;
    if (locked == InstanceLock::Outcome::NoAnswer)
        return 1;

    // A CDN behind a private certificate authority; the system's authorities stay trusted.
    const QString extraCa = qEnvironmentVariable("ZEPHYN_EXTRA_CA_CERTS");
    QString caError;
    if (!extraCa.isEmpty() && !trustExtraCaCertificates(extraCa, &caError))
        qWarning("%s", qUtf8Printable(caError));

    auto* client = new PackageClient(&app);
    client->setTrustedKeys(publicationKeysFromBase64(trustedPublicationKeys()));

    const QString envCdn = qEnvironmentVariable("ZEPHYN_CDN_URL");
    const QString cdn = envCdn.isEmpty() ? QStringLiteral(ZEPHYN_DEFAULT_CDN) : envCdn;
    qInfo("launcher CDN: %s", qUtf8Printable(loggableCdn(cdn)));
    client->setCdnBase(cdn);
    client->setDataDir(dataDir);

    LauncherWindow window(client);
    QObject::connect(&lock, &InstanceLock::activationRequested, &window,
                     &LauncherWindow::bringToFront);
    // The game ended normally, or a newer launcher took over.
    QObject::connect(window.session(), &LauncherSession::quitRequested, &app,
                     &QCoreApplication::quit);
    window.show();
    // The flow runs in the first turn of the event loop, once the window is on screen.
    QTimer::singleShot(0, &window, &LauncherWindow::start);
    return app.exec();
}
