// zephyn-publish: turns client builds into the tree a launcher reads from its CDN.
#include "progressline.h"
#include "publisher.h"
#include "publishoptions.h"
#include "signingkey.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

namespace {

// Converts to the local 8-bit encoding for a terminal and ends the line. printJson() writes its
// own bytes instead, since JSON stays UTF-8.
void print(FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
}

// Builds the sentence for a successful run from finished pieces. Each added piece starts with a
// space and numbers its placeholders from %1 again, because the text before it has already been
// filled in.
QString summaryLine(const PublishRequest& request, const PublishSummary& summary)
{
    QStringList what;
    if (request.package)
        what.append(QStringLiteral("%1 %2").arg(request.package->name, request.package->version));
    if (request.launcher)
        what.append(QStringLiteral("launcher %1").arg(request.launcher->version));
    if (!request.hintsFile.isEmpty())
        what.append(QStringLiteral("hints"));
    // With no package, launcher or hints in the request, the run only signed what the folder held,
    // so the file and chunk counts are left out.
    if (what.isEmpty())
        return QStringLiteral("Signed %1 as it was: publication %2, valid until %3.")
            .arg(request.outFolder)
            .arg(summary.publication)
            .arg(summary.expires.toString(Qt::ISODate));
    QString line = QStringLiteral("Published %1 (%2/%3) into %4: %5 files, %6 packed anew (%7), "
                                  "%8 reused, %9 unreferenced packed files removed.")
                       .arg(what.join(QStringLiteral(", ")), request.os, request.architecture,
                            request.outFolder)
                       .arg(summary.files)
                       .arg(summary.packedNew)
                       .arg(humanSize(summary.newBytes))
                       .arg(summary.reused)
                       .arg(summary.pruned);
    line += QStringLiteral(" %1 chunks stored anew (%2), %3 unreferenced chunk files removed.")
                .arg(summary.chunksNew)
                .arg(humanSize(summary.chunkBytes))
                .arg(summary.chunksPruned);
    // Pruning alone is enough for this part: 0 deltas listed but 3 removed still gets reported.
    if (summary.deltas > 0 || summary.deltasPruned > 0)
        line += QStringLiteral(" %1 deltas listed, %2 made anew (%3), %4 unreferenced delta files "
                               "removed.")
                    .arg(summary.deltas)
                    .arg(summary.deltasNew)
                    .arg(humanSize(summary.deltaBytes))
                    .arg(summary.deltasPruned);
    // A publication number of 0 stands for a run without a signature here, and printJson() leaves
    // its key out on the same test.
    if (summary.publication > 0)
        line += QStringLiteral(" Signed as publication %1, valid until %2.")
                    .arg(summary.publication)
                    .arg(summary.expires.toString(Qt::ISODate));
    return line;
}

// --json: the outcome as one object on standard output, for scripts.
void printJson(const QString& error, const QStringList& warnings, const QString& summary,
               const PublishSummary* counts)
{
    // "ok" follows from the error text alone, so a caller reporting a failure must pass a
    // non-empty message.
    QJsonObject outcome { { QStringLiteral("ok"), error.isEmpty() },
                          { QStringLiteral("warnings"), QJsonArray::fromStringList(warnings) } };
    if (!error.isEmpty())
        outcome.insert(QStringLiteral("error"), error);
    if (!summary.isEmpty())
        outcome.insert(QStringLiteral("summary"), summary);
    // Counts exist only after a successful run; the failure paths pass null and the object then
    // has none of these keys.
    if (counts) {
        outcome.insert(QStringLiteral("files"), counts->files);
        outcome.insert(QStringLiteral("packedNew"), counts->packedNew);
        outcome.insert(QStringLiteral("packedBytes"), counts->newBytes);
        outcome.insert(QStringLiteral("reused"), counts->reused);
        outcome.insert(QStringLiteral("chunksNew"), counts->chunksNew);
        outcome.insert(QStringLiteral("deltas"), counts->deltas);
        outcome.insert(QStringLiteral("deltasNew"), counts->deltasNew);
        outcome.insert(QStringLiteral("deltaBytes"), counts->deltaBytes);
        if (counts->publication > 0)
            outcome.insert(QStringLiteral("publication"), counts->publication);
    }
    // Compact output has no line breaks of its own, so the object plus the newline below is
    // exactly one line for a script to read.
    std::fputs(QJsonDocument(outcome).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
}

// zephyn-publish keygen FILE
int keygen(const QStringList& arguments)
{
    // A leading dash is refused as a file name, so a mistyped option does not end up as a key
    // file.
    if (arguments.size() != 1 || arguments[0].startsWith(u'-')) {
        print(stderr,
              QStringLiteral("Usage: zephyn-publish keygen FILE\nWrites a new Ed25519 signing key "
                             "to FILE (mode 0600) and its public key to FILE.pub."));
        // value(0) gives an empty string when there are no arguments, where an index would be out
        // of range. So "keygen --help" returns 0, while "keygen" and "keygen a b" return 2.
        return arguments.value(0) == u"--help" ? 0 : 2;
    }
    QString publicKey;
    QString error;
    if (!SigningKey::generate(arguments[0], &publicKey, &error)) {
        print(stderr, QStringLiteral("zephyn-publish: %1").arg(error));
        return 1;
    }
    // Only the key goes to standard output, so a script can capture it; the explanation goes to
    // standard error.
    print(stdout, publicKey);
    print(stderr,
          QStringLiteral("Wrote the private key to %1 and the public key (above) to %1.pub. Keep "
                         "the private key off the CDN and out of every repository; launchers "
                         "trust the public key through ZEPHYN_TRUSTED_KEYS.")
              .arg(arguments[0]));
    return 0;
}

} // namespace

// Exit status 0 means done or help shown, 1 a run or key generation that failed, and 2 arguments
// that could not be used.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zephyn-publish"));

    const QStringList arguments = QCoreApplication::arguments();
    // Has to come before parsing, since keygen takes a file name and none of the publishing
    // options. mid(2) drops the program name and the word itself.
    if (arguments.value(1) == u"keygen")
        return keygen(arguments.mid(2));

    PublishRequest request;
    QString text;
    // `text` receives the help or the error message, depending on the outcome; `request` is used
    // only after Run.
    switch (parsePublishOptions(arguments, &request, &text)) {
    case OptionsOutcome::Help:
        print(stdout, text);
        return 0;
    case OptionsOutcome::Error:
        // Parsing failed, so request.json cannot be relied on; the raw arguments tell whether a
        // script waits for JSON.
        if (arguments.contains(u"--json"))
            printJson(text, {}, {}, nullptr);
        print(stderr, QStringLiteral("zephyn-publish: %1\nTry --help.").arg(text));
        return 2;
    case OptionsOutcome::Run:
        break;
    }

    Publisher publisher(request);
    PublishSummary summary;
    QString error;
    const bool published = publisher.run(&summary, &error);
    const QStringList warnings = publisher.warnings();
    // Warnings are printed before the result is looked at, so they show for a failed run too. With
    // --json they also appear in the object.
    for (const QString& warning : warnings)
        print(stderr, QStringLiteral("zephyn-publish: warning: %1").arg(warning));
    if (!published) {
        if (request.json)
            printJson(error, warnings, {}, nullptr);
        print(stderr,
              QStringLiteral("zephyn-publish: %1\nNothing was changed in %2.")
                  .arg(error, request.outFolder));
        return 1;
    }
    const QString line = summaryLine(request, summary);
    // Standard output gets either the object or the sentence, never both; the object carries the
    // sentence under "summary".
    if (request.json)
        printJson({}, warnings, line, &summary);
    else
        print(stdout, line);
    return 0;
}
