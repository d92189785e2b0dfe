/*
 * Turns the publisher's command line into a checked PublishRequest, or into a help or error text.
 * Options declares what can be given; parsePublishOptions hands that to a QCommandLineParser and
 * then reads the values in groups: tree and platform, numbers, package, launcher, signing. The
 * helpers before it check or convert one kind of value and signal failure by false, zero or an
 * empty text, which parsePublishOptions turns into a message. The first failed check ends the run,
 * so one error is reported at a time. The request is built in a local and copied out after the
 * last check.
 */
#include "publishoptions.h"

#include "launcher/base/containedpath.h"

#include <QCommandLineParser>
#include <QDir>
#include <QHash>
#include <QThread>
#include <QUrl>

namespace {

// One member declares one option: its name, help text, value name and, for some, a default. A
// member without a value name is a flag. A default is what parser.value() returns when the option
// is absent, while isSet() stays false, so the code below can still tell the two cases apart.
struct Options
{
    QCommandLineOption out { QStringLiteral("out"),
                             QStringLiteral("The published tree: the folder the CDN serves. It is "
                                            "replaced as a whole once the new tree is complete."),
                             QStringLiteral("folder") };
    QCommandLineOption baseUrl { QStringLiteral("base-url"),
                                 QStringLiteral("Public URL the tree is served at; documents name "
                                                "their locations below it."),
                                 QStringLiteral("url") };
    QCommandLineOption platform { QStringLiteral("platform"),
                                  QStringLiteral("Platform of the builds (default linux/x86_64); "
                                                 "several architectures joined by \";\"."),
                                  QStringLiteral("os/architecture"),
                                  QStringLiteral("linux/x86_64") };
    QCommandLineOption build { QStringLiteral("build"),
                               QStringLiteral("Client build folder to publish as the package."),
                               QStringLiteral("folder") };
    QCommandLineOption packageName { QStringLiteral("package-name"),
                                     QStringLiteral("Display name of the package, e.g. Vanor."),
                                     QStringLiteral("name") };
    // The package's version, not the program's own: the parser must not also get Qt's
    // addVersionOption(), which claims the same name.
    QCommandLineOption version { QStringLiteral("version"),
                                 QStringLiteral("Version of the published package."),
                                 QStringLiteral("version") };
    QCommandLineOption executable { QStringLiteral("executable"),
                                    QStringLiteral("Client program, relative to the build folder."),
                                    QStringLiteral("path") };
    QCommandLineOption generation { QStringLiteral("generation"),
                                    QStringLiteral("Generation label of the package document."),
                                    QStringLiteral("label") };
    QCommandLineOption variant { QStringLiteral("variant"),
                                 QStringLiteral("Variant label of the package."),
                                 QStringLiteral("label") };
    QCommandLineOption directoryName { QStringLiteral("directory-name"),
                                       QStringLiteral("Folder the launcher installs the package "
                                                      "into (default: the package name)."),
                                       QStringLiteral("name") };
    QCommandLineOption logoLink { QStringLiteral("logo-link"),
                                  QStringLiteral("Link target of the maker logo in the launcher."),
                                  QStringLiteral("url") };
    QCommandLineOption installAutomatically {
        QStringLiteral("install-automatically"),
        QStringLiteral("Launchers install and update the package without a click.")
    };
    QCommandLineOption noInstallAutomatically {
        QStringLiteral("no-install-automatically"),
        QStringLiteral("Launchers wait for a click (the default for a new package).")
    };
    QCommandLineOption assets { QStringLiteral("assets"),
                                QStringLiteral("Asset folder of the build. Without it the build "
                                               "keeps the asset set published before."),
                                QStringLiteral("folder") };
    QCommandLineOption dropAssets { QStringLiteral("drop-assets"),
                                    QStringLiteral("Publish the build without assets.") };
    QCommandLineOption launcherBuild { QStringLiteral("launcher-build"),
                                       QStringLiteral("Launcher build folder, offered to launchers "
                                                      "of the platform as their self-update."),
                                       QStringLiteral("folder") };
    QCommandLineOption launcherVersion { QStringLiteral("launcher-version"),
                                         QStringLiteral("Version of the launcher build."),
                                         QStringLiteral("version") };
    QCommandLineOption launcherExecutable {
        QStringLiteral("launcher-executable"),
        QStringLiteral("Launcher program, relative to its build folder (default "
                       "zephyn-launcher)."),
        QStringLiteral("path"), QStringLiteral("zephyn-launcher")
    };
    QCommandLineOption hints { QStringLiteral("hints"),
                               QStringLiteral("Hint document to publish at <base-url>/hints.json."),
                               QStringLiteral("file") };
    // The numeric defaults are texts that pass through the same parse and range check as given
    // values, so they, and not the initial values in PublishRequest, decide what a run uses. To
    // change one, change the default here, the help sentence that repeats it and, to keep them
    // alike, PublishRequest.
    QCommandLineOption level { QStringLiteral("level"),
                               QStringLiteral("LZMA compression level, 0 (fastest) to 9 "
                                              "(smallest); default 6."),
                               QStringLiteral("N"), QStringLiteral("6") };
    QCommandLineOption chunkLevel { QStringLiteral("chunk-level"),
                                    QStringLiteral("zstd level of the chunk store's chunks, 1 "
                                                   "(fastest) to 19 (smallest); default 19."),
                                    QStringLiteral("N"), QStringLiteral("19") };
    QCommandLineOption deltaVersions { QStringLiteral("delta-versions"),
                                       QStringLiteral("Earlier versions each changed file gets a "
                                                      "binary delta from, 0 (none) to 20; "
                                                      "default 3."),
                                       QStringLiteral("K"), QStringLiteral("3") };
    QCommandLineOption deltaLevel { QStringLiteral("delta-level"),
                                    QStringLiteral("zstd level of the deltas, 1 (fastest) to 19 "
                                                   "(smallest); default 19."),
                                    QStringLiteral("N"), QStringLiteral("19") };
    // Has no default text because the number depends on the machine: parsePublishOptions asks
    // isSet() and otherwise takes the thread count Qt reports.
    QCommandLineOption jobs { QStringLiteral("jobs"),
                              QStringLiteral("Files packed at the same time (default: one per "
                                             "processor)."),
                              QStringLiteral("N") };
    QCommandLineOption keepUnreferenced {
        QStringLiteral("keep-unreferenced"),
        QStringLiteral("Keep every packed file. By default a packed file that neither this nor "
                       "the previous publication names is deleted.")
    };
    QCommandLineOption noHintImages {
        QStringLiteral("no-hint-images"),
        QStringLiteral("Do not add the images of the launcher's built-in hints. By default every "
                       "one the tree lacks is published below images/hints/; those the tree "
                       "has stay as they are.")
    };
    QCommandLineOption quiet { QStringLiteral("quiet"),
                               QStringLiteral("No progress on standard error.") };
    QCommandLineOption strict { QStringLiteral("strict"),
                                QStringLiteral("Every warning is an error: nothing is published "
                                               "while one stands.") };
    QCommandLineOption json { QStringLiteral("json"),
                              QStringLiteral("The outcome on standard output as one JSON "
                                             "object, warnings and error included.") };
    QCommandLineOption signingKey {
        QStringLiteral("signing-key"),
        QStringLiteral("Signs the publication with the Ed25519 private key in this file (see "
                       "keygen). Repeat it to sign with several keys while launchers move from "
                       "one key to the next. Without other options: re-signs the tree as it is."),
        QStringLiteral("file")
    };
    // The default equals kDefaultValidSeconds: 30 * 86400 = 2592000 seconds. This text is the one
    // that takes effect, so keep the two in step.
    QCommandLineOption validFor { QStringLiteral("valid-for"),
                                  QStringLiteral("How long launchers trust the signed publication: "
                                                 "a number followed by s, m, h or d (default "
                                                 "30d). Publish or re-sign before it runs out."),
                                  QStringLiteral("duration"), QStringLiteral("30d") };
    // The member cannot be called unsigned, which is a C++ keyword; on the command line the option
    // is --unsigned.
    QCommandLineOption unsignedTree {
        QStringLiteral("unsigned"),
        QStringLiteral("Publishes into a signed tree without signing: its record is removed, and "
                       "launchers built with trusted keys refuse the tree.")
    };
    QCommandLineOption publicationNumber {
        QStringLiteral("publication-number"),
        QStringLiteral("Number of this publication (default: the tree's previous one + 1). Only "
                       "for a tree rebuilt from scratch: launchers refuse numbers lower than one "
                       "they have seen."),
        QStringLiteral("N")
    };
};

const QString kDescription = QStringLiteral(
    "Publishes a Vanor client build, its assets, a launcher build and the hint document as the "
    "tree of documents and LZMA-alone packed files that launchers read from a CDN.\n\n"
    "Example:\n"
    "  zephyn-publish --out /srv/cdn --base-url https://cdn.vanor.example \\\n"
    "      --package-name Vanor --version 1.2.3 --executable bin/vanor \\\n"
    "      --build ./build --assets ./assets --signing-key ~/keys/vanor.key\n\n"
    "zephyn-publish keygen FILE writes a new signing key to FILE (mode 0600) and its public "
    "key, the text a launcher build trusts through ZEPHYN_TRUSTED_KEYS, to FILE.pub.");

// "30d", "12h", "90m", "45s": seconds, or 0 when the text is none of these.
qint64 durationSeconds(const QString& text)
{
    // The last character picks the factor, and its case matters: "30D" has no unit here and gives
    // 0.
    static const QHash<QChar, qint64> units {
        { u's', 1 }, { u'm', 60 }, { u'h', 3600 }, { u'd', 86400 }
    };
    // The size test has to come first, as back() must not be called on an empty text. It also
    // refuses a unit without a number, such as "d".
    if (text.size() < 2 || !units.contains(text.back()))
        return 0;
    bool ok = false;
    // Without its last character "90m" is "90", and 90 * 60 gives 5400 seconds. Fractions do not
    // parse as a whole number, so "1.5h" gives 0.
    const qint64 count = text.chopped(1).toLongLong(&ok);
    // Ten years at most: a record valid for longer is as good as one that never expires.
    const qint64 seconds = ok && count > 0 ? count * units.value(text.back()) : 0;
    // The limit is 3650 * 86400 = 315360000 seconds: "3650d" is accepted, "3651d" gives 0. The
    // caller reports that as an error instead of shortening the duration.
    return seconds <= 3650 * qint64(86400) ? seconds : 0;
}

// A version is compared as a whole string, read back trimmed from its text file, handed on to
// the game and the window's labels, and fit to name a folder or a file: one path segment of
// characters no shell, URL or file system treats specially.
constexpr int kVersionMaxLength = 64;

bool safeVersion(const QString& text)
{
    // The two dot names need their own test because the loop below accepts dots: both would pass
    // it, yet they name the current and the parent folder.
    if (text.isEmpty() || text.size() > kVersionMaxLength || text == u"." || text == u"..")
        return false;
    for (const QChar c : text) {
        // The ranges are spelled out because QChar::isLetterOrNumber() would also accept letters
        // and digits outside ASCII. "1.2.3+b4" passes; "1.2 3" fails at the space.
        const bool safe = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')
            || (c >= u'0' && c <= u'9') || c == u'.' || c == u'_' || c == u'+' || c == u'-';
        if (!safe)
            return false;
    }
    return true;
}

// Words the message for both version options, so it must state the same rule that safeVersion
// checks.
QString versionRule(const QString& option, const QString& given)
{
    // The user's text goes in last, so a "%1" or "%2" typed in it stays as it is. Inserted
    // earlier, it would be taken for a placeholder by the next arg().
    return QStringLiteral("%1 must be 1 to %2 of the characters A-Z a-z 0-9 . _ + - (one path "
                          "segment, not \".\" or \"..\"), not \"%3\".")
        .arg(option)
        .arg(kVersionMaxLength)
        .arg(given);
}

// Sets *base on success and *error on failure, never both. QUrl only serves to check the text: the
// result is what the user typed, less its trailing slashes.
bool parseBaseUrl(const QString& text, QString* base, QString* error)
{
    QString trimmed = text;
    // All trailing slashes go, not just one, since PublishRequest promises a base without any: a
    // base ending in "/tree//" then ends in "/tree". A scheme with nothing behind it loses its
    // slashes too and fails the host test below.
    while (trimmed.endsWith(u'/'))
        trimmed.chop(1);
    const QUrl url(trimmed, QUrl::StrictMode);
    // QUrl returns the scheme in lower case, so "HTTPS" passes as well. The host needs its own
    // test because a URL can be valid without one.
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https")
        || url.host().isEmpty()) {
        *error = QStringLiteral("--base-url must be an http or https URL, not \"%1\".").arg(text);
        return false;
    }
    // Locations are named below the base, so a path appended after a query or a fragment would
    // become part of that instead of the URL's path.
    if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty()) {
        *error = QStringLiteral("--base-url must not carry a user, a password, a query or a "
                                "fragment: every launcher can read the documents.");
        return false;
    }
    // Earlier launchers cut locations at their first "/launcher/": the base must not hold one.
    const QString path = url.path(QUrl::FullyDecoded) + u'/';
    // The slash added to the path lets a launcher folder at the very end match: "/files/launcher"
    // becomes "/files/launcher/". Only the whole folder name counts, so "/launcher-files/" is
    // accepted. The path is decoded first, so a percent-encoded spelling of the name is found too.
    if (path.contains(u"/launcher/")) {
        *error = QStringLiteral("--base-url must not contain a folder named launcher; give the "
                                "URL of the tree's root.");
        return false;
    }
    *base = trimmed;
    return true;
}

// "bin/vanor" for "./bin//vanor"; empty for a path that is absolute or leads outside.
QString relativeProgram(const QString& path)
{
    // cleanPath() works on the text alone and does not look at the disk: "bin/../vanor" becomes
    // "vanor", whether or not such a file exists. "bin/.." becomes ".", which is the folder itself
    // and no program, so it is refused below.
    const QString cleaned = QDir::cleanPath(path);
    if (path.isEmpty() || cleaned == u"." || containedPath(QStringLiteral("."), cleaned).isEmpty())
        return {};
    return cleaned;
}

// Looser than safeVersion: spaces and other characters are allowed, so "My Game" passes.
// "games/vanor" does not, as it would name a folder within another one.
bool plainFolderName(const QString& name)
{
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/');
}

} // namespace

// On Run *request is replaced and *text is left alone; on Help and Error it is the other way
// round. Both pointers must be valid. When several options are wrong, the order of the checks
// below decides which message the user sees.
OptionsOutcome parsePublishOptions(const QStringList& arguments, PublishRequest* request,
                                   QString* text)
{
    const Options o;
    QCommandLineParser parser;
    parser.setApplicationDescription(kDescription);
    const QCommandLineOption help = parser.addHelpOption();
    // A new member of Options must be added here as well. Left out, it is unknown to the parser: a
    // command line using it fails, and isSet() or value() on it finds nothing and makes Qt print a
    // warning.
    parser.addOptions({ o.out,
                        o.baseUrl,
                        o.platform,
                        o.build,
                        o.packageName,
                        o.version,
                        o.executable,
                        o.generation,
                        o.variant,
                        o.directoryName,
                        o.logoLink,
                        o.installAutomatically,
                        o.noInstallAutomatically,
                        o.assets,
                        o.dropAssets,
                        o.launcherBuild,
                        o.launcherVersion,
                        o.launcherExecutable,
                        o.hints,
                        o.level,
                        o.chunkLevel,
                        o.deltaVersions,
                        o.deltaLevel,
                        o.jobs,
                        o.keepUnreferenced,
                        o.noHintImages,
                        o.quiet,
                        o.strict,
                        o.json,
                        o.signingKey,
                        o.validFor,
                        o.unsignedTree,
                        o.publicationNumber });
    // Sets the message and yields the outcome in one expression, so a check can end the function
    // with a single return. The capture copies the pointer, not the string behind it.
    const auto error = [text](const QString& message) {
        *text = message;
        return OptionsOutcome::Error;
    };
    // parse() only records the result, where process() would print a message and exit the program
    // itself. Parse errors come first, so --help next to an unknown option gives the error, not
    // the help.
    if (!parser.parse(arguments))
        return error(parser.errorText());
    // Must stay ahead of the checks for required options, or --help on its own would fail for want
    // of --out.
    if (parser.isSet(help)) {
        *text = parser.helpText();
        return OptionsOutcome::Help;
    }
    // No subcommand is read here. The "keygen FILE" form from the help text would end in this
    // error, so it has to be handled before this function is called.
    if (!parser.positionalArguments().isEmpty())
        return error(QStringLiteral("Unexpected argument \"%1\".")
                         .arg(parser.positionalArguments().constFirst()));

    PublishRequest r;
    r.outFolder = parser.value(o.out);
    // value() is empty both for an option left out and for one given empty, so one test covers the
    // two. An empty --base-url passes the isSet() test below and is refused by parseBaseUrl
    // instead.
    if (r.outFolder.isEmpty())
        return error(QStringLiteral("--out is required."));
    if (!parser.isSet(o.baseUrl))
        return error(QStringLiteral("--base-url is required."));
    QString message;
    if (!parseBaseUrl(parser.value(o.baseUrl), &r.baseUrl, &message))
        return error(message);

    const QString platform = parser.value(o.platform);
    // For "linux/x86_64" the slash is at 5, giving "linux" and "x86_64". Several architectures, as
    // in "linux/x86_64;aarch64", are kept joined in one text.
    const qsizetype slash = platform.indexOf(u'/');
    r.os = platform.left(slash);
    r.architecture = platform.mid(slash + 1);
    // Without a slash the index is -1, and left() and mid() both return the whole text; this test
    // catches that. It also refuses an empty half, as in "/x86_64" or "linux/", and a second
    // slash.
    if (slash <= 0 || r.architecture.isEmpty() || r.architecture.contains(u'/'))
        return error(
            QStringLiteral("--platform must look like linux/x86_64, not \"%1\".").arg(platform));

    // Shared by the number checks below. Each toInt() overwrites it, so it has to be tested before
    // the next conversion.
    bool ok = false;
    r.level = parser.value(o.level).toInt(&ok);
    if (!ok || r.level < 0 || r.level > 9)
        return error(QStringLiteral("--level must be a number from 0 to 9."));
    r.chunkLevel = parser.value(o.chunkLevel).toInt(&ok);
    if (!ok || r.chunkLevel < 1 || r.chunkLevel > 19)
        return error(QStringLiteral("--chunk-level must be a number from 1 to 19."));
    r.deltaVersions = parser.value(o.deltaVersions).toInt(&ok);
    if (!ok || r.deltaVersions < 0 || r.deltaVersions > 20)
        return error(QStringLiteral("--delta-versions must be a number from 0 to 20."));
    r.deltaLevel = parser.value(o.deltaLevel).toInt(&ok);
    if (!ok || r.deltaLevel < 1 || r.deltaLevel > 19)
        return error(QStringLiteral("--delta-level must be a number from 1 to 19."));
    // Without --jobs nothing sets ok here: it is still true from --delta-level, which would have
    // returned otherwise. Keep that in mind when moving these checks.
    r.jobs = parser.isSet(o.jobs) ? parser.value(o.jobs).toInt(&ok) : QThread::idealThreadCount();
    if (!ok || r.jobs < 1)
        return error(QStringLiteral("--jobs must be a positive number."));
    r.keepUnreferenced = parser.isSet(o.keepUnreferenced);
    // The request says what to do while the option switches it off, so the value is inverted, here
    // and for --quiet.
    r.hintImages = !parser.isSet(o.noHintImages);
    r.progress = !parser.isSet(o.quiet);
    r.strict = parser.isSet(o.strict);
    r.json = parser.isSet(o.json);
    r.hintsFile = parser.value(o.hints);

    // One of these five without --build is an error further down, so that a forgotten --build is
    // noticed rather than leaving the package out of the publication.
    const bool packageOnly = parser.isSet(o.assets) || parser.isSet(o.dropAssets)
        || parser.isSet(o.packageName) || parser.isSet(o.version) || parser.isSet(o.executable);
    if (parser.isSet(o.build)) {
        PackagePublication p;
        p.buildFolder = parser.value(o.build);
        p.name = parser.value(o.packageName);
        p.version = parser.value(o.version);
        // Empty for a missing option as well as for a path that leads outside. The check for
        // missing options below therefore has to run before the one on p.executable, or the user
        // would get the wrong message.
        p.executable = relativeProgram(parser.value(o.executable));
        p.generation = parser.value(o.generation);
        // An option given empty is as missing as one left out.
        QStringList missing;
        // Collects the missing options to name them together: with only --package-name given, the
        // message lists "--version, --executable".
        for (const QCommandLineOption* option : { &o.packageName, &o.version, &o.executable }) {
            if (parser.value(*option).isEmpty())
                missing.append(u"--" + option->names().constFirst());
        }
        if (!missing.isEmpty())
            return error(QStringLiteral("--build needs %1 (given empty or not at all).")
                             .arg(missing.join(QStringLiteral(", "))));
        if (p.executable.isEmpty())
            return error(QStringLiteral("--executable must be a path inside the build folder."));
        if (!safeVersion(p.version))
            return error(versionRule(QStringLiteral("--version"), p.version));
        // The optional fields are assigned only when their option is given, even if its value is
        // empty. Assigning value() regardless would turn "keep what the tree says" into an empty
        // text.
        if (parser.isSet(o.variant))
            p.variant = parser.value(o.variant);
        // A given folder name is checked itself, and an empty one is refused. Otherwise the
        // package name has to pass the same test, as it is the default folder: a package called
        // "A/B" needs --directory-name.
        if (parser.isSet(o.directoryName)) {
            p.directoryname = parser.value(o.directoryName);
            if (!plainFolderName(*p.directoryname))
                return error(QStringLiteral("--directory-name must be a single folder name."));
        } else if (!plainFolderName(p.name)) {
            return error(QStringLiteral("The package name is no folder name; give "
                                        "--directory-name."));
        }
        if (parser.isSet(o.logoLink))
            p.logolinktarget = parser.value(o.logoLink);
        // Refused before either flag is applied; otherwise the later assignment, false, would win
        // without a word. With neither flag the field stays unset, which is a third state and not
        // the same as false.
        if (parser.isSet(o.installAutomatically) && parser.isSet(o.noInstallAutomatically))
            return error(QStringLiteral("--install-automatically and --no-install-automatically "
                                        "exclude each other."));
        if (parser.isSet(o.installAutomatically))
            p.installautomatically = true;
        if (parser.isSet(o.noInstallAutomatically))
            p.installautomatically = false;
        p.assetsFolder = parser.value(o.assets);
        p.dropAssets = parser.isSet(o.dropAssets);
        // Three cases remain after this check: a folder to publish, assets dropped, or neither,
        // where the build keeps its asset set.
        if (p.dropAssets && parser.isSet(o.assets))
            return error(QStringLiteral("--assets and --drop-assets exclude each other."));
        // Assigned once the package checks have passed. From here on r.package holds a value,
        // which the test for an empty run at the end relies on.
        r.package = p;
    } else if (packageOnly) {
        return error(QStringLiteral("Package options need --build."));
    }

    if (parser.isSet(o.launcherBuild)) {
        LauncherPublication l;
        l.buildFolder = parser.value(o.launcherBuild);
        l.version = parser.value(o.launcherVersion);
        l.executable = relativeProgram(parser.value(o.launcherExecutable));
        // The option has a default, so an empty result means that it was given empty or leads
        // outside the folder, not that it was left out.
        if (l.executable.isEmpty())
            return error(QStringLiteral("--launcher-executable must be a path inside the "
                                        "launcher build folder."));
        if (l.version.isEmpty())
            return error(QStringLiteral("--launcher-build needs --launcher-version."));
        // The emptiness test above is there for its clearer message; safeVersion would refuse an
        // empty version too.
        if (!safeVersion(l.version))
            return error(versionRule(QStringLiteral("--launcher-version"), l.version));
        r.launcher = l;
    } else if (parser.isSet(o.launcherVersion)) {
        return error(QStringLiteral("--launcher-version needs --launcher-build."));
    }

    // values() returns the files of all repetitions, where value() would give only the last one.
    r.signingKeys = parser.values(o.signingKey);
    r.dropSignature = parser.isSet(o.unsignedTree);
    if (r.dropSignature && !r.signingKeys.isEmpty())
        return error(QStringLiteral("--signing-key and --unsigned exclude each other."));
    // Asks isSet() rather than looking at the value: --valid-for has a default, so its value is
    // there even in an unsigned run.
    if ((parser.isSet(o.validFor) || parser.isSet(o.publicationNumber)) && r.signingKeys.isEmpty())
        return error(QStringLiteral("--valid-for and --publication-number need --signing-key."));
    // Runs for unsigned publications too, where the default gives 2592000 and passes. Zero can
    // only mean a refused text, as durationSeconds accepts no count below 1.
    r.validSeconds = durationSeconds(parser.value(o.validFor));
    if (r.validSeconds == 0)
        return error(QStringLiteral("--valid-for must be a number followed by s, m, h or d, up "
                                    "to ten years, like 30d."));
    if (parser.isSet(o.publicationNumber)) {
        // Zero is refused because in the request it stands for "previous number + 1", the value
        // kept when the option is absent.
        r.publicationNumber = parser.value(o.publicationNumber).toLongLong(&ok);
        if (!ok || r.publicationNumber < 1)
            return error(QStringLiteral("--publication-number must be a positive number."));
    }

    // A signing key alone is enough, since that re-signs the tree as it is. Options that only
    // adjust a publication, such as --level or --strict, do not count as something to publish.
    if (!r.package && !r.launcher && r.hintsFile.isEmpty() && r.signingKeys.isEmpty())
        return error(QStringLiteral("Nothing to publish: give --build, --launcher-build, "
                                    "--hints or --signing-key."));
    *request = r;
    // The only return that hands out a request; the others leave the caller's object as it was.
    return OptionsOutcome::Run;
}
