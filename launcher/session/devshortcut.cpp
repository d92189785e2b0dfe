/*
 * Runs a client straight from a local JSON descriptor and blocks until it ends. The checks go from
 * cheap to costly, and each that fails returns false before a process exists, so the caller can go
 * on with its normal start. The client gets the launcher's own environment plus a few variables,
 * and no marker paths.
 */
#include "launcher/session/devshortcut.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace {

constexpr int kStartTimeoutMs = 5000;

QString member(const QJsonObject& obj, const char* key)
{
    // A missing key and a value of another type both read as an empty string.
    const QJsonValue value = obj.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

} // namespace

bool runDeveloperShortcut(const QProcessEnvironment& environment, const QString& launcherBin)
{
    if (environment.value(QStringLiteral("ZEPHYN_AUTOPLAY")) != u"1")
        return false;
    const QString descriptorPath = environment.value(QStringLiteral("ZEPHYN_DEV_JSON"));
    QFile descriptor(descriptorPath);
    if (descriptorPath.isEmpty() || !descriptor.open(QIODevice::ReadOnly))
        return false;
    // Broken JSON needs no check of its own: it yields an empty object, so "exe" comes out empty
    // and the function returns false below.
    const QJsonObject desktop = QJsonDocument::fromJson(descriptor.readAll())
                                    .object()
                                    .value(QLatin1String("desktop"))
                                    .toObject();
    const QString exe = member(desktop, "exe");
    if (exe.isEmpty() || !QFile::exists(exe))
        return false;

    QProcessEnvironment clientEnvironment = environment;
    clientEnvironment.insert(QStringLiteral("ZEPHYN_LAUNCHER"), QStringLiteral("1"));
    clientEnvironment.insert(QStringLiteral("ZEPHYN_CLIENT_REVISION"), member(desktop, "revision"));
    clientEnvironment.insert(QStringLiteral("ZEPHYN_LAUNCHER_BIN"), launcherBin);

    QProcess client;
    client.setProgram(exe);
    client.setWorkingDirectory(member(desktop, "cwd"));
    client.setProcessEnvironment(clientEnvironment);
    const QString arguments = environment.value(QStringLiteral("ZEPHYN_CLIENT_ARGS"));
    // splitCommand honours double quotes: --name "a b" becomes two arguments, not three.
    if (!arguments.isEmpty())
        client.setArguments(QProcess::splitCommand(arguments));
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    client.start();
    if (!client.waitForStarted(kStartTimeoutMs))
        return false;
    // No time limit: the process object is local, and leaving earlier would kill the client with
    // it.
    client.waitForFinished(-1);
    return client.exitStatus() == QProcess::NormalExit;
}
