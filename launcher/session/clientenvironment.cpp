/*
 * Turns a data folder into the paths of its marker files, and builds the environment a client
 * process is started with. The same marker paths serve both sides: they are cleared before a start
 * and then handed to the client through variables, so that client and launcher look at the same
 * files. Apart from the deletion, nothing here touches the disk.
 */
#include "launcher/session/clientenvironment.h"

#include <QDir>
#include <QFile>
#include <QUrl>

ClientMarkers ClientMarkers::in(const QString& dataDir)
{
    const QDir dir(dataDir);
    return { dir.filePath(QStringLiteral(".restart")),
             dir.filePath(QStringLiteral(".show-launcher")),
             dir.filePath(QStringLiteral(".sso-switch")) };
}

void ClientMarkers::removeAll() const
{
    // Keeps a marker left by an earlier client from being read as a request of the next one. A
    // file that is not there is no error.
    QFile::remove(restart);
    QFile::remove(show);
    QFile::remove(ssoSwitch);
}

QProcessEnvironment clientEnvironment(const QProcessEnvironment& launcherEnvironment,
                                      const QString& revision, const ClientMarkers& markers,
                                      const QString& launcherBin, const QString& assetBase)
{
    QProcessEnvironment env = launcherEnvironment;
    env.insert(QStringLiteral("ZEPHYN_LAUNCHER"), QStringLiteral("1"));
    env.insert(QStringLiteral("ZEPHYN_CLIENT_REVISION"), revision);
    env.insert(QStringLiteral("ZEPHYN_RESTART_FILE"), markers.restart);
    env.insert(QStringLiteral("ZEPHYN_SHOW_FILE"), markers.show);
    env.insert(QStringLiteral("ZEPHYN_SSO_SWITCH_FILE"), markers.ssoSwitch);
    env.insert(QStringLiteral("ZEPHYN_LAUNCHER_BIN"), launcherBin);
    env.insert(QStringLiteral("ZEPHYN_ASSET_BASE"), assetBase);

    const QString bootstrap
        = launcherEnvironment.value(QStringLiteral("ZEPHYN_PLAY_BOOTSTRAP_CODE"));
    if (!bootstrap.isEmpty())
        env.insert(QStringLiteral("ZEPHYN_PLAY_BOOTSTRAP_CODE"), bootstrap);

    const QUrl portal(launcherEnvironment.value(QStringLiteral("ZEPHYN_PORTAL_URL")),
                      QUrl::TolerantMode);
    // An unset variable gives an empty URL, which is not valid: no XLC_LOGIN_ variable is added
    // then.
    if (portal.isValid()) {
        env.insert(QStringLiteral("XLC_LOGIN_SCHEME"), portal.scheme());
        env.insert(QStringLiteral("XLC_LOGIN_HOST"), portal.host(QUrl::FullyDecoded));
        // port() is -1 when the URL names none: ":8443" in it gives "8443", no port gives an empty
        // string.
        env.insert(QStringLiteral("XLC_LOGIN_PORT"),
                   portal.port() > 0 ? QString::number(portal.port()) : QString());
    }
    return env;
}
