/*
 * Answers questions about the raw argument array with plain string comparison, so it needs no
 * application object. One function gives the text for arguments that only print something, the
 * other looks for a single flag; they share no state and can be called in either order.
 */
#include "launcher/commandline.h"

#include "zephyn/buildconfig.h"

#include <cstring>

std::optional<QByteArray> commandLineAnswer(int argc, const char* const* argv,
                                            const QByteArray& version)
{
    // Index 0 is the program's name. The first match wins: "--help --version" prints the help.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0)
            return QByteArray("zephyn-launcher ").append(version).append('\n');
        if (std::strcmp(argv[i], "--help") == 0)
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
                "  --help     print this help and exit\n"
                "\n"
                "The CDN is ZEPHYN_CDN_URL when it is set, else " ZEPHYN_DEFAULT_CDN ".\n");
    }
    return std::nullopt;
}

bool asksForFullCheck(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        // The whole argument must match, so "--verify=1" does not count.
        if (std::strcmp(argv[i], "--verify") == 0)
            return true;
    }
    return false;
}
