// Runs the launcher window once in its own process, for tests that change what the process
// sees of the disk (a full or read-only file system, a file-size limit): starts the flow, clicks
// the action button unless it offers to play, and prints what the window shows as JSON:
// {"status": ..., "news": ..., "skin": "<colour>/<icon>"}.
//   windowprobe --data DIR --cdn URL
#include "launcher/client/package.h"
#include "launcher/ui/window.h"
#include "launcherfixture.h"
#include "launcherwindowaccess.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTextBrowser>
#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Zephyn"));
    QCoreApplication::setApplicationName(QStringLiteral("Launcher"));
    QCommandLineParser parser;
    const QCommandLineOption data(QStringLiteral("data"), QStringLiteral("data folder"),
                                  QStringLiteral("dir"));
    const QCommandLineOption cdn(QStringLiteral("cdn"), QStringLiteral("CDN base"),
                                 QStringLiteral("url"));
    parser.addOptions({ data, cdn });
    parser.process(app);

    PackageClient client;
    client.setCdnBase(parser.value(cdn));
    client.setDataDir(parser.value(data));
    LauncherWindow window(&client);
    startAndAct(window);

    const QJsonObject shown {
        { QStringLiteral("status"), statusOf(window) },
        { QStringLiteral("news"),
          window.findChild<QTextBrowser*>(QStringLiteral("news"))->toPlainText() },
        { QStringLiteral("skin"), skinOf(window) },
    };
    std::fputs(QJsonDocument(shown).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fflush(stdout); // before anything at exit can end the process
    return 0;
}
