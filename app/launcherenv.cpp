#include "launcherenv.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace vanor::app {

namespace {

bool touch(const QString& path)
{
    if (path.isEmpty())
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

} // namespace

LauncherEnv LauncherEnv::fromEnvironment(const QProcessEnvironment& env)
{
    LauncherEnv result;
    result.launchedByLauncher = env.value(QStringLiteral("ZEPHYN_LAUNCHER")) == u"1";
    result.revision = env.value(QStringLiteral("ZEPHYN_CLIENT_REVISION"));
    result.restartFile = env.value(QStringLiteral("ZEPHYN_RESTART_FILE"));
    result.showFile = env.value(QStringLiteral("ZEPHYN_SHOW_FILE"));
    result.ssoSwitchFile = env.value(QStringLiteral("ZEPHYN_SSO_SWITCH_FILE"));
    result.launcherBin = env.value(QStringLiteral("ZEPHYN_LAUNCHER_BIN"));
    result.assetBase = env.value(QStringLiteral("ZEPHYN_ASSET_BASE"));
    return result;
}

QString LauncherEnv::launcherPathFile()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Zephyn");
    QDir().mkpath(folder);
    return folder + QStringLiteral("/launcher.path");
}

bool LauncherEnv::showLauncher() const
{
    return touch(showFile);
}

bool LauncherEnv::requestRestart() const
{
    return touch(restartFile);
}

bool LauncherEnv::startLauncher(const QStringList& arguments)
{
    QFile pathFile(launcherPathFile());
    if (!pathFile.open(QIODevice::ReadOnly))
        return false;
    const QString program = QString::fromUtf8(pathFile.readAll());
    if (program.isEmpty() || !QFile::exists(program))
        return false;
    return QProcess::startDetached(program, arguments);
}

} // namespace vanor::app
