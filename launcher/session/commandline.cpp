/*
 * Answers questions about the command line and the display from the values passed in, by plain
 * string comparison. Nothing here prints, exits or keeps state: the functions return text, a flag
 * or a list, and acting on it is left to the caller, so they can run before any application object
 * exists.
 */
#include "launcher/session/commandline.h"

#include "zephyn/buildconfig.h"

#include <cstring>

std::optional<QByteArray> commandLineAnswer(int argc, const char* const* argv,
                                            const QByteArray& version)
{
    // Index 0 is the program's name. The first match decides: "--help --version" prints the help,
    // and other arguments before it are skipped.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0)
            return QByteArray("zephyn-launcher ").append(version).append('\n');
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return QByteArray(
                "Usage: zephyn-launcher [--patch] [--verify]\n"
                "Installs, updates, repairs and starts Vanor.\n"
                "\n"
                "  --patch    update Vanor when a new version is published, then start it\n"
                "             without a click\n"
                "  --verify   read every installed file to check it, instead of trusting\n"
                "             the record of files that have not changed since they were\n"
                "             checked\n"
                "  --version  print the launcher's version and exit\n"
                "  -h, --help print this help and exit\n"
                "\n"
                "The CDN is ZEPHYN_CDN_URL when it is set, else " ZEPHYN_DEFAULT_CDN ".\n");
    }
    return std::nullopt;
}

bool asksForFullCheck(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verify") == 0)
            return true;
    }
    return false;
}

QStringList unknownOptions(const QStringList& arguments)
{
    // An option handled anywhere in the launcher has to be listed here too, or it is reported as
    // unknown.
    static const QStringList known
        = { QStringLiteral("--patch"), QStringLiteral("--version"), QStringLiteral("--help"),
            QStringLiteral("-h"), QStringLiteral("--verify") };
    QStringList unknown;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        // The match is exact: "--verify=1" is reported, while "verify", having no dash, is not.
        if (arguments.at(i).startsWith(u'-') && !known.contains(arguments.at(i)))
            unknown.append(arguments.at(i));
    }
    return unknown;
}

QByteArray missingDisplay(const QByteArray& platform, const QByteArray& display,
                          const QByteArray& waylandDisplay)
{
    // One value that is set is enough for an empty answer; whether that display can be reached is
    // not tried.
    if (!platform.isEmpty() || !display.isEmpty() || !waylandDisplay.isEmpty())
        return {};
    return "zephyn-launcher: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are "
           "not set)\n";
}
