#pragma once

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVector>
#include <optional>

// What the client was started with: the launcher's variables, arguments and folder.
struct LaunchReport
{
    struct Variable
    {
        QString name;
        std::optional<QString> value; // unset: nullopt; secrets carry only "set"
    };

    QVector<Variable> variables;
    QStringList arguments;
    QString workingDirectory;

    static LaunchReport collect(const QProcessEnvironment& env, const QStringList& arguments,
                                const QString& workingDirectory);

    // For people: "(not set)", "(empty)" or the value.
    static QString shown(const Variable& variable);
    // {"environment": {NAME: value or null}, "arguments": [...], "workingDirectory": "..."}
    QJsonObject toJson() const;
};
