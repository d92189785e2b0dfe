// zephyn-publish: turns client builds into the tree a launcher reads from its CDN.
#include "progressline.h"
#include "publisher.h"
#include "publishoptions.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

void print(FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
}

QString summaryLine(const PublishRequest& request, const PublishSummary& summary)
{
    QStringList what;
    if (request.package)
        what.append(QStringLiteral("%1 %2").arg(request.package->name, request.package->version));
    if (request.launcher)
        what.append(QStringLiteral("launcher %1").arg(request.launcher->version));
    if (!request.hintsFile.isEmpty())
        what.append(QStringLiteral("hints"));
    return QStringLiteral("Published %1 (%2/%3) into %4: %5 files, %6 packed anew (%7), %8 "
                          "reused, %9 unreferenced packed files removed.")
        .arg(what.join(QStringLiteral(", ")), request.os, request.architecture, request.outFolder)
        .arg(summary.files)
        .arg(summary.packedNew)
        .arg(humanSize(summary.newBytes))
        .arg(summary.reused)
        .arg(summary.pruned);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zephyn-publish"));

    PublishRequest request;
    QString text;
    switch (parsePublishOptions(QCoreApplication::arguments(), &request, &text)) {
    case OptionsOutcome::Help:
        print(stdout, text);
        return 0;
    case OptionsOutcome::Error:
        print(stderr, QStringLiteral("zephyn-publish: %1\nTry --help.").arg(text));
        return 2;
    case OptionsOutcome::Run:
        break;
    }

    Publisher publisher(request);
    PublishSummary summary;
    QString error;
    if (!publisher.run(&summary, &error)) {
        print(stderr,
              QStringLiteral("zephyn-publish: %1\nNothing was changed in %2.")
                  .arg(error, request.outFolder));
        return 1;
    }
    for (const QString& warning : std::as_const(summary.warnings))
        print(stderr, QStringLiteral("zephyn-publish: warning: %1").arg(warning));
    print(stdout, summaryLine(request, summary));
    return 0;
}
