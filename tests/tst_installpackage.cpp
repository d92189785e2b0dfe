/*
 * Runs whole installations of packages and assets against a local HTTP server and checks what was
 * requested, what lies on disk and what was reported. In the table-driven tests a row makes a
 * MarkerCase, prepare() puts its starting state on disk, runInstall() drives the client and
 * check() compares the outcome. Rows are functions, called once the folders and the server of
 * their run exist, because expected texts contain those paths and addresses. The chunk tests build
 * releases cut into chunks, spoil some replies and count requests by path to tell which source the
 * client used. The server's handler has to be set before the client starts.
 */
#include "httptestserver.h"
#include "installfixture.h"
#include "launcher/client/package.h"
#include "launcher/documents/chunker.h"
#include "logcapture.h"
#include "packageclientaccess.h"
#include "standardpackers.h"
#include "waitingclient.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <optional>
#include <sys/stat.h>

using namespace Qt::StringLiterals;
using Access = PackageClientTestAccess;

namespace {

// The three x bits. The expectations join them to the mode a file had, since installing adds them
// and keeps the rest.
const QFileDevice::Permissions kExecute
    = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
// rw-------, which differs from the rw-r--r-- that new files get here. A file that was written
// anew or reset to the usual mode therefore shows.
const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// What a package or asset installation starts from and must leave. Paths are relative to the
// installation folder unless they are absolute.
struct MarkerCase
{
    VelPackageDoc doc; // for assets only its files count
    // Used by the asset tests alone; it is the exact text expected in the asset stamp.
    QString assetsVersion;
    // Replies by request path. A path left out is answered with Not Found, which is how a row lets
    // a download fail.
    QHash<QByteArray, HttpTestReply> replies;
    // Files written before the run, in folders that foldersBefore may already have made.
    QHash<QString, QByteArray> before;
    QStringList foldersBefore;
    QHash<QString, QString> links; // symbolic links made before, and their targets
    QHash<QString, QFileDevice::Permissions> permissionsBefore;
    bool ok = true;
    // Compared as a whole, so it has to be the exact message; empty for a success.
    QString error;
    // An empty list turns the comparison of requests and reports off; it does not mean that none
    // are expected.
    QStringList log; // InstallLog entries
    QHash<QString, QByteArray> after;
    QStringList absentAfter;
    // Compared as full rwx modes, so bits that should not be there fail as well.
    QHash<QString, QFileDevice::Permissions> permissionsAfter;
    // Once the folders standing in the way are gone, another run completes the installation
    // with this many requests.
    int repairRequests = -1;
};

using MarkerCaseMaker = std::function<MarkerCase(const InstallPlace&)>;

// The two published files the marker cases are built from. Their contents are fixed, so expected
// sizes and hashes are the same in each run.
struct Sample
{
    PublishedFile game = publish(u"bin/game"_s, u"files/game"_s, sampleContent(11, 4000));
    PublishedFile data = publish(u"data/a.pak"_s, u"files/a.pak"_s, sampleContent(12, 9000));
};

// Built on first use and kept until the program ends, so rows may hold references to it. Rows that
// need another size, name or mark change a copy of the entry.
const Sample& sample()
{
    static const Sample s;
    return s;
}

void serve(MarkerCase& c, const PublishedFile& file)
{
    serve(c.replies, file);
}

// The keys stand in alphabetical order without spaces, and the sizes are strings, because the text
// is compared byte for byte. The executable key appears only when the mark is set. Nothing is
// escaped, so names and addresses in the tests must not contain quotes or backslashes.
QByteArray fileJson(const VelFile& f)
{
    const QString executable = f.executable ? u"\"executable\":true,"_s : QString();
    // %7 comes first because "executable" sorts before "localfile". One arg() call with all the
    // texts replaces the places in a single pass, so a percent sign in a name is not taken for a
    // place.
    return u"{%7\"localfile\":\"%1\",\"packedhash\":\"%2\",\"packedsize\":\"%3\","
           u"\"unpackedhash\":\"%4\",\"unpackedsize\":\"%5\",\"url\":\"%6\"}"_s
               .arg(f.localfile, f.packedhash, QString::number(f.packedsize), f.unpackedhash,
                    QString::number(f.unpackedsize), f.url, executable)
               .toUtf8();
}

// The local copy as it must be on disk, written out by hand.
QByteArray localCopyText(const VelPackageDoc& doc)
{
    QByteArrayList files;
    for (const VelFile& file : doc.files)
        files.append(fileJson(file));
    // Joining no files gives an empty text, so a package without files reads "files":[].
    QByteArray text = "{\"executable\":\"" + doc.executable.toUtf8() + "\",\"files\":["
        + files.join(',') + "],";
    // An empty generation leaves its key out altogether. The key sorts between files and version.
    if (!doc.generation.isEmpty())
        text += "\"generation\":\"" + doc.generation.toUtf8() + "\",";
    // No line break at the end: a copy on disk that had one would not match.
    return text + "\"version\":\"" + doc.version.toUtf8() + "\"}";
}

// Compares field by field. A field added to VelFile has to be added here too, or its loss on the
// way through the local copy goes unnoticed.
bool sameFile(const VelFile& a, const VelFile& b)
{
    return a.url == b.url && a.localfile == b.localfile && a.packedhash == b.packedhash
        && a.packedsize == b.packedsize && a.unpackedhash == b.unpackedhash
        && a.unpackedsize == b.unpackedsize && a.executable == b.executable;
}

VelPackageDoc package(const QString& version, const QString& executable,
                      const QVector<VelFile>& files, const QString& generation = {})
{
    VelPackageDoc doc;
    doc.version = version;
    doc.executable = executable;
    doc.generation = generation;
    doc.files = files;
    return doc;
}

// The successful installation of `doc` onto an empty folder: every file fetched, then markers.
MarkerCase freshInstall(const VelPackageDoc& doc)
{
    MarkerCase c;
    c.doc = doc;
    // The total expected in the progress reports. Negative sizes count as 0 and the sum is at
    // least 1: packed sizes of 500 and 0 give 500, a single -3 gives 1.
    qint64 total = 0;
    for (const VelFile& file : doc.files)
        total += qMax<qint64>(file.packedsize, 0);
    total = qMax<qint64>(total, 1);
    const int count = int(doc.files.size());
    qint64 done = 0;
    for (int i = 0; i < count; ++i) {
        const VelFile& file = doc.files.at(i);
        const Sample& s = sample();
        // Told apart by url, since rows alter other fields of the entry. Any url but the one of
        // bin/game stands for the data file.
        const PublishedFile& published = file.url == s.game.entry.url ? s.game : s.data;
        const QByteArray path = servedPath(published);
        c.replies.insert(path, HttpTestReply::ok(published.packed));
        // A size that is 0 or negative says nothing about the file, so the bytes really served
        // count instead. With a size of -3 and 500 packed bytes, done becomes 500 while the total
        // stays 1.
        done += file.packedsize > 0 ? file.packedsize : published.packed.size();
        // Each file gives a download and then a report. Their numbers start at 1, the index at 0.
        c.log += InstallLog::download(path, i + 1);
        c.log += InstallLog::progressEntry(done, total, i + 1, count);
        c.after.insert(file.localfile, published.content);
    }
    // A row can expect another text by inserting the same key again, since the hash keeps one
    // value for each.
    c.after.insert(kLocalCopy, localCopyText(doc));
    c.after.insert(kVersionMarker, doc.version.toUtf8());
    // The partial marker exists during the run; a success has to take it away.
    c.absentAfter = { kPartialMarker };
    return c;
}

// Puts the case's starting state on disk.
bool prepare(const MarkerCase& c, const InstallPlace& place)
{
    // Folders, files, links and permissions go in this order: a file may lie in a folder made
    // here, and a mode can only be set on a file that exists. False at the first step that fails.
    for (const QString& folder : c.foldersBefore) {
        if (!QDir().mkpath(pathIn(place.dest, folder)))
            return false;
    }
    for (auto it = c.before.cbegin(); it != c.before.cend(); ++it) {
        if (!writeFile(pathIn(place.dest, it.key()), it.value()))
            return false;
    }
    for (auto it = c.links.cbegin(); it != c.links.cend(); ++it) {
        const QString link = pathIn(place.dest, it.key());
        // QFile::link makes no folders, so the link's own comes first. The key is the link and the
        // value its target.
        if (!QDir().mkpath(QFileInfo(link).absolutePath()) || !QFile::link(it.value(), link))
            return false;
    }
    for (auto it = c.permissionsBefore.cbegin(); it != c.permissionsBefore.cend(); ++it) {
        if (!QFile::setPermissions(pathIn(place.dest, it.key()), it.value()))
            return false;
    }
    return true;
}

} // namespace

// Lets QTest::addColumn and QFETCH carry this type. The macro has to stand at global scope, so it
// follows the unnamed namespace that holds the alias.
Q_DECLARE_METATYPE(MarkerCaseMaker)

class tst_InstallPackage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void installPackage_data();
    void installPackage();
    void installTwice();
    void installAssets_data();
    void installAssets();
    void filesPackedByStandardTools();
    void installFromChunks_data();
    void installFromChunks();
    void cutChunkInstallResumes_data();
    void cutChunkInstallResumes();
    void deadServerCostsOneSource_data();
    void deadServerCostsOneSource();

private:
    // Shared by the package and the asset test, which differ in the call they make but not in what
    // has to hold afterwards.
    void check(const MarkerCase& c, const InstallPlace& place, const InstallOutcome& outcome,
               const InstallLog& log, const PackageClient& client);
};

// Qt Test calls this before the first test. The expected modes rw-r--r-- and rwxr-xr-x depend on
// this mask, which would otherwise come from whatever started the program.
void tst_InstallPackage::initTestCase()
{
    ::umask(022); // new files: rw-r--r--
}

// A failed QCOMPARE or QVERIFY leaves only this function. The test is marked as failed, but its
// caller goes on, so code after the call must not count on everything here having held.
void tst_InstallPackage::check(const MarkerCase& c, const InstallPlace& place,
                               const InstallOutcome& outcome, const InstallLog& log,
                               const PackageClient& client)
{
    QCOMPARE(outcome.ok, c.ok);
    QCOMPARE(outcome.error, c.error);
    // Reports and requests are compared as two lists, each in its own order. Joining the reports
    // into one text makes a failure show all of them.
    if (!c.log.isEmpty()) {
        QCOMPARE(log.reports(InstallLog::endsInTransfer(c.log)).join(u" | "),
                 InstallLog::reportsOf(c.log).join(u" | "));
        QCOMPARE(log.requests(), InstallLog::requestsOf(c.log));
    }
    // Exactly one call: with none a caller would wait for ever, with two it would see the end
    // twice.
    QCOMPARE(outcome.callbacks, 1);
    // Looks past the public interface: a client whose installation has ended must no longer be set
    // to report progress.
    QVERIFY(!Access::emitsProgress(client));
    for (auto it = c.after.cbegin(); it != c.after.cend(); ++it) {
        const QString path = pathIn(place.dest, it.key());
        // Checked before the contents, so that a folder in the file's place fails with the path in
        // the message.
        QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
        QCOMPARE(readFile(path), it.value());
    }
    for (const QString& path : c.absentAfter)
        QVERIFY2(!QFileInfo::exists(pathIn(place.dest, path)), qPrintable(path));
    for (auto it = c.permissionsAfter.cbegin(); it != c.permissionsAfter.cend(); ++it) {
        // The mask keeps the nine rwx bits. QFile::permissions also returns the bits for the
        // current user, which the expected modes do not contain.
        const QFileDevice::Permissions mask = kOwnerOnly | kExecute | QFileDevice::ReadGroup
            | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther;
        QCOMPARE(QFile::permissions(pathIn(place.dest, it.key())) & mask, it.value());
    }
}

// The rows are stored as functions and run after this one has returned. They may refer to the
// sample, which outlives it, while other locals such as plain and dropped are captured by copy.
void tst_InstallPackage::installPackage_data()
{
    QTest::addColumn<MarkerCaseMaker>("make");

    const Sample& s = sample();
    const auto row = addCaseRow<MarkerCaseMaker>;

    row("empty file list", [](const InstallPlace&) {
        // Without files the expected log is empty, so this row compares the result and the folder
        // but not the requests.
        MarkerCase c = freshInstall(package(u"2.0"_s, u"bin/game"_s, {}));
        // Replaces the text made by localCopyText() with a literal, so that this row does not rest
        // on the helper.
        c.after.insert(kLocalCopy, R"({"executable":"bin/game","files":[],"version":"2.0"})");
        return c;
    });

    row("fresh install: files, execute bits, exact local copy", [&s](const InstallPlace&) {
        // With a size of 0 the total covers the first file alone; the second must be fetched and
        // installed all the same.
        VelFile zero = s.data.entry;
        zero.packedsize = 0;
        MarkerCase c
            = freshInstall(package(u"2.0"_s, u"bin/game"_s, { s.game.entry, zero }, u"g7"_s));
        // New files start as rw-r--r--, so the execute bits make this rwxr-xr-x.
        c.permissionsAfter.insert(
            u"bin/game"_s, kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther | kExecute);
        return c;
    });

    row("negative size and no generation", [&s](const InstallPlace&) {
        // The size is lifted in the total only. The local copy has to keep the -3 as the document
        // gave it.
        VelFile negative = s.data.entry;
        negative.packedsize = -3;
        return freshInstall(package(u"2.0"_s, u"bin/game"_s, { negative }));
    });

    row("execute bits added whatever the file had", [&s](const InstallPlace&) {
        MarkerCase c = freshInstall(package(u"2.0"_s, u"bin/game"_s, { s.game.entry }));
        c.before = { { u"bin/game"_s, s.game.content } };
        // From rw------- the file must come to rwx--x--x. A client that set a usual mode such as
        // rwxr-xr-x instead of adding bits would fail here.
        c.permissionsBefore = { { u"bin/game"_s, kOwnerOnly } };
        // The file already has the right bytes, so no download is expected, just one report with 0
        // of 1 bytes done for file 1 of 1.
        c.log = { InstallLog::progressEntry(0, 1, 1, 1) };
        c.permissionsAfter = { { u"bin/game"_s, kOwnerOnly | kExecute } };
        return c;
    });

    // Programs besides the package's executable, as the publisher marks them.
    const QFileDevice::Permissions plain
        = kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    row("files marked executable get execute bits, the rest none",
        [&s, plain](const InstallPlace&) {
            VelFile tool = s.data.entry;
            tool.executable = true;
            MarkerCase c = freshInstall(package(u"2.0"_s, u"bin/game"_s, { s.game.entry, tool }));
            c.permissionsAfter
                = { { u"bin/game"_s, plain | kExecute }, { tool.localfile, plain | kExecute } };
            return c;
        });
    row("a mark on a file already installed adds its bits", [&s, plain](const InstallPlace&) {
        // The mark lies on a.pak while the package's executable is bin/game, so both reasons for
        // execute bits meet in one installation.
        VelFile tool = s.data.entry;
        tool.executable = true;
        // The package names no executable, so the file's own mark is the only reason for the bits.
        // The contents match already: the mode has to change without a download.
        MarkerCase c = freshInstall(package(u"2.0"_s, QString(), { tool }));
        c.before = { { tool.localfile, s.data.content } };
        c.log = { InstallLog::progressEntry(0, 1, 1, 1) };
        c.permissionsAfter = { { tool.localfile, plain | kExecute } };
        return c;
    });
    row("without marks only the package's executable gets bits", [&s, plain](const InstallPlace&) {
        MarkerCase c
            = freshInstall(package(u"2.0"_s, u"bin/game"_s, { s.game.entry, s.data.entry }));
        c.permissionsAfter
            = { { u"bin/game"_s, plain | kExecute }, { s.data.entry.localfile, plain } };
        return c;
    });

    row("empty executable changes no permission", [&s](const InstallPlace&) {
        // Neither an executable nor a mark is given, so bin/game has to keep rw------- although
        // its name is the one used as executable elsewhere.
        MarkerCase c = freshInstall(package(u"2.0"_s, QString(), { s.game.entry }));
        c.before = { { u"bin/game"_s, s.game.content } };
        c.permissionsBefore = { { u"bin/game"_s, kOwnerOnly } };
        c.log = { InstallLog::progressEntry(0, 1, 1, 1) };
        c.permissionsAfter = c.permissionsBefore;
        return c;
    });

    row("executable that names no file is no error", [&s](const InstallPlace&) {
        // bin/missing is neither listed nor on disk. There is nothing to set bits on, and the
        // installation still has to finish with its markers.
        return freshInstall(package(u"2.0"_s, u"bin/missing"_s, { s.data.entry }));
    });

    row("executable leading out of the folder is left alone", [&s](const InstallPlace& place) {
        // The installation folder is packages/vanor below the temporary root, so two steps up and
        // then outside/ leads to place.outside.
        MarkerCase c = freshInstall(package(u"2.0"_s, u"../../outside/tool"_s, { s.data.entry }));
        const QString tool = pathIn(place.outside, u"tool"_s);
        // The file really exists there. A client that followed the path would change its mode, and
        // the comparison below would show it.
        c.before = { { tool, "#!/bin/sh\n" } };
        c.permissionsBefore = { { tool, kOwnerOnly } };
        c.permissionsAfter = c.permissionsBefore;
        return c;
    });

    row("second file fails: partial marker stays, markers untouched",
        [&s](const InstallPlace& place) {
            MarkerCase c;
            c.doc = package(u"2.0"_s, u"bin/game"_s, { s.game.entry, s.data.entry });
            // Only the first file is served; the request for the second gets Not Found.
            serve(c, s.game);
            // The old local copy ends in a line break that the client does not write, so even a
            // rewrite with the same data would show.
            c.before = { { kLocalCopy, "{\"version\":\"1.0\"}\n" }, { kVersionMarker, "1.0" } };
            c.ok = false;
            c.error = u"Download failed: Error transferring %1 - server replied: Not Found"_s.arg(
                place.server.resolved(QUrl(QString::fromUtf8(servedPath(s.data)))).toString());
            // The folder still counts as version 1.0. The partial marker names the version that
            // was begun, and the file that did arrive stays in place.
            c.after = c.before;
            c.after.insert(kPartialMarker, "2.0");
            c.after.insert(u"bin/game"_s, s.game.content);
            c.absentAfter = { s.data.entry.localfile };
            return c;
        });

    // The installed version's local copy lists bin/game and what each row adds; the new version
    // lists bin/game alone.
    const auto dropped = [&s](const InstallPlace& place, const QString& oldName) {
        // freshInstall() gives the replies and the expected markers of version 2.0. On disk lies
        // version 1.0, whose local copy has one entry more, under the name the row chooses. The
        // client learns what was dropped from that old copy.
        MarkerCase c = freshInstall(package(u"2.0"_s, u"bin/game"_s, { s.game.entry }));
        VelFile old = s.data.entry;
        old.localfile = oldName;
        // mine.txt is in neither document and kept.txt lies outside the folder. Both must be
        // unchanged in all these rows, whatever the dropped entry says.
        c.before = { { kLocalCopy,
                       localCopyText(package(u"1.0"_s, u"bin/game"_s, { s.game.entry, old })) },
                     { u"data/mine.txt"_s, "a player's own" },
                     { pathIn(place.outside, u"kept.txt"_s), "outside" } };
        // These rows are about what is removed, so requests and reports are not compared.
        c.log.clear();
        c.after.insert(u"data/mine.txt"_s, "a player's own");
        c.after.insert(pathIn(place.outside, u"kept.txt"_s), "outside");
        return c;
    };
    row("file the new version no longer lists goes", [dropped, &s](const InstallPlace& place) {
        MarkerCase c = dropped(place, u"data/old.so"_s);
        c.before.insert(u"data/old.so"_s, s.data.content);
        // Added to the partial marker, which freshInstall() already expects to be gone.
        c.absentAfter += u"data/old.so"_s;
        return c;
    });
    row("file still listed under another spelling stays", [dropped, &s](const InstallPlace& place) {
        // "./bin//game" means bin/game, which the new version lists. Comparing the names as
        // written would take it for a dropped file and delete the one just installed.
        MarkerCase c = dropped(place, u"./bin//game"_s);
        c.after.insert(u"bin/game"_s, s.game.content);
        return c;
    });
    row("dropped entry leading out of the folder is left alone",
        [dropped](const InstallPlace& place) {
            // Nothing to add: dropped() already expects kept.txt to be there at the end.
            return dropped(place, u"../../outside/kept.txt"_s);
        });
    row("dropped entry naming a marker is left alone", [dropped](const InstallPlace& place) {
        // The old document lists the version marker's own name as a file. Removing it as dropped
        // would take away the marker of the new version, which has to be there.
        MarkerCase c = dropped(place, kVersionMarker);
        c.after.insert(kVersionMarker, "2.0");
        return c;
    });
    row("dropped entry that is a link: the link goes, not its target",
        [dropped](const InstallPlace& place) {
            MarkerCase c = dropped(place, u"data/link"_s);
            // The target exists, so a link left behind would still count as existing in check().
            // That kept.txt itself survives is already expected by dropped().
            c.links.insert(u"data/link"_s, pathIn(place.outside, u"kept.txt"_s));
            c.absentAfter += u"data/link"_s;
            return c;
        });
    row("dropped entry where a folder now stands is left alone",
        [dropped](const InstallPlace& place) {
            MarkerCase c = dropped(place, u"data/dir"_s);
            c.foldersBefore += u"data/dir"_s;
            // The folder is not empty, so removing it with its contents would show, as would
            // removing the contents alone.
            c.before.insert(u"data/dir/inner.txt"_s, "inner");
            c.after.insert(u"data/dir/inner.txt"_s, "inner");
            return c;
        });

    // A folder standing where a marker goes fails its write, as a full or read-only disk would.
    row("partial marker that cannot be written: nothing fetched", [&s](const InstallPlace& place) {
        MarkerCase c;
        c.doc = package(u"2.0"_s, u"bin/game"_s, { s.game.entry });
        // The file could be had: that it is absent afterwards shows the run stopped at the marker,
        // before the first request.
        serve(c, s.game);
        c.foldersBefore = { kPartialMarker };
        c.before = { { kVersionMarker, "1.0" } };
        c.ok = false;
        c.error = u"Cannot write %1: Is a directory"_s.arg(pathIn(place.dest, kPartialMarker));
        c.after = c.before;
        c.absentAfter = { u"bin/game"_s, kLocalCopy };
        // The failed run fetched nothing, so the second still has the one file to ask for.
        c.repairRequests = 1;
        return c;
    });

    row("local copy that cannot be written", [&s](const InstallPlace& place) {
        MarkerCase c;
        c.doc = package(u"2.0"_s, u"bin/game"_s, { s.game.entry });
        serve(c, s.game);
        c.foldersBefore = { kLocalCopy };
        c.before = { { kVersionMarker, "1.0" } };
        c.ok = false;
        c.error = u"Cannot write %1: Is a directory"_s.arg(pathIn(place.dest, kLocalCopy));
        // The partial marker is written before the files and the local copy after them. A failure
        // at the local copy therefore leaves the new file and the partial marker, while the
        // version marker still says 1.0.
        c.after = { { kVersionMarker, "1.0" },
                    { kPartialMarker, "2.0" },
                    { u"bin/game"_s, s.game.content } };
        // The file is right already, so the second run only has to write the markers.
        c.repairRequests = 0;
        return c;
    });

    row("version marker that cannot be written", [&s](const InstallPlace& place) {
        MarkerCase c;
        c.doc = package(u"2.0"_s, u"bin/game"_s, { s.game.entry });
        serve(c, s.game);
        c.foldersBefore = { kVersionMarker };
        c.ok = false;
        c.error = u"Cannot write %1: Is a directory"_s.arg(pathIn(place.dest, kVersionMarker));
        // The local copy is the new one here, so the version marker comes last. With the two rows
        // above this gives the whole order: partial marker, files, local copy, version marker.
        c.after = { { kLocalCopy, localCopyText(c.doc) }, { kPartialMarker, "2.0" } };
        c.repairRequests = 0;
        return c;
    });
}

// Runs one row: installs, checks, repeats the installation where the row asks for it, and on
// success reads the local copy back through the client's own parser.
void tst_InstallPackage::installPackage()
{
    QFETCH(MarkerCaseMaker, make);

    QTemporaryDir root;
    HttpTestServer server;
    const InstallPlace place { pathIn(root.path(), u"packages/vanor"_s),
                               pathIn(root.path(), u"outside"_s), server.url() };
    // The server has to be up before this call, since rows put its address into the error they
    // expect.
    MarkerCase c = make(place);
    const QUrl packageUrl = server.url(u"/launcher/linux/package.json"_s);
    QVERIFY(prepare(c, place));

    WaitingClient client;
    InstallLog log(client);
    // The log wraps the handler, so it sees each request before the reply is given, and it also
    // follows the client's progress.
    server.setHandler(log.watch(serving(c.replies)));
    LogCapture warnings; // failed downloads are logged; the engine's own tests check that
    const InstallOutcome outcome = runInstall([&](PackageClient::InstallCallback done) {
        client.installPackageAsync(packageUrl, c.doc, place.dest, std::move(done));
    });
    check(c, place, outcome, log, client);
    // A failed write has to reach the log too, with the same text the callback got.
    if (c.error.startsWith(u"Cannot write "_s))
        QVERIFY2(warnings.warnings().contains(c.error), qPrintable(warnings.all().join(u'\n')));

    if (c.repairRequests >= 0) {
        // Removes only what stood in the way. Everything else the failed run left is what the
        // second run starts from.
        for (const QString& folder : c.foldersBefore)
            QVERIFY(QDir(pathIn(place.dest, folder)).removeRecursively());
        // The server counts on through both runs, so only the difference belongs to the second.
        const int before = server.requestCount();
        const InstallOutcome again = runInstall([&](PackageClient::InstallCallback done) {
            client.installPackageAsync(packageUrl, c.doc, place.dest, std::move(done));
        });
        QVERIFY2(again.ok, qPrintable(again.error));
        QCOMPARE(server.requestCount() - before, c.repairRequests);
        QCOMPARE(readFile(pathIn(place.dest, kVersionMarker)), c.doc.version.toUtf8());
        QCOMPARE(readFile(pathIn(place.dest, kLocalCopy)), localCopyText(c.doc));
        QVERIFY(!QFileInfo::exists(pathIn(place.dest, kPartialMarker)));
    }

    if (c.ok) {
        // The local copy reads back into the record it was written from.
        QString error;
        const VelPackageDoc copy
            = client.parsePackage(readFile(pathIn(place.dest, kLocalCopy)), &error);
        QVERIFY(error.isEmpty());
        QCOMPARE(copy.version, c.doc.version);
        QCOMPARE(copy.executable, c.doc.executable);
        QCOMPARE(copy.generation, c.doc.generation);
        QCOMPARE(copy.files.size(), c.doc.files.size());
        // Compared place by place, so the order of the files has to survive as well.
        for (qsizetype i = 0; i < copy.files.size(); ++i)
            QVERIFY(sameFile(copy.files.at(i), c.doc.files.at(i)));
    }
}

// Installing a version that is already there must cost no request and leave the markers with the
// same bytes.
void tst_InstallPackage::installTwice()
{
    const Sample& s = sample();
    QTemporaryDir root;
    const QString dest = pathIn(root.path(), u"vanor"_s);
    const VelPackageDoc doc = package(u"3.1"_s, u"bin/game"_s, { s.game.entry, s.data.entry });
    HttpTestServer server;
    server.serveFiles(
        { { servedPath(s.game), s.game.packed }, { servedPath(s.data), s.data.packed } });
    const QUrl packageUrl = server.url(u"/launcher/linux/package.json"_s);
    WaitingClient client;

    // Both runs go through the same client, document and folder. runInstall() returns once the
    // callback has come, so they cannot overlap.
    const auto install = [&] {
        return runInstall([&](PackageClient::InstallCallback done) {
            client.installPackageAsync(packageUrl, doc, dest, std::move(done));
        });
    };
    QVERIFY(install().ok);
    QCOMPARE(server.requestCount(), 2);
    const QByteArray copy = readFile(pathIn(dest, kLocalCopy));
    const QByteArray version = readFile(pathIn(dest, kVersionMarker));

    QVERIFY(install().ok);
    // Still the 2 requests of the first run.
    QCOMPARE(server.requestCount(), 2);
    QCOMPARE(readFile(pathIn(dest, kLocalCopy)), copy);
    QCOMPARE(readFile(pathIn(dest, kVersionMarker)), version);
    QVERIFY(!QFileInfo::exists(pathIn(dest, kPartialMarker)));
    // A check of its own, apart from the installer's result: the files on disk match the document.
    QVERIFY(!client.hasFileGaps(doc, dest));
}

// Assets have one marker, the stamp. It is written after the files, so it plays the part that the
// version marker has for a package.
void tst_InstallPackage::installAssets_data()
{
    QTest::addColumn<MarkerCaseMaker>("make");

    const Sample& s = sample();
    const auto row = addCaseRow<MarkerCaseMaker>;
    // Assets never get the package's markers.
    const QStringList noPackageMarkers = { kPartialMarker, kLocalCopy, kVersionMarker };

    row("files then the stamp", [&s, noPackageMarkers](const InstallPlace&) {
        MarkerCase c;
        c.doc.files = { s.data.entry };
        c.assetsVersion = u"assets-5"_s;
        serve(c, s.data);
        // A single file, so the only report has all of the bytes done: size of size, file 1 of 1.
        const qint64 size = s.data.entry.packedsize;
        c.log = InstallLog::download(servedPath(s.data), 1)
            + QStringList { InstallLog::progressEntry(size, size, 1, 1) };
        // An older stamp is in place beforehand, so the row shows it being replaced and not just
        // created.
        c.before = { { kAssetStamp, "assets-4" } };
        c.after = { { kAssetStamp, "assets-5" }, { s.data.entry.localfile, s.data.content } };
        c.absentAfter = noPackageMarkers;
        return c;
    });

    row("empty list still stamps", [noPackageMarkers](const InstallPlace&) {
        MarkerCase c;
        // No file and no reply: the run has only the stamp to write, and it must not skip that for
        // want of files.
        c.assetsVersion = u"assets-5"_s;
        c.after = { { kAssetStamp, "assets-5" } };
        c.absentAfter = noPackageMarkers;
        return c;
    });

    row("empty version gives an empty stamp", [&s](const InstallPlace&) {
        MarkerCase c;
        c.doc.files = { s.data.entry };
        serve(c, s.data);
        c.before = { { kAssetStamp, "assets-4" } };
        // The version was left empty, so the stamp is overwritten with no bytes; keeping assets-4
        // would name a version that is no longer there.
        c.after = { { kAssetStamp, "" } };
        return c;
    });

    row("failing files keep the old stamp", [&s](const InstallPlace&) {
        MarkerCase c;
        c.doc.files = { s.data.entry };
        c.assetsVersion = u"assets-5"_s;
        // Status 200 with an empty body. The transfer itself reports no error, so the message has
        // no detail after "Download failed".
        c.replies.insert(servedPath(s.data), HttpTestReply::ok({}));
        c.before = { { kAssetStamp, "assets-4" } };
        c.ok = false;
        c.error = u"Download failed"_s;
        c.after = c.before;
        return c;
    });

    row("stamp that cannot be written", [&s](const InstallPlace& place) {
        MarkerCase c;
        c.doc.files = { s.data.entry };
        c.assetsVersion = u"assets-5"_s;
        serve(c, s.data);
        c.foldersBefore = { kAssetStamp };
        c.ok = false;
        c.error = u"Cannot write %1: Is a directory"_s.arg(pathIn(place.dest, kAssetStamp));
        // The files are in place before the stamp is tried, and they are not taken back when it
        // fails.
        c.after = { { s.data.entry.localfile, s.data.content } };
        return c;
    });
}

// Follows installPackage(), but the call takes a list of files and a version in place of a
// document, and there is no repair run.
void tst_InstallPackage::installAssets()
{
    QFETCH(MarkerCaseMaker, make);

    QTemporaryDir root;
    HttpTestServer server;
    const InstallPlace place { pathIn(root.path(), u"assets/vanor"_s),
                               pathIn(root.path(), u"outside"_s), server.url() };
    const MarkerCase c = make(place);
    QVERIFY(prepare(c, place));
    const QUrl assetsUrl = server.url(u"/launcher/linux/assets.json"_s);

    WaitingClient client;
    InstallLog log(client);
    server.setHandler(log.watch(serving(c.replies)));
    LogCapture warnings;
    const InstallOutcome outcome = runInstall([&](PackageClient::InstallCallback done) {
        client.installAssetsAsync(assetsUrl, c.doc.files, c.assetsVersion, place.dest,
                                  std::move(done));
    });
    check(c, place, outcome, log, client);
    if (c.error.startsWith(u"Cannot write "_s))
        QVERIFY2(warnings.warnings().contains(c.error), qPrintable(warnings.all().join(u'\n')));
    // The folder must exist in each row, also where nothing was downloaded into it.
    QVERIFY(QDir(place.dest).exists());
}

// A tree written by hand, its files packed by xz and Python rather than by our publisher: every
// form of stream those tools write installs.
void tst_InstallPackage::filesPackedByStandardTools()
{
    const QList<StandardPacker> packers = standardPackers();
    const QList<qsizetype> sizes = standardPackerSizes();
    QVector<VelFile> files;
    QHash<QByteArray, HttpTestReply> replies;
    QHash<QString, QByteArray> contents;
    // One content for each packer. The sizes are used in turn and start over when there are more
    // packers: with 3 sizes, the packer at index 3 gets the first size again.
    for (qsizetype i = 0; i < packers.size(); ++i) {
        const QByteArray content = sampleContent(int(i), sizes.at(i % sizes.size()));
        QString error;
        PublishedFile file;
        file.content = content;
        file.packed = packWith(packers.at(i), content, &error);
        // Null means that the packer could not do its work. An empty result that is not null would
        // be let through to the installation.
        QVERIFY2(!file.packed.isNull(), qPrintable(error));
        file.entry.url = u"files/%1.lzma"_s.arg(i);
        file.entry.localfile = u"data/%1.bin"_s.arg(i);
        // Hashes and sizes are taken from the bytes these tools wrote, so the entry describes
        // exactly what is served.
        file.entry.packedhash = PackageClient::sha256Hex(file.packed);
        file.entry.packedsize = file.packed.size();
        file.entry.unpackedhash = PackageClient::sha256Hex(content);
        file.entry.unpackedsize = content.size();
        serve(replies, file);
        files.append(file.entry);
        contents.insert(file.entry.localfile, content);
    }
    const VelPackageDoc written = package(u"1.0"_s, u"data/0.bin"_s, files);
    // localCopyText() gives text the client can parse as a published document, so the package goes
    // through fetchPackage() like any other.
    replies.insert(kDocumentFolder + "package.json", HttpTestReply::ok(localCopyText(written)));

    HttpTestServer server;
    server.setHandler(serving(replies));
    QTemporaryDir root;
    const QString dest = pathIn(root.path(), u"vanor"_s);
    WaitingClient client;
    const QUrl packageUrl = server.url(u"/launcher/linux/package.json"_s);
    QString error;
    const VelPackageDoc doc = client.fetchPackage(packageUrl, &error);
    // Stops here when the document was not fetched or lost entries, before that shows as files
    // that were never installed.
    QCOMPARE(doc.files.size(), files.size());
    QVERIFY2(client.installPackage(packageUrl, doc, dest, &error), qPrintable(error));
    for (auto it = contents.cbegin(); it != contents.cend(); ++it)
        QVERIFY2(readFile(pathIn(dest, it.key())) == it.value(), qPrintable(it.key()));
    QVERIFY(!client.hasFileGaps(doc, dest));
}
// packedFetched counts requests for packed files. It is 1 where a single file falls back and 3
// where the whole release does, since version 2 has three files in those rows.
void tst_InstallPackage::installFromChunks_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("update"); // version 1 is installed first
    QTest::addColumn<int>("packedFetched"); // packed files the installation of version 2 fetches
    QTest::addColumn<QString>("warning"); // the one warning logged; empty: none

    const QString fallback = u"from its packed file"_s;
    QTest::newRow("fresh install") << QString() << false << 0 << QString();
    // Each chunk of the files is fetched once.
    QTest::newRow("two files of the same bytes") << u"twins"_s << false << 0 << QString();
    QTest::newRow("update fetches what changed") << QString() << true << 0 << QString();
    // The bad chunk belongs to big.bin, so that file alone is fetched packed while the other two
    // still come from their chunks.
    QTest::newRow("a chunk is missing") << u"404"_s << false << 1 << fallback;
    QTest::newRow("a chunk holds other bytes") << u"other bytes"_s << false << 1 << fallback;
    // Without an index the client does not know any chunk, so all three files are fetched packed.
    QTest::newRow("the index is missing") << u"no index"_s << false << 3 << u"Download failed"_s;
    QTest::newRow("the index is not the one the document names")
        << u"other index"_s << false << 3 << u"is not the one its document names"_s;
    // Turned off is a choice and not a failure, so nothing may be logged.
    QTest::newRow("chunks turned off") << u"off"_s << false << 3 << QString();
}

void tst_InstallPackage::installFromChunks()
{
    QFETCH(QString, fault);
    QFETCH(bool, update);
    QFETCH(int, packedFetched);
    QFETCH(QString, warning);

    const QByteArray big = sampleContent(21, 700 << 10);
    QByteArray changed = big;
    // Replaces 4,096 bytes in the middle by as many others. The size stays the same, and chunks
    // away from the middle can be those of version 1.
    changed.replace(big.size() / 2, 4096, QByteArray(4096, 'x'));
    const ChunkedRelease v1 = chunkedRelease(
        u"1"_s, { { u"big.bin"_s, big }, { u"small.txt"_s, sampleContent(22, 9000) } });
    QHash<QString, QByteArray> v2Files { { u"big.bin"_s, changed },
                                         { u"small.txt"_s, sampleContent(22, 9000) },
                                         { u"new/data.pak"_s, sampleContent(23, 200 << 10) } };
    // The copy has the same bytes, so its chunks are those of new big.bin and must not cost
    // further requests.
    if (fault == u"twins")
        v2Files.insert(u"copy/big.bin"_s, changed);
    ChunkedRelease v2 = chunkedRelease(u"2"_s, v2Files);
    // The faults hit a chunk of the big file that version 1 does not have.
    QByteArray changedChunk;
    for (const QByteArray& path : std::as_const(v2.chunkPaths)) {
        if (!v1.chunkPaths.contains(path)) {
            changedChunk = path;
            break;
        }
    }
    // Without a chunk of its own in version 2, the fault rows would have nothing to spoil.
    QVERIFY(!changedChunk.isEmpty());
    if (fault == u"404")
        v2.replies.remove(changedChunk);
    if (fault == u"other bytes") {
        QByteArray stored = v2.replies.value(changedChunk).body;
        // One bit turned in the middle. Status and size stay right, so the client can only notice
        // by checking the bytes.
        stored[stored.size() / 2] = char(stored[stored.size() / 2] ^ 0x20);
        v2.replies.insert(changedChunk, HttpTestReply::ok(stored));
    }
    if (fault == u"no index")
        v2.replies.remove(v2.indexPath);
    // Served with status 200: the download succeeds, and the contents have to give it away.
    if (fault == u"other index")
        v2.replies.insert(v2.indexPath, HttpTestReply::ok("ZCHUNKIX and something else"));

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString dest = pathIn(root.path(), u"vanor"_s);
    HttpTestServer server;
    WaitingClient client;
    client.setDataDir(pathIn(root.path(), u"data"_s));
    client.setChunksEnabled(fault != u"off");
    // The chunk path, whatever the packed files cost.
    client.setChunksAlways(true);
    const QUrl packageUrl = server.url(u"/launcher/linux/package.json"_s);
    QString error;
    if (update) {
        // Version 1 is served alone at first, so the client cannot meet any chunk of version 2
        // early.
        server.setHandler(serving(v1.replies));
        const VelPackageDoc doc = client.fetchPackage(packageUrl, &error);
        QVERIFY2(client.installPackage(packageUrl, doc, dest, &error), qPrintable(error));
        // Version 1 came from its chunks too, not from packed files.
        QCOMPARE(countOf(server.requests(), "/files/"), 0);
    }

    // Cleared here, so the counts below belong to version 2 alone.
    server.clearRequests();
    server.setHandler(serving(v2.replies));
    QList<std::pair<qint64, qint64>> progress;
    connect(&client, &PackageClient::progress, this, [&](qint64 bytes, qint64 total, int, int) {
        progress.append({ bytes, total });
    });
    // Starts after version 1 is installed, so its messages do not count among the expected
    // warnings.
    LogCapture logs;
    const VelPackageDoc doc = client.fetchPackage(packageUrl, &error);
    QVERIFY2(client.installPackage(packageUrl, doc, dest, &error), qPrintable(error));

    // The same tree as from the packed files, and nothing left of the chunks.
    for (auto it = v2.contents.cbegin(); it != v2.contents.cend(); ++it)
        QVERIFY2(readFile(pathIn(dest, it.key())) == it.value(), qPrintable(it.key()));
    QVERIFY(!client.hasFileGaps(doc, dest));
    QVERIFY(!QFileInfo::exists(pathIn(dest, u".zephyn-staging"_s)));
    const QList<HttpTestRequest> requests = server.requests();
    QCOMPARE(countOf(requests, "/files/"), packedFetched);
    // One request for the index and no second try, also where it is missing or wrong; none when
    // chunks are off.
    QCOMPARE(countOf(requests, ".chunks"), fault == u"off" ? 0 : 1);
    const int chunks = countOf(requests, "/launcher/chunks/");
    if (update) {
        // Only the chunks version 1 lacks, not the big file again.
        qsizetype lacking = 0;
        for (const QByteArray& path : std::as_const(v2.chunkPaths))
            lacking += v1.chunkPaths.contains(path) ? 0 : 1;
        QCOMPARE(chunks, lacking);
        // Holds the sample data to its purpose: if half of the chunks were new, the row would say
        // little about updates.
        QVERIFY(lacking < v2.chunkPaths.size() / 2);
    } else if (packedFetched == 0) {
        // Counted as a set, because the list can name a chunk more than once: in the twins row
        // both big files have the same ones, and each is fetched once.
        QCOMPARE(chunks, QSet<QByteArray>(v2.chunkPaths.cbegin(), v2.chunkPaths.cend()).size());
    }
    QStringList warnings = logs.warnings();
    if (warning.isEmpty()) {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
    } else {
        // One warning for the run, not one for each file or chunk concerned.
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(warning), qPrintable(warnings.first()));
    }
    // Progress never goes past its total and ends at it.
    QVERIFY(!progress.isEmpty());
    for (const auto& [bytes, total] : std::as_const(progress))
        QVERIFY(bytes <= total);
    QCOMPARE(progress.last().first, progress.last().second);
}

void tst_InstallPackage::cutChunkInstallResumes_data()
{
    QTest::addColumn<bool>("newPublication"); // the next run finds another one

    QTest::newRow("the same publication") << false;
    // b.bin's bytes changed inside a chunk the cut run kept: that chunk is another, the rest are
    // the same.
    QTest::newRow("a new publication that still lists most of them") << true;
}

// A run cut while the chunks come keeps what arrived: the next run asks only for the rest, also
// when a new publication appeared meanwhile, as far as its index still lists them.
void tst_InstallPackage::cutChunkInstallResumes()
{
    QFETCH(bool, newPublication);
    const QByteArray a = sampleContent(31, 600 << 10);
    const QByteArray b = sampleContent(32, 600 << 10);
    const ChunkedRelease release = chunkedRelease(u"1"_s, { { u"a.bin"_s, a }, { u"b.bin"_s, b } });
    // The second file cannot be had at all in the first run: its last chunk and its packed file
    // are missing.
    QHash<QByteArray, HttpTestReply> cut = release.replies;
    cut.remove(release.chunkPaths.last());
    // With the packed file at hand the client would fall back to it, and the first run would
    // succeed.
    cut.remove(kDocumentFolder + "files/1-b.bin");

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString dest = pathIn(root.path(), u"vanor"_s);
    HttpTestServer server(serving(cut));
    WaitingClient client;
    client.setDataDir(pathIn(root.path(), u"data"_s));
    client.setChunksAlways(true);
    const QUrl packageUrl = server.url(u"/launcher/linux/package.json"_s);
    QString error;
    VelPackageDoc doc = client.fetchPackage(packageUrl, &error);
    {
        // Takes in the warnings of a failure that is expected here.
        LogCapture logs;
        QVERIFY(!client.installPackage(packageUrl, doc, dest, &error));
    }
    // A file is put in place as soon as it is complete; the failure of b.bin does not take a.bin
    // back.
    QCOMPARE(readFile(pathIn(dest, u"a.bin"_s)), a);
    // What arrived of b.bin is kept in the staging folder, by name of its bytes.
    const QString staging = pathIn(dest, u".zephyn-staging"_s);
    // Reads the folder anew on each call, so it can show what is kept at different moments. Files
    // with other endings are left out.
    const auto keptChunks = [&] {
        QSet<QByteArray> kept;
        const QMap<QString, QByteArray> files = contentsBelow(staging);
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            // A kept chunk has the same file name as on the server, so nameOf() can match it with
            // a request path.
            if (it.key().endsWith(u".zst"_s))
                kept.insert(QFileInfo(it.key()).fileName().toLatin1());
        }
        return kept;
    };
    const QSet<QByteArray> kept = keptChunks();
    // If nothing had been kept, the second run would have nothing to resume and the rest would
    // prove nothing.
    QVERIFY(!kept.isEmpty());
    const auto nameOf = [](const QByteArray& path) {
        return QFileInfo(QString::fromLatin1(path)).fileName().toLatin1();
    };
    // Which chunks arrive before the run ends is the network's choice: the change goes into the
    // first of b.bin's chunks that did.
    QByteArray changedB = b;
    if (newPublication) {
        const QList<QByteArray> chunksOfB = release.chunksOf.value(u"b.bin"_s);
        // To find where a kept chunk lies in b.bin, the file is cut again: piece k belongs to path
        // k of its list, and offset is where it starts. This holds only while the chunker below
        // uses the sizes the release was cut with.
        qint64 offset = 0;
        qsizetype k = 0;
        bool changed = false;
        const Chunker::Emit visit = [&](const char*, qint64 size) {
            if (!changed && kept.contains(nameOf(chunksOfB.value(k)))) {
                // Changes 16 bytes, starting 8 into the chunk: for a chunk at 65536 these are
                // 65544 to 65559. It goes into a copy, so the chunker keeps reading the old bytes,
                // and only the first kept chunk is touched.
                changedB.replace(offset + 8, 16, QByteArray(16, 'n'));
                changed = true;
            }
            offset += size;
            ++k;
            return true;
        };
        Chunker chunker(ChunkSizes::forAverage(kDefaultChunkAverage));
        chunker.add(b.constData(), b.size(), visit);
        // finish() gets the same callback, so a last piece still held back is visited too.
        chunker.finish(visit);
        QVERIFY(changed);
    }
    const ChunkedRelease next = newPublication
        ? chunkedRelease(u"2"_s, { { u"a.bin"_s, a }, { u"b.bin"_s, changedB } })
        : release;
    // Names from all files of the next release, since a kept chunk stays useful if any of them
    // lists it.
    QSet<QByteArray> listedNext;
    for (const QByteArray& path : next.chunkPaths)
        listedNext.insert(nameOf(path));

    // What is kept when the next run asks for its first chunk.
    std::optional<QSet<QByteArray>> keptAtFirstRequest;
    const HttpTestServer::Handler serve = serving(next.replies);
    // The snapshot is taken before the reply goes out, so no chunk fetched by this run can be in
    // it.
    server.setHandler([&](const HttpTestRequest& request) {
        if (request.path().contains("/launcher/chunks/") && !keptAtFirstRequest)
            keptAtFirstRequest = keptChunks();
        return serve(request);
    });
    server.clearRequests();
    doc = client.fetchPackage(packageUrl, &error);
    // The spies are set up right before the installation, so their first entries are the first
    // reports of this run.
    QSignalSpy progress(&client, &PackageClient::progress);
    QSignalSpy installing(&client, &PackageClient::installing);
    QVERIFY2(client.installPackage(packageUrl, doc, dest, &error), qPrintable(error));
    QCOMPARE(readFile(pathIn(dest, u"b.bin"_s)), newPublication ? changedB : b);
    // The kept chunks count as done from the first report on, and the bar never goes back.
    qint64 keptStored = 0;
    // Adds up the stored sizes, those of the reply bodies, because progress counts bytes as they
    // would be downloaded and not as they unpack.
    for (const QByteArray& path : next.chunksOf.value(u"b.bin"_s)) {
        if (keptAtFirstRequest->contains(nameOf(path)))
            keptStored += next.replies.value(path).body.size();
    }
    QVERIFY(!progress.isEmpty());
    QVERIFY(keptStored > 0);
    QCOMPARE(progress.first().at(0).toLongLong(), keptStored);
    for (qsizetype i = 1; i < progress.size(); ++i)
        QVERIFY(progress.at(i).at(0).toLongLong() >= progress.at(i - 1).at(0).toLongLong());
    QCOMPARE(progress.last().at(0).toLongLong(), progress.last().at(1).toLongLong());
    // What was put together is told, up to all of b.bin, the one file installed.
    QVERIFY(!installing.isEmpty());
    // Unlike progress, these figures count bytes of the finished file. a.bin is not in them, as it
    // was already in place.
    QCOMPARE(installing.last().at(0).toLongLong(), qint64(b.size()));
    QCOMPARE(installing.last().at(1).toLongLong(), qint64(b.size()));
    // Kept chunks the index no longer lists are gone before anything is fetched; the others stay.
    QVERIFY(keptAtFirstRequest);
    QCOMPARE(*keptAtFirstRequest, kept & listedNext);
    // The change went into a chunk that had been kept, so at least that one has to be gone.
    if (newPublication)
        QVERIFY(keptAtFirstRequest->size() < kept.size());
    // Neither a kept chunk nor one of the installed a.bin is asked for.
    QSet<QByteArray> asked;
    for (const HttpTestRequest& request : server.requests()) {
        if (request.path().contains("/launcher/chunks/"))
            asked.insert(nameOf(request.path()));
    }
    // As many requests as different names: no chunk was asked for twice.
    QCOMPARE(countOf(server.requests(), "/launcher/chunks/"), asked.size());
    QSet<QByteArray> lacking;
    for (const QByteArray& path : next.chunksOf.value(u"b.bin"_s)) {
        if (!kept.contains(nameOf(path)))
            lacking.insert(nameOf(path));
    }
    // At least one chunk of b.bin has to come from the staging folder, or resuming saved nothing.
    QVERIFY(lacking.size() < next.chunksOf.value(u"b.bin"_s).size());
    QCOMPARE(asked, lacking);
    QCOMPARE(countOf(server.requests(), "/files/"), 0);
    // Once the installation succeeds the staging folder goes, with the chunks kept in it.
    QVERIFY(!QFileInfo::exists(staging));
}

void tst_InstallPackage::deadServerCostsOneSource_data()
{
    QTest::addColumn<QString>("chunks"); // how chunks are answered: "silent", "refused", "404",
                                         // "off" (not used)
    QTest::addColumn<bool>("packedSilent");
    QTest::addColumn<QString>("error");

    const QString silence = u"Download failed: No data from the server for 2 s"_s;
    QTest::newRow("silent chunks") << u"silent"_s << false << silence;
    // No text is given, so this row checks that the installation fails but not how it says so.
    QTest::newRow("refused chunks") << u"refused"_s << false << QString();
    QTest::newRow("missing chunks, then a silent packed file") << u"404"_s << true << silence;
    QTest::newRow("a silent packed file") << u"off"_s << true << silence;
}

// A server that stops answering, or whose connections are refused, fails the installation after
// the attempts of one source: the packed file is not tried after the chunks of the same server,
// and the failure says how long the server was silent in all.
void tst_InstallPackage::deadServerCostsOneSource()
{
    QFETCH(QString, chunks);
    QFETCH(bool, packedSilent);
    QFETCH(QString, error);

    // One retry makes two attempts. With the limit of 1 second set below, the silence adds up to
    // the 2 s in the expected message.
    constexpr int kRetries = 1;
    qputenv("ZEPHYN_STALL_SECONDS", "1");
    qputenv("ZEPHYN_RETRIES", QByteArray::number(kRetries));
    qputenv("ZEPHYN_RETRY_PAUSE_MS", "0");
    // The variables belong to the whole process. The guard also runs when a failed check returns
    // early, so tests that follow do not inherit the short limits.
    const auto restore = qScopeGuard([] {
        qunsetenv("ZEPHYN_STALL_SECONDS");
        qunsetenv("ZEPHYN_RETRIES");
        qunsetenv("ZEPHYN_RETRY_PAUSE_MS");
    });
    const ChunkedRelease release
        = chunkedRelease(u"1"_s, { { u"big.bin"_s, sampleContent(41, 300 << 10) } });
    // A port nobody listens on: connections to it are refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    // Listening makes the system pick a free port. The number has to be read before close(), as a
    // closed server no longer has one.
    const quint16 refusingPort = closed.serverPort();
    closed.close();

    HttpTestServer server;
    const HttpTestServer::Handler serve = serving(release.replies);
    server.setHandler([&](const HttpTestRequest& request) {
        // The document and the chunk index pass on to the normal replies, so the client learns of
        // the chunks before the server lets it down.
        const bool chunk = request.path().contains("/launcher/chunks/");
        if (chunk && chunks == u"silent")
            return HttpTestReply::stall(serve(request).body, 0);
        // The redirect confines the refusal to the chunks: the test's server itself stays up and
        // can count the attempts.
        if (chunk && chunks == u"refused")
            return HttpTestReply::redirect(QUrl(u"http://127.0.0.1:%1/gone"_s.arg(refusingPort)));
        if (chunk && chunks == u"404")
            return HttpTestReply::withStatus(404);
        if (request.path().contains("/files/") && packedSilent)
            return HttpTestReply::stall(serve(request).body, 100);
        return serve(request);
    });
    QTemporaryDir root;
    QVERIFY(root.isValid());
    WaitingClient client;
    client.setDataDir(pathIn(root.path(), u"data"_s));
    client.setChunksEnabled(chunks != u"off");
    client.setChunksAlways(true);
    const QUrl packageUrl = server.url(u"/launcher/linux/package.json"_s);
    QString failure;
    const VelPackageDoc doc = client.fetchPackage(packageUrl, &failure);
    // Without a document the installation below would fail for another reason, and the row would
    // pass without testing anything.
    QVERIFY2(!doc.files.isEmpty(), qPrintable(failure));
    LogCapture logs;
    QVERIFY(!client.installPackage(packageUrl, doc, pathIn(root.path(), u"vanor"_s), &failure));
    if (!error.isEmpty())
        QCOMPARE(failure, error);
    // Each chunk asked for no more often than one source's attempts; the packed file only
    // where the chunks themselves were not there.
    QHash<QByteArray, int> asked;
    // Counted by path, so attempts at different chunks do not add up. In the refused row an
    // attempt counts here as well, as it begins with the request that is redirected.
    for (const HttpTestRequest& request : server.requests()) {
        if (request.path().contains("/launcher/chunks/"))
            ++asked[request.path()];
    }
    // At most 2 requests for a chunk: the first and one retry.
    for (auto it = asked.cbegin(); it != asked.cend(); ++it)
        QVERIFY2(it.value() <= kRetries + 1, it.key().constData());
    if (chunks == u"silent" || chunks == u"refused") {
        QVERIFY(!asked.isEmpty());
        QCOMPARE(countOf(server.requests(), "/files/"), 0);
    } else {
        // In the 404 row the server does answer, so the packed file is worth trying; in the off
        // row it is the only source. Both of its attempts go silent, which makes 2 requests.
        QCOMPARE(countOf(server.requests(), "/files/"), kRetries + 1);
    }
}

// Makes a QCoreApplication only, so the tests run without a display and still have the event loop
// that the network needs.
QTEST_GUILESS_MAIN(tst_InstallPackage)
#include "tst_installpackage.moc"
