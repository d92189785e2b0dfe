// A stand-in client for tests: records how it was started, then ends as told.
//   ENVPROBE_OUT   file that receives {"args": [...], "cwd": "...", "env": {...}} as JSON
//   ENVPROBE_EXIT  exit code (default 0); "crash" aborts instead
//   ENVPROBE_TOUCH file to create before ending (e.g. a launcher marker)
//   ENVPROBE_SLEEP_MS  wait this long before ending
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QThread>

#include <cstdlib>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    const QString out = env.value(QStringLiteral("ENVPROBE_OUT"));
    if (!out.isEmpty()) {
        QJsonObject variables;
        for (const QString& key : env.keys())
            variables.insert(key, env.value(key));
        const QJsonObject record{
            {QStringLiteral("args"), QJsonArray::fromStringList(app.arguments().mid(1))},
            {QStringLiteral("cwd"), QDir::currentPath()},
            {QStringLiteral("env"), variables},
        };
        QFile file(out);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QJsonDocument(record).toJson());
    }
    const int sleepMs = env.value(QStringLiteral("ENVPROBE_SLEEP_MS")).toInt();
    if (sleepMs > 0)
        QThread::msleep(sleepMs);
    const QString touch = env.value(QStringLiteral("ENVPROBE_TOUCH"));
    if (!touch.isEmpty()) {
        QFile marker(touch);
        marker.open(QIODevice::WriteOnly);
    }
    const QString exit = env.value(QStringLiteral("ENVPROBE_EXIT"));
    if (exit == u"crash")
        std::abort();
    return exit.toInt();
}
