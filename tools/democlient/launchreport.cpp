/*
 * Takes a snapshot of how the client was started and renders it as JSON or as text for people.
 * Collecting fills the report, and the two renderers only read it. The secret variable is reduced
 * to a word before it is stored, so its value from the environment reaches neither output.
 */
#include "launchreport.h"

#include "app/launcherenv.h"

#include <QJsonArray>

namespace {

// Handed over by the launcher in this order; the bootstrap code is a credential.
const char* const kPlainVariables[] = {
    "ZEPHYN_LAUNCHER",        "ZEPHYN_CLIENT_REVISION", "ZEPHYN_RESTART_FILE", "ZEPHYN_SHOW_FILE",
    "ZEPHYN_SSO_SWITCH_FILE", "ZEPHYN_LAUNCHER_BIN",    "ZEPHYN_ASSET_BASE",   "XLC_LOGIN_SCHEME",
    "XLC_LOGIN_HOST",         "XLC_LOGIN_PORT",
};
const QString kSecretVariable = QStringLiteral("ZEPHYN_PLAY_BOOTSTRAP_CODE");

} // namespace

LaunchReport LaunchReport::collect(const QProcessEnvironment& env, const QStringList& arguments,
                                   const QString& workingDirectory)
{
    LaunchReport report;
    // contains() keeps an unset variable (nullopt) apart from one set to an empty string; value()
    // alone returns an empty string for both.
    for (const char* name : kPlainVariables) {
        const QString key = QString::fromLatin1(name);
        report.variables.append(
            { key, env.contains(key) ? std::optional<QString>(env.value(key)) : std::nullopt });
    }
    // Here unset and empty both read as "not set".
    report.variables.append({ kSecretVariable,
                              !env.value(kSecretVariable).isEmpty() ? QStringLiteral("set")
                                                                    : QStringLiteral("not set") });
    report.arguments = arguments;
    report.workingDirectory = workingDirectory;
    return report;
}

QString LaunchReport::shown(const Variable& variable)
{
    if (!variable.value)
        return QStringLiteral("(not set)");
    if (variable.value->isEmpty())
        return QStringLiteral("(empty)");
    return *variable.value;
}

QJsonObject LaunchReport::toJson() const
{
    // An unset variable becomes JSON null. QJsonObject sorts its keys, so the table's order is not
    // kept.
    QJsonObject environment;
    for (const Variable& variable : variables)
        environment.insert(variable.name,
                           variable.value ? QJsonValue(*variable.value) : QJsonValue());
    return {
        { QStringLiteral("environment"), environment },
        { QStringLiteral("arguments"), QJsonArray::fromStringList(arguments) },
        { QStringLiteral("workingDirectory"), workingDirectory },
    };
}
