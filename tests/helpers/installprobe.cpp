// Installs one package document into a folder, as the launcher does, in a
// process of its own that a test can kill in the middle.
//   installprobe <package document url> <installation folder>
// Prints "ok" or "failed: <text>".
#include "tests/support/waitingclient.h"

#include <QCoreApplication>
#include <QUrl>
#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QUrl packageUrl(QString::fromLocal8Bit(argv[1]));
    WaitingClient client;
    QString error;
    const VelPackageDoc doc = client.fetchPackage(packageUrl, &error);
    const bool ok = !doc.version.isEmpty()
        && client.installPackage(packageUrl, doc, QString::fromLocal8Bit(argv[2]), &error);
    std::printf(ok ? "ok\n" : "failed: %s\n", qPrintable(error));
    return ok ? 0 : 1;
}
