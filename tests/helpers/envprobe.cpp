// A stand-in client for tests: records how it was started, then ends as told.
//   ENVPROBE_OUT       file that receives {"args": [...], "cwd": "...", "env": {...}} as JSON,
//                      written in one step so a reader never sees half of it
//   ENVPROBE_APPEND    file to which each start adds one line (counts starts)
//   ENVPROBE_TOUCH     file to create once recorded (e.g. a launcher marker)
//   ENVPROBE_TOUCH_VAR name of an environment variable whose value is a file to create, so the
//                      probe finds a marker where its launcher says it is (ZEPHYN_RESTART_FILE)
//   ENVPROBE_SLEEP_MS  then stay this long before ending
//   ENVPROBE_PRINT     then write this line to standard output and error
//   ENVPROBE_DONE      then create this file: the probe lived to its end
//   ENVPROBE_EXIT      exit code (default 0); "crash" aborts instead
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QThread>
#include <cstdio>
#include <cstdlib>

namespace {

void touch(const QString& path)
{
    if (path.isEmpty())
        return;
    QFile marker(path);
    marker.open(QIODevice::WriteOnly);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    const QString out = env.value(QStringLiteral("ENVPROBE_OUT"));
    if (!out.isEmpty()) {
        QJsonObject variables;
        for (const QString& key : env.keys())
            variables.insert(key, env.value(key));
        const QJsonObject record {
            { QStringLiteral("args"), QJsonArray::fromStringList(app.arguments().mid(1)) },
            { QStringLiteral("cwd"), QDir::currentPath() },
            { QStringLiteral("env"), variables },
        };
        QSaveFile file(out);
        if (file.open(QIODevice::WriteOnly))
            file.write(QJsonDocument(record).toJson());
        file.commit();
    }
    const QString append = env.value(QStringLiteral("ENVPROBE_APPEND"));
    if (!append.isEmpty()) {
        QFile starts(append);
        if (starts.open(QIODevice::WriteOnly | QIODevice::Append))
            starts.write(QByteArray::number(QCoreApplication::applicationPid()) + '\n');
    }
    touch(env.value(QStringLiteral("ENVPROBE_TOUCH")));
    const QString touchVar = env.value(QStringLiteral("ENVPROBE_TOUCH_VAR"));
    if (!touchVar.isEmpty())
        touch(env.value(touchVar));
    const int sleepMs = env.value(QStringLiteral("ENVPROBE_SLEEP_MS")).toInt();
    if (sleepMs > 0)
        QThread::msleep(sleepMs);
    const QByteArray print = env.value(QStringLiteral("ENVPROBE_PRINT")).toUtf8();
    if (!print.isEmpty()) {
        std::fprintf(stdout, "%s\n", print.constData());
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", print.constData());
        std::fflush(stderr);
    }
    touch(env.value(QStringLiteral("ENVPROBE_DONE")));
    const QString exit = env.value(QStringLiteral("ENVPROBE_EXIT"));
    if (exit == u"crash")
        std::abort();
    return exit.toInt();
}
