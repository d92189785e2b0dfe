/*
 * Turns the command line into a DemoOptions value that says how and when a run ends without
 * clicks. The parser has three outcomes: a returned message means an error, an empty return with
 * the help text filled means print it, and an empty return without help means the options are
 * ready. Values are checked into a local copy, which reaches the caller only after they all pass.
 */
#include "demooptions.h"

#include <QCommandLineParser>

namespace {

// toInt() clears ok for text that is no number or does not fit an int, so "abc" and an empty value
// fail there and "-5" fails the range test. The target is written even on failure, so callers must
// then drop it.
bool readCount(const QCommandLineParser& parser, const QCommandLineOption& option, int* value)
{
    bool ok = false;
    *value = parser.value(option).toInt(&ok);
    return ok && *value >= 0;
}

} // namespace

QString DemoOptions::parse(const QStringList& arguments, DemoOptions* options, QString* help)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Stands in for the Vanor client: shows what the launcher handed over and asks it for a "
        "restart or its window through the launcher's marker files."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption autoQuit(QStringLiteral("auto-quit"),
                                      QStringLiteral("Exit on its own (code from --exit-code)."));
    const QCommandLineOption autoRestart(
        QStringLiteral("auto-restart"),
        QStringLiteral("Create the restart marker, then exit (code from --exit-code)."));
    const QCommandLineOption autoCrash(QStringLiteral("auto-crash"),
                                       QStringLiteral("Crash (abort) on its own."));
    const QCommandLineOption exitCode(QStringLiteral("exit-code"),
                                      QStringLiteral("Exit code of an automatic end; alone it "
                                                     "ends the client with this code."),
                                      QStringLiteral("N"));
    const QCommandLineOption stay(QStringLiteral("stay"),
                                  QStringLiteral("Wait this long before the automatic end; "
                                                 "alone it ends the client after the delay."),
                                  QStringLiteral("ms"));
    const QCommandLineOption showAfter(QStringLiteral("show-launcher-after"),
                                       QStringLiteral("Create the show marker after this delay."),
                                       QStringLiteral("ms"));
    const QCommandLineOption dumpEnv(QStringLiteral("dump-env"),
                                     QStringLiteral("Write what the client was started with as "
                                                    "JSON to this file, then carry on."),
                                     QStringLiteral("file"));
    parser.addOptions({ autoQuit, autoRestart, autoCrash, exitCode, stay, showAfter, dumpEnv });
    // Options of the real client are no error: the window lists every argument.
    if (!parser.parse(arguments) && parser.unknownOptionNames().isEmpty())
        return parser.errorText();
    // Help wins over the checks below: --help together with --auto-quit and --auto-crash prints
    // the help, not the conflict.
    if (parser.isSet(helpOption)) {
        *help = parser.helpText();
        return {};
    }
    DemoOptions o;
    if (int(parser.isSet(autoQuit)) + int(parser.isSet(autoRestart)) + int(parser.isSet(autoCrash))
        > 1)
        return QStringLiteral("--auto-quit, --auto-restart and --auto-crash exclude each other.");
    // --exit-code and --stay imply a quit only when neither restart nor crash is chosen: --stay
    // 500 alone quits with code 0 after 500 ms, while --auto-crash --stay 500 keeps the crash and
    // only delays it.
    if (parser.isSet(autoRestart))
        o.end = End::Restart;
    else if (parser.isSet(autoCrash))
        o.end = End::Crash;
    else if (parser.isSet(autoQuit) || parser.isSet(exitCode) || parser.isSet(stay))
        o.end = End::Quit;
    if (parser.isSet(exitCode) && !readCount(parser, exitCode, &o.exitCode))
        return QStringLiteral("--exit-code must be a number of 0 or more.");
    if (parser.isSet(stay) && !readCount(parser, stay, &o.endAfterMs))
        return QStringLiteral("--stay must be a number of milliseconds.");
    // Skipped when the option is absent, so the default of -1 survives and still means never; 0 is
    // a valid delay.
    if (parser.isSet(showAfter) && !readCount(parser, showAfter, &o.showLauncherAfterMs))
        return QStringLiteral("--show-launcher-after must be a number of milliseconds.");
    o.dumpFile = parser.value(dumpEnv);
    *options = o;
    return {};
}
