/*
 * Tests how a package client hashes files, decides whether an entry is already installed, and
 * downloads, unpacks and places the files of a package document. Most of the weight is in one
 * table: a row holds a function that, given the folders and server address of the running test,
 * builds a case with the files present beforehand, the replies to serve and the expected outcome.
 * The test body then sets up the disk, runs the installation against a local HTTP server and
 * compares result, error text, progress, requests, warnings and disk contents. The helper
 * functions build a successful download first and turn it into a failing one, so rows state only
 * what differs. The remaining tests call the hashing and gap checks directly, the last one over a
 * file whose reads fail.
 */
#include "httptestserver.h"
#include "installfixture.h"
#include "launcher/client/package.h"
#include "logcapture.h"
#include "packageclientaccess.h"
#include "waitingclient.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <limits>

using namespace Qt::StringLiterals;
using Access = PackageClientTestAccess;

namespace {

// What an installation starts from and what it must leave behind. Paths are absolute.
struct EngineCase
{
    // Installed in this order; progress is expected in list order too, with indexes counted from
    // 1.
    QVector<VelFile> files;
    QHash<QByteArray, HttpTestReply> replies; // by request path; anything else gets 404
    // Full file path to content, written before the installation starts.
    QHash<QString, QByteArray> before;
    // Created before the files of `before` are written, so a row can put a file inside one of
    // them.
    QStringList foldersBefore;
    bool ok = true;
    QString error;
    // Holds requests and progress reports in one sequence; install() splits it and compares the
    // two kinds separately.
    QStringList log; // InstallLog entries
    // Served paths of entries after the failing one: several files download at once, so they
    // may have been requested before the failure stopped the installation.
    QList<QByteArray> mayAlsoFetch;
    // Full path to exact content once the installation has ended. A file that must survive a
    // failure has to be listed here as well as in `before`.
    QHash<QString, QByteArray> after;
    QStringList absentAfter;
    // Compared as a whole list, so a row that leaves this empty also demands that nothing is
    // warned about.
    QStringList warnings;
};

using CaseMaker = std::function<EngineCase(const InstallPlace&)>;

// `bytes` is the running sum over the entries so far, not the bytes of this entry alone, and
// `total` is the same in each report of one installation.
QString at(qint64 bytes, qint64 total, int index, int count)
{
    return InstallLog::progressEntry(bytes, total, index, count);
}

// The entries expected while entry `index` is downloading. The report that closes a finished entry
// is not relied on here: callers append it with at().
QStringList fetched(const QByteArray& path, int index)
{
    return InstallLog::download(path, index);
}

struct Sample
{
    // The three files differ in seed and length, so content written to the wrong place or a report
    // with the wrong size shows up in a comparison.
    PublishedFile a = publish(u"a.bin"_s, u"files/a"_s, sampleContent(1, 3000));
    PublishedFile b = publish(u"b.bin"_s, u"files/b"_s, sampleContent(2, 5000));
    PublishedFile c = publish(u"c.bin"_s, u"files/c"_s, sampleContent(3, 7000));
    // a.bin as a stream that stores no size and ends with an end marker.
    PublishedFile marked = publish(u"a.bin"_s, u"files/a"_s, sampleContent(1, 3000), false);
};

// Built once, on first use, and kept until the program ends. The table rows hold references into
// it and run long after install_data() has returned, so it must not become a local object.
const Sample& sample()
{
    static const Sample s;
    return s;
}

// Publishes the file in the replies of this case; without it a request for the file is answered
// with 404.
void serve(EngineCase& c, const PublishedFile& file)
{
    serve(c.replies, file);
}

// `entry` as the only entry, fetched from `path` where `served` is published, and written.
EngineCase singleDownload(const InstallPlace& w, const VelFile& entry, const PublishedFile& served,
                          const QByteArray& path)
{
    EngineCase c;
    c.files = { entry };
    c.replies.insert(path, HttpTestReply::ok(served.packed));
    // The total never drops below 1: an entry with packed size 0 or less adds nothing to it, and
    // such a case expects a total of 1.
    const qint64 total = qMax<qint64>(entry.packedsize, 1);
    // Without a positive declared size, the bytes actually received are counted, so the last
    // report may show more bytes than the total.
    const qint64 done = entry.packedsize > 0 ? entry.packedsize : served.packed.size();
    c.log = fetched(path, 1) + QStringList { at(done, total, 1, 1) };
    // The path is cleaned because an entry may be named "sub/../a.bin": its content must be found
    // at a.bin in the destination, whether or not "sub" exists.
    c.after = { { QDir::cleanPath(pathIn(w.dest, entry.localfile)), served.content } };
    return c;
}

// Picks the published file by the entry's url, so a row may alter sizes or digests of its copy.
// Any url other than that of b.bin is served a.bin; rows that change the url use the longer form.
EngineCase singleDownload(const InstallPlace& w, const VelFile& entry)
{
    const Sample& s = sample();
    const PublishedFile& served = entry.url == s.b.entry.url ? s.b : s.a;
    return singleDownload(w, entry, served, servedPath(served));
}

// The same download failing once its reply is in: `error`, nothing written.
EngineCase failedDownload(EngineCase c, const QString& error)
{
    c.ok = false;
    c.error = error;
    // Keeps the first three entries so that the closing progress report falls away. The number is
    // tied to how many entries fetched() yields; change both together.
    c.log = c.log.mid(0, 3);
    // The keys must be taken before `after` is cleared. A row with a file already in that place
    // has to undo this by clearing `absentAfter` and listing the old content in `after`.
    c.absentAfter = c.after.keys();
    c.after.clear();
    return c;
}

// Overwrites the unpacked size in the stream's header: eight bytes from offset 5, lowest byte
// first. For 4294967296, which is 2 to the 32nd, only the byte at offset 9 becomes 1 and the other
// seven become 0. The length of the stream stays the same but its digest changes, so the caller
// must compute the packed hash again.
void setDeclaredSize(QByteArray& packed, quint64 size)
{
    for (int i = 0; i < 8; ++i)
        packed[5 + i] = char((size >> (8 * i)) & 0xff);
}

// Overwrites the dictionary size, the four bytes from offset 1, lowest first. As with the declared
// size, the packed hash has to be computed again afterwards.
void setDictionarySize(QByteArray& packed, quint32 size)
{
    for (int i = 0; i < 4; ++i)
        packed[1 + i] = char((size >> (8 * i)) & 0xff);
}

// The reason is the status text of the reply, such as "Not Found". The wording after the prefix is
// that of Qt's network reply, so the url must be written just as Qt prints it.
QString transportText(const QUrl& url, const QString& reason)
{
    return u"Download failed: Error transferring %1 - server replied: %2"_s.arg(url.toString(),
                                                                                reason);
}

// A decompression failure: its status text, and the log line naming the location and the fault.
EngineCase failedDecompression(EngineCase c, const InstallPlace& w, const QByteArray& path,
                               const QString& why)
{
    // The two texts name the file differently: the log line gives the resolved address, the status
    // text the url as it stands in the document.
    const QUrl url = w.server.resolved(QUrl(QString::fromUtf8(path)));
    c = failedDownload(c, u"Failed to decompress file downloaded from "_s + c.files.first().url);
    c.warnings = { u"Failed to decompress file downloaded from %1: %2"_s.arg(url.toString(), why) };
    return c;
}

// The transport's log line for a failure whose text is `error`.
QString transportWarning(const QUrl& url, const QString& error)
{
    // Cuts the prefix off by its length and puts the url in its place, so `error` must begin with
    // that prefix. "Download failed: Error transferring U - server replied: Not Found" is logged
    // as "Download failed: U Error transferring U - server replied: Not Found".
    return u"Download failed: %1 %2"_s.arg(url.toString(),
                                           error.mid(QStringLiteral("Download failed: ").size()));
}

} // namespace

// Test data columns go through Qt's meta-type system, which has to know the function type. The
// macro must stand outside the namespace.
Q_DECLARE_METATYPE(CaseMaker)

class tst_InstallFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs the private slots as tests. A slot whose name ends in _data is called first and
    // fills the table for the slot of the same name, which then runs once per row.
    void sha256Hex_data();
    void sha256Hex();
    void sha256File_data();
    void sha256File();
    void alreadyInstalled_data();
    void alreadyInstalled();
    void hasFileGaps();
    void hashingKeepsEventsFlowing_data();
    void hashingKeepsEventsFlowing();
    void install_data();
    void install();
    void readErrorIsLoggedAndAGap_data();
    void readErrorIsLoggedAndAGap();
};

void tst_InstallFiles::sha256Hex_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("digest");
    QTest::newRow("empty") << QByteArray()
                           << u"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"_s;
    QTest::newRow("abc") << QByteArray("abc")
                         << u"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"_s;
    // These 56 bytes no longer fit one 64-byte block: padding adds at least one byte and the
    // length takes eight, 65 in all, so a second block is needed.
    QTest::newRow("two blocks")
        << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
        << u"248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"_s;
}

void tst_InstallFiles::sha256Hex()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, digest);
    QCOMPARE(PackageClient::sha256Hex(data), digest);
}

void tst_InstallFiles::sha256File_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<qint64>("startAt");
    // Sizes lie just below, at and above one mebibyte, the chunk the row names speak of, where a
    // loop reading in pieces would lose or repeat a byte.
    const qsizetype mib = 1048576;
    QTest::newRow("empty") << qsizetype(0) << qint64(0);
    QTest::newRow("one byte") << qsizetype(1) << qint64(0);
    QTest::newRow("one chunk less a byte") << mib - 1 << qint64(0);
    QTest::newRow("exactly one chunk") << mib << qint64(0);
    QTest::newRow("one chunk and a byte") << mib + 1 << qint64(0);
    QTest::newRow("several chunks") << 3 * mib + 17 << qint64(0);
    // Hashing starts where the file is positioned, so the first 1000 bytes must not count.
    QTest::newRow("from the current position") << 2 * mib << qint64(1000);
    // Nothing is left to read here, so the expected digest is that of empty data.
    QTest::newRow("positioned at the end") << qsizetype(100) << qint64(100);
}

void tst_InstallFiles::sha256File()
{
    QFETCH(qsizetype, size);
    QFETCH(qint64, startAt);
    QTemporaryDir dir;
    const QByteArray data = sampleContent(7, size);
    const QString path = pathIn(dir.path(), u"f"_s);
    QVERIFY(writeFile(path, data));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.seek(startAt));
    // The expected value comes from hashing the rest of the data in one go, which does not depend
    // on how the file is read in pieces.
    const QString expected = QString::fromLatin1(
        QCryptographicHash::hash(data.mid(startAt), QCryptographicHash::Sha256).toHex());
    QCOMPARE(PackageClient::sha256File(file), expected);
    // The file must have been read to its end; a caller that wants its contents afterwards has to
    // seek back.
    QVERIFY(file.atEnd());
}

void tst_InstallFiles::alreadyInstalled_data()
{
    QTest::addColumn<QString>("localfile");
    QTest::addColumn<QString>("onDisk"); // "content", "other", "longer", "folder", "link", "link
                                         // out", "none"
    QTest::addColumn<bool>("upperHash");
    QTest::addColumn<bool>("installed");

    QTest::newRow("identical") << u"a.bin"_s << u"content"_s << false << true;
    QTest::newRow("in a subfolder") << u"x/y/a.bin"_s << u"content"_s << false << true;
    QTest::newRow("missing") << u"a.bin"_s << u"none"_s << false << false;
    QTest::newRow("same size, other content") << u"a.bin"_s << u"other"_s << false << false;
    QTest::newRow("other size") << u"a.bin"_s << u"longer"_s << false << false;
    QTest::newRow("a folder") << u"a.bin"_s << u"folder"_s << false << false;
    // A link counts as installed as long as its target lies inside the destination.
    QTest::newRow("a link to the right file") << u"a.bin"_s << u"link"_s << false << true;
    // The installation would run or read what lies outside: it is repaired instead.
    QTest::newRow("a link to the right file outside")
        << u"a.bin"_s << u"link out"_s << false << false;
    // Digests are compared as text, so the right value in capitals does not match.
    QTest::newRow("uppercase digest") << u"a.bin"_s << u"content"_s << true << false;
    // The folder x is never created on disk, so the ".." has to be resolved in the path text and
    // not by the file system.
    QTest::newRow("down and back up") << u"x/../a.bin"_s << u"content"_s << false << true;
    QTest::newRow("leading out, right file there")
        << u"../outside/a.bin"_s << u"content"_s << false << false;
    // A placeholder, because the temporary folder is known only when the row runs.
    QTest::newRow("absolute, right file there") << u"<abs>"_s << u"content"_s << false << false;
    QTest::newRow("in the installer's staging folder, right file there")
        << u".zephyn-staging/a.bin"_s << u"content"_s << false << false;
}

void tst_InstallFiles::alreadyInstalled()
{
    QFETCH(QString, localfile);
    QFETCH(QString, onDisk);
    QFETCH(bool, upperHash);
    QFETCH(bool, installed);

    QTemporaryDir root;
    const QString dest = pathIn(root.path(), u"dest"_s);
    // Needed for the rows that write nothing into the destination, and for the links, whose parent
    // folder must exist.
    QDir().mkpath(dest);
    if (localfile == u"<abs>")
        localfile = pathIn(root.path(), u"outside/a.bin"_s);
    VelFile file = sample().a.entry;
    file.localfile = localfile;
    if (upperHash)
        file.unpackedhash = file.unpackedhash.toUpper();
    // An absolute `localfile` passes through filePath() unchanged, so in the "<abs>" row the file
    // is written to the outside folder.
    const QString path = QDir::cleanPath(QDir(dest).filePath(localfile));
    const QByteArray content = sample().a.content;
    if (onDisk == u"content") {
        QVERIFY(writeFile(path, content));
    } else if (onDisk == u"other") {
        // The size matches, so only the digest can tell this file from the right one.
        QVERIFY(writeFile(path, QByteArray(content.size(), 'x')));
    } else if (onDisk == u"longer") {
        QVERIFY(writeFile(path, content + 'x'));
    } else if (onDisk == u"folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (onDisk == u"link" || onDisk == u"link out") {
        // Both targets hold the right content; only their position relative to the destination
        // decides the answer.
        const QString target = onDisk == u"link" ? pathIn(dest, u"elsewhere/real"_s)
                                                 : pathIn(root.path(), u"elsewhere/real"_s);
        QVERIFY(writeFile(target, content));
        QVERIFY(QFile::link(target, path));
    }
    WaitingClient client;
    QCOMPARE(Access::fileAlreadyInstalled(client, file, dest), installed);
    VelPackageDoc doc;
    doc.files = { file };
    // The two checks must agree: a document with this single entry has a gap exactly when the
    // entry is not installed.
    QCOMPARE(client.hasFileGaps(doc, dest), !installed);
}

void tst_InstallFiles::hasFileGaps()
{
    QTemporaryDir dest;
    const Sample& s = sample();
    WaitingClient client;
    VelPackageDoc doc;
    // A document without files has no gaps, even when the destination folder does not exist, as
    // the next line checks.
    QVERIFY(!client.hasFileGaps(doc, dest.path()));
    QVERIFY(!client.hasFileGaps(doc, pathIn(dest.path(), u"no such folder"_s)));

    doc.files = { s.a.entry, s.b.entry, s.c.entry };
    for (const PublishedFile* file : { &s.a, &s.b, &s.c })
        QVERIFY(writeFile(pathIn(dest.path(), file->entry.localfile), file->content));
    QVERIFY(!client.hasFileGaps(doc, dest.path()));
    // One missing file out of three is enough, and it is the last one, so the check may not stop
    // after the first good entry.
    QVERIFY(QFile::remove(pathIn(dest.path(), s.c.entry.localfile)));
    QVERIFY(client.hasFileGaps(doc, dest.path()));
}

// Three ways into the hashing: the gap check over a document, the test of a single entry, and the
// counting of bytes still to download.
void tst_InstallFiles::hashingKeepsEventsFlowing_data()
{
    QTest::addColumn<QString>("check");
    QTest::newRow("hasFileGaps") << u"gaps"_s;
    QTest::newRow("already-installed test") << u"installed"_s;
    QTest::newRow("pre-pass of an installation") << u"total"_s;
}

void tst_InstallFiles::hashingKeepsEventsFlowing()
{
    // Installed files are hashed on worker threads while this thread handles its events: a timer
    // due at once fires before the answer is in, and the answer is the same.
    QFETCH(QString, check);
    QTemporaryDir dest;
    const Sample& s = sample();
    VelPackageDoc doc;
    doc.files = { s.a.entry, s.b.entry, s.c.entry };
    for (const PublishedFile* file : { &s.a, &s.b, &s.c })
        QVERIFY(writeFile(pathIn(dest.path(), file->entry.localfile), file->content));
    WaitingClient client;
    bool fired = false;
    // Must be armed before the call under test. Nothing else in this test runs an event loop, so
    // the timer can fire only if that call handles events while it waits.
    QTimer::singleShot(0, this, [&fired] { fired = true; });
    // In the last branch all three files are in place, so there is nothing to download and the
    // total is its lower limit, 1.
    if (check == u"gaps")
        QVERIFY(!client.hasFileGaps(doc, dest.path()));
    else if (check == u"installed")
        QVERIFY(Access::fileAlreadyInstalled(client, s.b.entry, dest.path()));
    else
        QCOMPARE(Access::packedTotal(client, doc.files, dest.path()), qint64(1));
    QVERIFY(fired);
}

// Rows hold functions instead of finished cases, because the paths and the server address exist
// only once install() has created its temporary folder and server.
void tst_InstallFiles::install_data()
{
    QTest::addColumn<CaseMaker>("make");

    const Sample& s = sample();
    const auto row = addCaseRow<CaseMaker>;

    // Succeeds with no request, no report and no warning.
    row("empty list", [](const InstallPlace&) { return EngineCase(); });

    row("all installed: no request, one report each", [&s](const InstallPlace& w) {
        EngineCase c;
        c.files = { s.a.entry, s.b.entry, s.c.entry };
        for (const PublishedFile* file : { &s.a, &s.b, &s.c }) {
            c.before.insert(pathIn(w.dest, file->entry.localfile), file->content);
            c.after.insert(pathIn(w.dest, file->entry.localfile), file->content);
        }
        // Nothing has to be downloaded, so the byte count stays 0 and the total is 1, yet each
        // entry still reports its index.
        c.log = { at(0, 1, 1, 3), at(0, 1, 2, 3), at(0, 1, 3, 3) };
        return c;
    });

    row("only the second needs download", [&s](const InstallPlace& w) {
        EngineCase c;
        c.files = { s.a.entry, s.b.entry, s.c.entry };
        c.before = { { pathIn(w.dest, u"a.bin"_s), s.a.content },
                     { pathIn(w.dest, u"c.bin"_s), s.c.content } };
        serve(c, s.b);
        // Only the missing file counts towards the total. The first entry reports 0 bytes, and the
        // third repeats the full size because it adds nothing.
        const qint64 size = s.b.entry.packedsize;
        c.log = QStringList { at(0, size, 1, 3) } + fetched(servedPath(s.b), 2)
            + QStringList { at(size, size, 2, 3), at(size, size, 3, 3) };
        c.after = { { pathIn(w.dest, u"a.bin"_s), s.a.content },
                    { pathIn(w.dest, u"b.bin"_s), s.b.content },
                    { pathIn(w.dest, u"c.bin"_s), s.c.content } };
        return c;
    });

    row("every entry downloads, in list order", [&s](const InstallPlace& w) {
        EngineCase c;
        c.files = { s.a.entry, s.b.entry };
        serve(c, s.a);
        serve(c, s.b);
        const qint64 a = s.a.entry.packedsize;
        // Reports add up over the entries: the first one ends at the size of a.bin, the second at
        // the sum of both.
        const qint64 total = a + s.b.entry.packedsize;
        c.log = fetched(servedPath(s.a), 1) + QStringList { at(a, total, 1, 2) }
            + fetched(servedPath(s.b), 2) + QStringList { at(total, total, 2, 2) };
        c.after = { { pathIn(w.dest, u"a.bin"_s), s.a.content },
                    { pathIn(w.dest, u"b.bin"_s), s.b.content } };
        return c;
    });

    row("same size, other content: replaced", [&s](const InstallPlace& w) {
        EngineCase c = singleDownload(w, s.a.entry);
        // Same length as the right content, so a check by size alone would wrongly leave this file
        // in place.
        c.before = { { pathIn(w.dest, u"a.bin"_s), QByteArray(s.a.content.size(), 'x') } };
        return c;
    });

    row("other size: replaced", [&s](const InstallPlace& w) {
        EngineCase c = singleDownload(w, s.a.entry);
        c.before = { { pathIn(w.dest, u"a.bin"_s), "old" } };
        return c;
    });

    row("missing subfolders are created", [&s](const InstallPlace& w) {
        VelFile a = s.a.entry;
        // install() creates only the destination itself, so these three levels have to come from
        // the installation.
        a.localfile = u"data/maps/north/a.bin"_s;
        return singleDownload(w, a);
    });

    row("relative url with dot-dot lands beside the document's folder",
        [&s](const InstallPlace& w) {
            VelFile a = s.a.entry;
            // Resolved against the address of the package document: one folder up from it is
            // /launcher/, which gives the path expected below.
            a.url = u"../shared/a.lzma"_s;
            return singleDownload(w, a, s.a, "/launcher/shared/a.lzma");
        });

    row("absolute url mapped onto the cdn", [&s](const InstallPlace& w) {
        VelFile a = s.a.entry;
        // The host and the leading "/mirror" give way to the cdn base, and the path from
        // "/launcher" on is kept. The name under .invalid cannot resolve, so a request sent there
        // unchanged would fail.
        a.url = u"https://origin.invalid/mirror/launcher/pool/a?sig=1"_s;
        return singleDownload(w, a, s.a, "/launcher/pool/a");
    });

    row("absolute url elsewhere used unchanged", [&s](const InstallPlace& w) {
        VelFile a = s.a.entry;
        // This path has no launcher part to map from, so the address is requested as it stands and
        // must therefore point at the test server.
        a.url = w.server.resolved(QUrl(u"/pool/a"_s)).toString();
        return singleDownload(w, a, s.a, "/pool/a");
    });

    row("zero and negative packed sizes count the bytes received", [&s](const InstallPlace& w) {
        EngineCase c;
        VelFile a = s.a.entry;
        a.packedsize = 0;
        VelFile b = s.b.entry;
        b.packedsize = -7;
        VelFile cc = s.c.entry;
        c.files = { a, b, cc };
        serve(c, s.a);
        serve(c, s.b);
        serve(c, s.c);
        // Only c.bin adds to the total; sizes 0 and -7 add nothing. The bytes received for the
        // first two still count as progress, so the last report lies above the total.
        const qint64 total = cc.packedsize;
        const qint64 afterA = s.a.packed.size();
        const qint64 afterB = afterA + s.b.packed.size();
        c.log = fetched(servedPath(s.a), 1) + QStringList { at(afterA, total, 1, 3) }
            + fetched(servedPath(s.b), 2) + QStringList { at(afterB, total, 2, 3) }
            + fetched(servedPath(s.c), 3) + QStringList { at(afterB + total, total, 3, 3) };
        c.after = { { pathIn(w.dest, u"a.bin"_s), s.a.content },
                    { pathIn(w.dest, u"b.bin"_s), s.b.content },
                    { pathIn(w.dest, u"c.bin"_s), s.c.content } };
        return c;
    });

    row("huge packed sizes stop at the largest total", [&s](const InstallPlace& w) {
        EngineCase c;
        VelFile b = s.b.entry;
        // Adding the size of a.bin to this would overflow a signed 64-bit number, so both the
        // total and the last report stop at the maximum. The installation succeeds although the
        // body is far smaller: here the declared size steers progress only.
        b.packedsize = std::numeric_limits<qint64>::max();
        c.files = { s.a.entry, b };
        serve(c, s.a);
        serve(c, s.b);
        const qint64 max = std::numeric_limits<qint64>::max();
        const qint64 a = s.a.entry.packedsize;
        c.log = fetched(servedPath(s.a), 1) + QStringList { at(a, max, 1, 2) }
            + fetched(servedPath(s.b), 2) + QStringList { at(max, max, 2, 2) };
        c.after = { { pathIn(w.dest, u"a.bin"_s), s.a.content },
                    { pathIn(w.dest, u"b.bin"_s), s.b.content } };
        return c;
    });

    row("only zero sizes: the total is 1", [&s](const InstallPlace& w) {
        VelFile a = s.a.entry;
        // singleDownload() then expects the received byte count against a total of 1.
        a.packedsize = 0;
        return singleDownload(w, a);
    });

    row("uppercase packed digest", [&s](const InstallPlace& w) {
        VelFile a = s.a.entry;
        // The bytes are right, but the digest is compared as text, so capitals fail it. The log
        // line gives the number of bytes received.
        a.packedhash = a.packedhash.toUpper();
        EngineCase c = failedDownload(singleDownload(w, a), u"Download failed: a.bin"_s);
        c.warnings = { u"packed hash mismatch for a.bin (%1 bytes)"_s.arg(s.a.packed.size()) };
        return c;
    });

    row("uppercase unpacked digest never counts as installed", [&s](const InstallPlace& w) {
        VelFile a = s.a.entry;
        // The right file is already there but does not match in capitals, so it is downloaded
        // again. The new copy fails the same comparison, and the old file must survive.
        a.unpackedhash = a.unpackedhash.toUpper();
        EngineCase c = failedDownload(singleDownload(w, a), u"Download failed: a.bin"_s);
        c.before = { { pathIn(w.dest, u"a.bin"_s), s.a.content } };
        c.after = c.before;
        c.absentAfter.clear();
        return c;
    });

    // The impostor unpacks to the right number of bytes, and its packed digest is copied into the
    // entry. Only the digest of the unpacked content is left to catch it, and it must do so before
    // the previous file is replaced.
    row("right size, wrong digest: previous file untouched", [&s](const InstallPlace& w) {
        const PublishedFile impostor
            = publish(u"a.bin"_s, u"files/a"_s, QByteArray(s.a.content.size(), 'z'));
        VelFile a = s.a.entry;
        a.packedhash = impostor.entry.packedhash; // the packed check passes
        a.packedsize = impostor.entry.packedsize;
        EngineCase c = failedDownload(singleDownload(w, a, impostor, servedPath(s.a)),
                                      u"Download failed: a.bin"_s);
        c.before = { { pathIn(w.dest, u"a.bin"_s), "previous" } };
        c.after = c.before;
        c.absentAfter.clear();
        return c;
    });

    row("end-marker stream", [&s](const InstallPlace& w) {
        EngineCase c = singleDownload(w, s.marked.entry, s.marked, servedPath(s.marked));
        c.before = { { pathIn(w.dest, u"a.bin"_s), "old" } };
        return c;
    });

    // The document's size bounds the stream: a stream that stores another size or unpacks to
    // more fails as a decompression, before anything it asks for is allocated (tst_unpack
    // measures that). The log says why.
    row("end-marker stream shorter than its unpacked size", [&s](const InstallPlace& w) {
        VelFile a = s.marked.entry;
        // The stream decodes without error to 3000 bytes where 3001 are declared. This ends in the
        // plain download error with no log line, unlike the longer stream in the next row.
        a.unpackedsize += 1;
        return failedDownload(singleDownload(w, a, s.marked, servedPath(s.marked)),
                              u"Download failed: a.bin"_s);
    });
    row("end-marker stream longer than its unpacked size", [&s](const InstallPlace& w) {
        VelFile a = s.marked.entry;
        a.unpackedsize -= 1;
        return failedDecompression(singleDownload(w, a, s.marked, servedPath(s.marked)), w,
                                   servedPath(s.marked),
                                   u"it decodes to more than the 2999 bytes it may have"_s);
    });
    row("stored size one more than the unpacked size", [&s](const InstallPlace& w) {
        VelFile a = s.a.entry;
        a.unpackedsize -= 1;
        return failedDecompression(singleDownload(w, a), w, servedPath(s.a),
                                   u"its header declares 3000 bytes, the document 2999"_s);
    });
    row("stored size one less than the unpacked size", [&s](const InstallPlace& w) {
        VelFile a = s.a.entry;
        a.unpackedsize += 1;
        return failedDecompression(singleDownload(w, a), w, servedPath(s.a),
                                   u"its header declares 3000 bytes, the document 3001"_s);
    });
    row("stored size of 4 GiB", [&s](const InstallPlace& w) {
        PublishedFile huge = s.a;
        setDeclaredSize(huge.packed, 4294967296ull);
        VelFile a = s.a.entry;
        // Without a new digest the changed header would already fail the packed check, and the
        // size comparison would not be reached. The packed size still holds, since the change
        // keeps the length.
        a.packedhash = PackageClient::sha256Hex(huge.packed);
        return failedDecompression(singleDownload(w, a, huge, servedPath(s.a)), w, servedPath(s.a),
                                   u"its header declares 4294967296 bytes, the document 3000"_s);
    });
    // Standard encoders choose the dictionary by preset: any size installs.
    row("dictionary of 4 GiB - 1 for a small file", [&s](const InstallPlace& w) {
        PublishedFile greedy = s.marked;
        setDictionarySize(greedy.packed, 0xFFFFFFFFu);
        VelFile a = s.marked.entry;
        a.packedhash = PackageClient::sha256Hex(greedy.packed);
        // The stream with an end marker is published under the same location as a.bin, so either
        // sample gives this path.
        return singleDownload(w, a, greedy, servedPath(s.a));
    });

    row("a folder where the file goes", [&s](const InstallPlace& w) {
        const QString path = pathIn(w.dest, u"a.bin"_s);
        // The folder is noticed only when the finished file is to be put in place, so the request
        // is still made. The folder and the file in it must survive.
        EngineCase c = failedDownload(singleDownload(w, s.a.entry),
                                      u"Failed to create folder: '%1'."_s.arg(path));
        c.foldersBefore = { path };
        c.before = { { path + u"/inside"_s, "kept" } };
        c.after = c.before;
        c.absentAfter.clear();
        // The log says why, in the system's words.
        c.warnings = { u"Cannot put a file in place: %1: Is a directory"_s.arg(path) };
        return c;
    });

    row("error status", [&s](const InstallPlace& w) {
        const QUrl url = w.server.resolved(QUrl(QString::fromUtf8(servedPath(s.a))));
        EngineCase c
            = failedDownload(singleDownload(w, s.a.entry), transportText(url, u"Not Found"_s));
        // Replaces the good reply that singleDownload() entered under the same path.
        c.replies.insert(servedPath(s.a), HttpTestReply::withStatus(404));
        c.warnings = { transportWarning(url, c.error) };
        return c;
    });

    row("error status fails even when the right bytes arrive", [&s](const InstallPlace& w) {
        VelFile a = s.a.entry;
        // The body would pass the digest checks, so the status alone has to make the download
        // fail.
        a.packedsize = 0; // nothing announces that a body is needed
        const QUrl url = w.server.resolved(QUrl(QString::fromUtf8(servedPath(s.a))));
        EngineCase c
            = failedDownload(singleDownload(w, a), transportText(url, u"Internal Server Error"_s));
        c.replies.insert(servedPath(s.a), HttpTestReply::withStatus(500, s.a.packed));
        c.warnings = { transportWarning(url, c.error) };
        return c;
    });

    row("empty body for a file with a packed size", [&s](const InstallPlace& w) {
        EngineCase c = failedDownload(singleDownload(w, s.a.entry), u"Download failed"_s);
        // With a positive packed size an empty body is refused at once, and the error text names
        // no file.
        c.replies.insert(servedPath(s.a), HttpTestReply::ok({}));
        return c;
    });

    row("empty body with packed size 0 goes on to unpacking", [&s](const InstallPlace& w) {
        VelFile a = s.a.entry;
        a.packedsize = 0;
        // The digest of empty data lets the packed check pass, so the decoder is the first to
        // object: the header needs 13 bytes, one for properties, four for the dictionary and eight
        // for the size.
        a.packedhash = PackageClient::sha256Hex({});
        EngineCase c = failedDecompression(singleDownload(w, a), w, servedPath(s.a),
                                           u"it ends inside its 13-byte header"_s);
        c.replies.insert(servedPath(s.a), HttpTestReply::ok({}));
        return c;
    });

    row("stream cut short but matching its digest", [&s](const InstallPlace& w) {
        PublishedFile cut = s.a;
        // Of the 40 bytes 13 are header, which leaves 27 bytes of compressed data. Hash and packed
        // size are taken from the cut stream so that the fault surfaces in the decoder. The 33
        // decoded bytes in the message depend on the sample content and its compression; expect
        // them to change if either does.
        cut.packed = s.a.packed.left(40);
        VelFile a = s.a.entry;
        a.packedhash = PackageClient::sha256Hex(cut.packed);
        a.packedsize = cut.packed.size();
        return failedDecompression(singleDownload(w, a, cut, servedPath(s.a)), w, servedPath(s.a),
                                   u"it ends after 33 decoded bytes, before its end"_s);
    });

    row("leading out of the folder: refused without a request", [&s](const InstallPlace& w) {
        EngineCase c;
        VelFile a = s.a.entry;
        a.localfile = u"../outside/a.bin"_s;
        c.files = { a };
        // Served all the same, so that a request made by mistake would succeed and show up in the
        // comparison of requests.
        serve(c, s.a);
        // Even the right file already standing there does not count.
        c.before = { { pathIn(w.outside, u"a.bin"_s), s.a.content } };
        c.ok = false;
        c.error = u"Download failed: ../outside/a.bin"_s;
        c.after = c.before;
        return c;
    });

    row("absolute destination: refused without a request", [&s](const InstallPlace& w) {
        EngineCase c;
        VelFile a = s.a.entry;
        // An absolute path is refused even though the destination and this folder share a parent.
        a.localfile = pathIn(w.outside, u"abs.bin"_s);
        c.files = { a };
        serve(c, s.a);
        c.ok = false;
        c.error = u"Download failed: "_s + a.localfile;
        c.absentAfter = { a.localfile };
        return c;
    });

    row("leading out in the second entry: the first stays, no request for it",
        [&s](const InstallPlace& w) {
            EngineCase c;
            VelFile b = s.b.entry;
            b.localfile = u"sub/../../outside/b.bin"_s;
            c.files = { s.a.entry, b, s.c.entry };
            serve(c, s.a);
            serve(c, s.b);
            serve(c, s.c);
            // The total is counted before the refusal, so the entry that is refused still adds its
            // size.
            const qint64 total = s.a.entry.packedsize + b.packedsize + s.c.entry.packedsize;
            c.ok = false;
            c.error = u"Download failed: sub/../../outside/b.bin"_s;
            c.log = fetched(servedPath(s.a), 1)
                + QStringList { at(s.a.entry.packedsize, total, 1, 3) };
            c.after = { { pathIn(w.dest, u"a.bin"_s), s.a.content } };
            // c.bin is served but not listed in `mayAlsoFetch`, so a request for it would fail the
            // row: entries after a refused one must not be started.
            c.absentAfter = { pathIn(w.outside, u"b.bin"_s), pathIn(w.dest, u"c.bin"_s) };
            return c;
        });

    row("in the installer's staging folder: refused without a request", [&s](const InstallPlace&) {
        EngineCase c;
        VelFile a = s.a.entry;
        // The folder name shows up at the front only after "sub/.." is resolved, so the check has
        // to look at the cleaned path.
        a.localfile = u"sub/../.zephyn-staging/a.bin"_s;
        c.files = { a };
        serve(c, s.a);
        c.ok = false;
        c.error = u"Download failed: sub/../.zephyn-staging/a.bin"_s;
        return c;
    });

    row("down into a subfolder and back up stays inside", [&s](const InstallPlace& w) {
        VelFile a = s.a.entry;
        a.localfile = u"sub/../a.bin"_s;
        return singleDownload(w, a);
    });

    row("second of three fails: first written, third untouched", [&s](const InstallPlace& w) {
        EngineCase c;
        c.files = { s.a.entry, s.b.entry, s.c.entry };
        serve(c, s.a);
        serve(c, s.c);
        // An empty body for an entry with a positive packed size is what makes the second file
        // fail.
        c.replies.insert(servedPath(s.b), HttpTestReply::ok({}));
        c.before = { { pathIn(w.dest, u"b.bin"_s), "old b" } };
        const qint64 total = s.a.entry.packedsize + s.b.entry.packedsize + s.c.entry.packedsize;
        c.ok = false;
        c.error = u"Download failed"_s;
        c.log = fetched(servedPath(s.a), 1) + QStringList { at(s.a.entry.packedsize, total, 1, 3) }
            + fetched(servedPath(s.b), 2);
        // The third download may have started by then, but its file must not appear in the
        // destination.
        c.mayAlsoFetch = { servedPath(s.c) };
        c.after = { { pathIn(w.dest, u"a.bin"_s), s.a.content },
                    { pathIn(w.dest, u"b.bin"_s), "old b" } };
        c.absentAfter = { pathIn(w.dest, u"c.bin"_s) };
        return c;
    });
}

void tst_InstallFiles::install()
{
    QFETCH(CaseMaker, make);

    QTemporaryDir root;
    HttpTestServer server;
    // The server must exist before the case is made, because rows build urls and error texts from
    // its address.
    const InstallPlace where { pathIn(root.path(), u"install/dest"_s),
                               pathIn(root.path(), u"install/outside"_s), server.url() };
    const EngineCase c = make(where);
    for (const QString& folder : c.foldersBefore)
        QVERIFY(QDir().mkpath(folder));
    for (auto it = c.before.cbegin(); it != c.before.cend(); ++it)
        QVERIFY(writeFile(it.key(), it.value()));

    WaitingClient client;
    client.setCdnBase(server.url().toString());
    InstallLog log(client);
    // The handler is wrapped so that requests are recorded as they are answered.
    server.setHandler(log.watch(serving(c.replies)));
    // Starts after the setup, so that only warnings from the installation are compared.
    LogCapture warnings;
    const QUrl packageUrl = server.url(QString::fromUtf8(kDocumentFolder) + u"package.json"_s);

    const InstallOutcome outcome = runInstall([&](PackageClient::InstallCallback done) {
        // Callers of the callback form create the folder and count the total.
        QDir().mkpath(where.dest);
        Access::installFilesAsync(client, packageUrl, c.files, where.dest, 0, 0,
                                  Access::packedTotal(client, c.files, where.dest),
                                  std::move(done));
    });

    QCOMPARE(outcome.ok, c.ok);
    QCOMPARE(outcome.error, c.error);
    // Requests and reports are compared apart from each other, so their relative order is not
    // checked here. Joining the reports makes a mismatch print the whole sequence.
    QCOMPARE(log.reports(InstallLog::endsInTransfer(c.log)).join(u" | "),
             InstallLog::reportsOf(c.log).join(u" | "));
    QStringList requests = log.requests();
    // Removes at most one request per path, so a file fetched twice still fails the comparison.
    for (const QByteArray& path : c.mayAlsoFetch)
        requests.removeOne(u"GET "_s + QString::fromUtf8(path));
    QCOMPARE(requests, InstallLog::requestsOf(c.log));
    QCOMPARE(warnings.warnings(), c.warnings);
    QVERIFY(QDir(where.dest).exists());
    // The completion callback must run exactly once, on success as well as on failure.
    QCOMPARE(outcome.callbacks, 1);
    // Once the installation has ended, the client must have left the state in which it emits
    // progress.
    QVERIFY(!Access::emitsProgress(client));
    for (auto it = c.after.cbegin(); it != c.after.cend(); ++it)
        QCOMPARE(readFile(it.key()), it.value());
    for (const QString& path : c.absentAfter)
        QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
    // Nothing appears beside the installation folder that was not there before.
    QStringList outside = QDir(where.outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    // Files the row itself put there are expected; they are taken off the list by name.
    for (auto it = c.before.cbegin(); it != c.before.cend(); ++it)
        outside.removeAll(QFileInfo(it.key()).fileName());
    QVERIFY2(outside.isEmpty(), qPrintable(outside.join(u", ")));
}

void tst_InstallFiles::readErrorIsLoggedAndAGap_data()
{
    QTest::addColumn<bool>("verify"); // read whatever the install index says
    QTest::newRow("check") << false;
    QTest::newRow("verifying") << true;
}

// A disk that fails a read: this process's memory file is a regular file of size 0 whose first
// byte cannot be read (EIO), mounted over an installed empty file. Runs only inside a private
// mount namespace of its own (the ctest entry tst_installfiles_readerror makes one).
void tst_InstallFiles::readErrorIsLoggedAndAGap()
{
    QFETCH(bool, verify);
    // Mounting over a file changes what other processes see unless the namespace is private, so
    // the test runs only when the environment says that it is.
    if (qEnvironmentVariableIsEmpty("ZEPHYN_TEST_PRIVATE_MOUNTS"))
        QSKIP("needs a private mount namespace: run through ctest -R tst_installfiles_readerror");

    QTemporaryDir root;
    const QString dest = root.filePath(u"vanor"_s);
    const QString broken = pathIn(dest, u"data/broken.bin"_s);
    // An empty file with the digest of empty data counts as installed, which the first check below
    // relies on.
    QVERIFY(writeFile(broken, QByteArray()));
    VelPackageDoc doc;
    doc.version = u"1"_s;
    VelFile entry;
    entry.localfile = u"data/broken.bin"_s;
    entry.unpackedsize = 0;
    entry.unpackedhash = PackageClient::sha256Hex({});
    doc.files = { entry };

    WaitingClient client;
    QVERIFY(!client.hasFileGaps(doc, dest)); // recorded in the install index while readable
    const QString memory = u"/proc/%1/mem"_s.arg(QCoreApplication::applicationPid());
    QCOMPARE(QProcess::execute(u"mount"_s, { u"--bind"_s, memory, broken }), 0);
    // Declared after `root`, so it is destroyed first: the mount has to be gone before the
    // temporary folder is deleted. It also runs when a check below returns early.
    const auto unmount = qScopeGuard([&] { QProcess::execute(u"umount"_s, { broken }); });

    // Begins after the first check, so the warning looked for can come only from the second one.
    LogCapture log;
    // Both rows expect the same result: the record made a moment ago must not hide the failing
    // read, whether or not verification is asked for.
    if (verify)
        client.verifyNextCheck();
    QVERIFY(client.hasFileGaps(doc, dest));
    // Only this one line is required; other warnings may accompany it. If it is missing, the whole
    // captured log is printed.
    QVERIFY2(log.warnings().contains(u"Cannot read %1: Input/output error"_s.arg(broken)),
             qPrintable(log.all().join(u'\n')));
}

// Creates an application object without a user interface, which the timers and network code need
// for their events. The generated file included after it holds the meta-object code for the test
// class, which is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_InstallFiles)
#include "tst_installfiles.moc"
