// The installation engine with several files under way at once, and its staged files when an
// installation is killed. What one file at a time shows is pinned by tst_installfiles.
#include "documentwriter.h"
#include "httptestserver.h"
#include "installfixture.h"
#include "launcher/client/package.h"
#include "launcher/install/stagingarea.h"
#include "logcapture.h"
#include "packageclientaccess.h"
#include "waitingclient.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using Access = PackageClientTestAccess;

namespace {

constexpr int kFiles = 6;
const QString kStaging = u".zephyn-staging"_s;

const QVector<PublishedFile>& batch()
{
    static const QVector<PublishedFile> files = [] {
        QVector<PublishedFile> list;
        for (int i = 0; i < kFiles; ++i)
            list.append(publish(u"data/f%1.bin"_s.arg(i + 1), u"files/f%1"_s.arg(i + 1),
                                sampleContent(20 + i, 3000 + 700 * i)));
        return list;
    }();
    return files;
}

QByteArray oldContent(int i)
{
    return "old " + QByteArray::number(i + 1);
}

// How one batch goes: replies that differ from a plain answer, and where it stops.
struct BatchCase
{
    QHash<int, HttpTestReply> replies; // by entry
    QHash<int, QByteArray> republished; // served bytes listed with their own digest, by entry
    int folderAt = -1; // an entry whose destination is a folder
    int failing = -1; // -1: every entry is installed
    QString error; // "%dest" stands for the installation folder, "%url" for the failing url
    QString warning; // the one warning logged; "%url" as above
    int laterRequested = -1; // an entry after the failing one that must have been under way
};

using BatchMaker = std::function<BatchCase()>;

HttpTestReply delayed(HttpTestReply reply, int ms)
{
    reply.delayMs = ms;
    return reply;
}

// Every file in the staging folder below `dir`.
QStringList stagedFiles(const QString& dir)
{
    QStringList files;
    QDirIterator it(QDir(dir).filePath(kStaging), QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

// The run folders in the staging folder below `dir`.
QStringList runFolders(const QString& dir)
{
    return QDir(QDir(dir).filePath(kStaging)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

} // namespace

Q_DECLARE_METATYPE(BatchMaker)

class tst_Installer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parallelBatch_data();
    void parallelBatch();
    void killedInstallationLeavesOnlyItsStagedFiles();
    void resume_data();
    void resume();
    void wholeKeptFileIsNotFetched_data();
    void packedFileListedTwiceIsFetchedOnce_data();
    void packedFileListedTwiceIsFetchedOnce();
    void wholeKeptFileIsNotFetched();
    void spaceNeeded();
    void notEnoughSpace_data();
    void notEnoughSpace();
};

void tst_Installer::parallelBatch_data()
{
    QTest::addColumn<BatchMaker>("make");
    const auto row = addCaseRow<BatchMaker>;

    // The later files are done long before the slow one; they wait for their turn.
    row("the first file answers last", [] {
        BatchCase c;
        c.replies.insert(0, delayed(HttpTestReply::ok(batch()[0].packed), 400));
        return c;
    });
    row("a file in the middle fails its packed check after the later ones are done", [] {
        BatchCase c;
        QByteArray damaged = batch()[2].packed;
        damaged[damaged.size() / 2] = char(damaged.at(damaged.size() / 2) ^ 0x10);
        c.replies.insert(2, delayed(HttpTestReply::ok(damaged), 400));
        c.failing = 2;
        c.error = u"Download failed: data/f3.bin"_s;
        c.warning = u"packed hash mismatch for data/f3.bin (%1 bytes)"_s.arg(damaged.size());
        c.laterRequested = 4;
        return c;
    });
    row("a later file fails first; the slow one before it still goes in", [] {
        BatchCase c;
        c.replies.insert(1, delayed(HttpTestReply::ok(batch()[1].packed), 400));
        c.replies.insert(4, HttpTestReply::withStatus(404));
        c.failing = 4;
        c.error = u"Download failed: Error transferring %url - server replied: Not Found"_s;
        c.warning = u"Download failed: %url Error transferring %url - server replied: Not Found"_s;
        return c;
    });
    row("a file in the middle cannot be decompressed", [] {
        BatchCase c;
        QByteArray refused = batch()[2].packed;
        refused[0] = char(225); // properties no encoder writes
        c.republished.insert(2, refused);
        c.replies.insert(2, delayed(HttpTestReply::ok(refused), 400));
        c.failing = 2;
        c.error = u"Failed to decompress file downloaded from files/f3"_s;
        c.warning = u"Failed to decompress file downloaded from %url: "
                    u"its header holds no valid LZMA properties"_s;
        c.laterRequested = 4;
        return c;
    });
    row("a file in the middle cannot be put in place", [] {
        BatchCase c;
        c.replies.insert(2, delayed(HttpTestReply::ok(batch()[2].packed), 400));
        c.folderAt = 2;
        c.failing = 2;
        c.error = u"Failed to create folder: '%dest/data/f3.bin'."_s;
        c.warning = u"Cannot put a file in place: %dest/data/f3.bin: Is a directory"_s;
        c.laterRequested = 4;
        return c;
    });
}

void tst_Installer::parallelBatch()
{
    QFETCH(BatchMaker, make);
    const BatchCase c = make();

    QTemporaryDir root;
    const QString dest = root.filePath(u"dest"_s);
    QVector<VelFile> files;
    QHash<QByteArray, HttpTestReply> replies;
    for (int i = 0; i < kFiles; ++i) {
        const PublishedFile& file = batch()[i];
        VelFile entry = file.entry;
        if (c.republished.contains(i)) {
            entry.packedhash = PackageClient::sha256Hex(c.republished[i]);
            entry.packedsize = c.republished[i].size();
        }
        files.append(entry);
        replies.insert(servedPath(file), c.replies.value(i, HttpTestReply::ok(file.packed)));
        const QString path = pathIn(dest, entry.localfile);
        if (i == c.folderAt)
            QVERIFY(writeFile(path + u"/inside"_s, "kept"));
        else
            QVERIFY(writeFile(path, oldContent(i)));
    }

    HttpTestServer server;
    WaitingClient client;
    client.setCdnBase(server.url().toString());
    InstallLog log(client);
    server.setHandler(log.watch(serving(replies)));
    LogCapture warnings;
    const QUrl packageUrl = server.url(QString::fromUtf8(kDocumentFolder) + u"package.json"_s);
    const InstallOutcome outcome = runInstall([&](PackageClient::InstallCallback done) {
        Access::installFilesAsync(client, packageUrl, files, dest, 0, 0,
                                  Access::packedTotal(client, files, dest), std::move(done));
    });

    const QString failingUrl = c.failing < 0
        ? QString()
        : server.url(QString::fromUtf8(servedPath(batch()[c.failing]))).toString();
    const auto expand = [&](QString text) {
        return text.replace(u"%dest"_s, dest).replace(u"%url"_s, failingUrl);
    };
    QCOMPARE(outcome.ok, c.failing < 0);
    QCOMPARE(outcome.error, expand(c.error));
    QCOMPARE(warnings.warnings(),
             c.warning.isEmpty() ? QStringList() : QStringList { expand(c.warning) });

    // Entries before the failing one are in place; it and those after it are as they were.
    const int installed = c.failing < 0 ? kFiles : c.failing;
    for (int i = 0; i < kFiles; ++i) {
        const QString path = pathIn(dest, files[i].localfile);
        if (i == c.folderAt)
            QCOMPARE(readFile(path + u"/inside"_s), QByteArray("kept"));
        else
            QCOMPARE(readFile(path), i < installed ? batch()[i].content : oldContent(i));
    }
    if (c.laterRequested >= 0)
        QCOMPARE(server.requestCount(servedPath(batch()[c.laterRequested])), 1);
    // Whatever was staged is gone: at once when everything went in; after a failure as soon as
    // the workers still busy with dropped files notice.
    if (c.failing < 0)
        QVERIFY2(!QFileInfo::exists(QDir(dest).filePath(kStaging)),
                 qPrintable(stagedFiles(dest).join(u", ")));
    else
        QTRY_VERIFY2(!QFileInfo::exists(QDir(dest).filePath(kStaging)),
                     qPrintable(stagedFiles(dest).join(u", ")));

    // Reports in list order, however the downloads overlapped.
    qint64 total = 0;
    for (const VelFile& file : files)
        total += file.packedsize;
    QStringList expected;
    qint64 done = 0;
    for (int i = 0; i < installed; ++i) {
        done += files[i].packedsize;
        expected += { u"~%1"_s.arg(i + 1), InstallLog::progressEntry(done, total, i + 1, kFiles) };
    }
    if (c.failing >= 0)
        expected += u"~%1"_s.arg(c.failing + 1);
    QCOMPARE(log.reports(c.failing >= 0).join(u" | "), expected.join(u" | "));
    QCOMPARE(outcome.callbacks, 1);
}

void tst_Installer::killedInstallationLeavesOnlyItsStagedFiles()
{
    // A package whose second file stalls halfway for the first two installations: one is killed
    // there, the other keeps waiting while a third installs the package in full.
    const PublishedFile small = publish(u"small.bin"_s, u"files/small"_s, sampleContent(41, 5000));
    const PublishedFile large
        = publish(u"data/large.bin"_s, u"files/large"_s, sampleContent(42, 4 << 20));
    const VelPackageDoc doc { u"2.0"_s, u"small.bin"_s, QString(), { small.entry, large.entry } };
    int largeRequests = 0;
    HttpTestServer server([&](const HttpTestRequest& request) {
        if (request.path() == "/launcher/linux/package.json")
            return HttpTestReply::ok(packageDocumentJson(doc));
        if (request.path() == servedPath(small))
            return HttpTestReply::ok(small.packed);
        if (request.path() != servedPath(large))
            return HttpTestReply::withStatus(404);
        if (largeRequests++ >= 2)
            return HttpTestReply::ok(large.packed);
        HttpTestReply stalled = HttpTestReply::ok(large.packed);
        stalled.cutAfter = large.packed.size() / 2;
        stalled.hold = true;
        return stalled;
    });
    const QUrl packageUrl = server.url(u"/launcher/linux/package.json"_s);

    QTemporaryDir root;
    const QString dest = root.filePath(u"vanor"_s);
    const QString largePath = pathIn(dest, large.entry.localfile);
    QVERIFY(writeFile(largePath, "old large"));
    // Game files whose names only look like the installer's are no business of its clean-up.
    const QStringList lookalikes = { u"data/run-AbC123/0-0"_s, u".zephyn-staging.bak/run-x/1-0"_s };
    for (const QString& name : lookalikes)
        QVERIFY(writeFile(pathIn(dest, name), "game"));

    // Each installation stalls with part of the large file staged in a folder of its own.
    const auto stagedIn = [&](const QString& run) {
        const QDir folder(QDir(dest).filePath(kStaging + u'/' + run));
        for (const QFileInfo& file : folder.entryInfoList(QDir::Files)) {
            if (file.size() > 0)
                return true;
        }
        return false;
    };
    const auto startStalled = [&](QProcess& process) {
        const QStringList before = runFolders(dest);
        process.start(QStringLiteral(INSTALLPROBE), { packageUrl.toString(), dest });
        process.waitForStarted();
        QString run;
        (void)QTest::qWaitFor(
            [&] {
                for (const QString& folder : runFolders(dest)) {
                    if (!before.contains(folder) && stagedIn(folder))
                        run = folder;
                }
                return !run.isEmpty();
            },
            30000);
        return run;
    };
    QProcess killed;
    const QString killedRun = startStalled(killed);
    QVERIFY(!killedRun.isEmpty());
    killed.kill(); // SIGKILL: no chance to clean up
    QVERIFY(killed.waitForFinished());
    QCOMPARE(runFolders(dest), QStringList { killedRun });
    QVERIFY(stagedIn(killedRun));
    QCOMPARE(readFile(largePath), QByteArray("old large"));

    QProcess waiting;
    const QString waitingRun = startStalled(waiting);
    QVERIFY(!waitingRun.isEmpty());

    // The next installation removes what the killed one left, not what the waiting one holds.
    WaitingClient client;
    QString error;
    QVERIFY2(client.installPackage(packageUrl, doc, dest, &error), qPrintable(error));
    QCOMPARE(readFile(largePath), large.content);
    QCOMPARE(runFolders(dest), QStringList { waitingRun });
    for (const QString& name : lookalikes)
        QCOMPARE(readFile(pathIn(dest, name)), QByteArray("game"));

    waiting.kill();
    QVERIFY(waiting.waitForFinished());
    QVERIFY2(client.installPackage(packageUrl, doc, dest, &error), qPrintable(error));
    QVERIFY(!QFileInfo::exists(QDir(dest).filePath(kStaging)));
}

void tst_Installer::resume_data()
{
    QTest::addColumn<int>("retries"); // 0: the cut ends the run, and the next run resumes
    QTest::addColumn<QByteArray>("etagAfter");
    QTest::addColumn<bool>("honoursRanges");
    QTest::addColumn<bool>("resumes");

    QTest::newRow("next run: the rest") << 0 << QByteArray("\"v1\"") << true << true;
    QTest::newRow("next run: the file changed") << 0 << QByteArray("\"v2\"") << true << false;
    QTest::newRow("next run: the server sends all") << 0 << QByteArray("\"v1\"") << false << false;
    QTest::newRow("a retry: the rest") << 2 << QByteArray("\"v1\"") << true << true;
    QTest::newRow("a retry: the server sends all") << 2 << QByteArray("\"v1\"") << false << false;
}

void tst_Installer::resume()
{
    QFETCH(int, retries);
    QFETCH(QByteArray, etagAfter);
    QFETCH(bool, honoursRanges);
    QFETCH(bool, resumes);

    // Bytes that do not compress, so that the packed file is large enough to be kept.
    QByteArray content(2 << 20, Qt::Uninitialized);
    QRandomGenerator random(7);
    random.fillRange(reinterpret_cast<quint32*>(content.data()), content.size() / 4);
    const PublishedFile large = publish(u"data/large.bin"_s, u"files/large"_s, content);
    const qint64 cut = large.packed.size() * 9 / 10;
    QVERIFY(large.packed.size() > (1 << 20));
    int served = 0;
    qint64 sent = 0; // body bytes the server sent after the cut
    HttpTestServer server([&](const HttpTestRequest& request) {
        HttpTestRequest asked = request;
        if (!honoursRanges)
            asked.headers.remove("range");
        const bool first = served++ == 0;
        HttpTestReply reply = HttpTestReply::ranged(
            asked, large.packed, first ? QByteArray("\"v1\"") : etagAfter, first ? cut : -1);
        if (!first)
            sent += reply.body.size();
        return reply;
    });
    const QUrl packageUrl = server.url(u"/launcher/linux/package.json"_s);
    QTemporaryDir root;
    const QString dest = root.filePath(u"vanor"_s);

    WaitingClient client;
    TransferPolicy policy;
    policy.retries = retries;
    policy.backoffMs = 1;
    client.setTransferPolicy(policy);
    QString error;
    if (retries == 0) {
        LogCapture log;
        QVERIFY(!Access::installFiles(client, packageUrl, { large.entry }, dest, &error));
        QVERIFY2(error.startsWith(u"Download failed: "_s), qPrintable(error));
        // What arrived stays for the next run, with the file's validator, once the worker
        // that wrote it has let go of the run's folder.
        QTRY_COMPARE(runFolders(dest), QStringList { u"kept"_s });
        QStringList kept;
        QDirIterator it(QDir(dest).filePath(kStaging + u"/kept"_s), QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            kept.append(it.next());
        QCOMPARE(kept.size(), 2);
        kept.sort();
        QCOMPARE(QFileInfo(kept.at(0)).fileName(), large.entry.packedhash);
        QVERIFY(QFileInfo(kept.at(0)).size() > 0);
        QVERIFY(QFileInfo(kept.at(0)).size() <= cut);
        QCOMPARE(readFile(kept.at(1)), QByteArray("\"v1\""));
    }
    QVERIFY2(Access::installFiles(client, packageUrl, { large.entry }, dest, &error),
             qPrintable(error));
    QCOMPARE(readFile(pathIn(dest, large.entry.localfile)), content);
    // The rest was asked for from the last byte that arrived (what a reply still held when the
    // connection broke may be lost with it).
    const HttpTestRequest last = server.requests().constLast();
    const QByteArray range = last.headers.value("range");
    QVERIFY2(range.startsWith("bytes=") && range.endsWith('-'), range.constData());
    const qint64 from = range.mid(6, range.size() - 7).toLongLong();
    QVERIFY(from > 0 && from <= cut);
    QCOMPARE(last.headers.value("if-range"), QByteArray("\"v1\""));
    // Resumed, only the missing bytes came again; otherwise all of them.
    QCOMPARE(sent, resumes ? large.packed.size() - from : large.packed.size());
    // Nothing is kept once the file is in place.
    QVERIFY(!QFileInfo::exists(QDir(dest).filePath(kStaging)));
}

void tst_Installer::wholeKeptFileIsNotFetched_data()
{
    QTest::addColumn<bool>("damaged"); // a byte of the kept file is not the server's
    QTest::addColumn<int>("requests"); // of the packed file

    QTest::newRow("kept whole") << false << 0;
    QTest::newRow("kept whole, but not the file") << true << 1;
}

// A run that received all of a packed file but did not put it in place (killed, a full disk)
// leaves it kept whole: the next run decodes it from disk instead of fetching it again, unless
// its digest says it is not the file.
void tst_Installer::wholeKeptFileIsNotFetched()
{
    QFETCH(bool, damaged);
    QFETCH(int, requests);
    QByteArray content(2 << 20, Qt::Uninitialized);
    QRandomGenerator random(9);
    random.fillRange(reinterpret_cast<quint32*>(content.data()), content.size() / 4);
    const PublishedFile large = publish(u"data/large.bin"_s, u"files/large"_s, content);
    QVERIFY(large.packed.size() > (1 << 20));
    HttpTestServer server([&](const HttpTestRequest& request) {
        return HttpTestReply::ranged(request, large.packed, "\"v1\"");
    });
    const QUrl packageUrl = server.url(u"/launcher/linux/package.json"_s);
    QTemporaryDir root;
    const QString dest = root.filePath(u"vanor"_s);
    QVERIFY(QDir().mkpath(dest));
    const QString kept = KeptDownloads::folder(dest, packageUrl, true);
    QVERIFY(!kept.isEmpty());
    QByteArray bytes = large.packed;
    if (damaged)
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 1);
    QVERIFY(writeFile(kept + u'/' + large.entry.packedhash, bytes));
    QVERIFY(writeFile(kept + u'/' + large.entry.packedhash + u".validator"_s, "\"v1\""));

    WaitingClient client;
    QString error;
    QVERIFY2(Access::installFiles(client, packageUrl, { large.entry }, dest, &error),
             qPrintable(error));
    QCOMPARE(readFile(pathIn(dest, large.entry.localfile)), content);
    QCOMPARE(server.requestCount(), requests);
    if (requests > 0) // the whole file, not a part after the damaged bytes
        QVERIFY(!server.requests().constFirst().headers.contains("range"));
    QVERIFY(!QFileInfo::exists(QDir(dest).filePath(kStaging)));
}

void tst_Installer::packedFileListedTwiceIsFetchedOnce_data()
{
    QTest::addColumn<int>("copies"); // entries listing the same packed file
    QTest::addColumn<bool>("firstInstalled"); // the first of them is in place already

    QTest::newRow("two entries") << 2 << false;
    QTest::newRow("five entries") << 5 << false;
    QTest::newRow("three entries, the first in place") << 3 << true;
}

// Entries that list the same packed file with the same bytes under other names: it is fetched
// once in a run, and the others are copies of the file put in place.
void tst_Installer::packedFileListedTwiceIsFetchedOnce()
{
    QFETCH(int, copies);
    QFETCH(bool, firstInstalled);
    const QByteArray content = sampleContent(51, 300 << 10);
    const PublishedFile shared = publish(u"data/0.pak"_s, u"files/shared"_s, content);
    QVector<VelFile> entries;
    for (int k = 0; k < copies; ++k) {
        VelFile entry = shared.entry;
        entry.localfile = u"data/%1.pak"_s.arg(k);
        entries.append(entry);
    }
    HttpTestServer server([&](const HttpTestRequest&) { return HttpTestReply::ok(shared.packed); });
    const QUrl packageUrl = server.url(u"/launcher/linux/package.json"_s);
    QTemporaryDir root;
    const QString dest = root.filePath(u"vanor"_s);
    if (firstInstalled)
        QVERIFY(writeFile(pathIn(dest, entries[0].localfile), content));

    WaitingClient client;
    QString error;
    QVERIFY2(Access::installFiles(client, packageUrl, entries, dest, &error), qPrintable(error));
    for (const VelFile& entry : std::as_const(entries))
        QCOMPARE(readFile(pathIn(dest, entry.localfile)), content);
    QCOMPARE(server.requestCount(), 1);
    QVERIFY(!QFileInfo::exists(QDir(dest).filePath(kStaging)));
}

void tst_Installer::spaceNeeded()
{
    QTemporaryDir root;
    const QString dest = root.path();
    QVERIFY(QDir().mkpath(dest + u"/data"_s));
    const auto entry = [](const QString& localfile, qint64 size) {
        VelFile file;
        file.localfile = localfile;
        file.unpackedsize = size;
        file.packedsize = qint64(1) << 62; // packed sizes play no part
        return file;
    };
    const auto writeOld = [&](const QString& localfile, qint64 size) {
        QFile file(pathIn(dest, localfile));
        return file.open(QIODevice::WriteOnly) && file.write(QByteArray(size, 'o')) == size;
    };
    QVERIFY(writeOld(u"data/grows.bin"_s, 600));
    QVERIFY(writeOld(u"data/shrinks.bin"_s, 5000));
    QVERIFY(writeOld(u"data/installed.bin"_s, 10));
    const QVector<VelFile> files {
        entry(u"data/new.bin"_s, 1000),     entry(u"data/grows.bin"_s, 800),
        entry(u"data/shrinks.bin"_s, 3000), entry(u"data/installed.bin"_s, 90000),
        entry(u"../outside.bin"_s, 70000),  entry(u"data/negative.bin"_s, -5)
    };
    // The new file and the growth of another, plus the most that one file staged beside its old
    // copy holds twice (the smaller of the two: 3000 of the shrinking file, 600 of the growing
    // one); what is installed already adds nothing.
    QCOMPARE(Installer::spaceNeeded(files, { true, true, true, false, false, true }, dest),
             qint64(1000 + 200 + 3000));
    QCOMPARE(Installer::spaceNeeded(files, { false, true, false, false, false, false }, dest),
             qint64(200 + 600));
    // A file that replaces nothing is staged beside nothing: a first installation asks only for
    // what it adds.
    QCOMPARE(Installer::spaceNeeded(files, { true, false, false, false, true, false }, dest),
             qint64(1000 + 70000));
    QCOMPARE(Installer::spaceNeeded(files, {}, dest), qint64(0));
    // Sizes no disk holds stop at the largest value instead of wrapping.
    QCOMPARE(Installer::spaceNeeded({ entry(u"a"_s, std::numeric_limits<qint64>::max()),
                                      entry(u"b"_s, std::numeric_limits<qint64>::max()) },
                                    { true, true }, dest),
             std::numeric_limits<qint64>::max());
}

void tst_Installer::notEnoughSpace_data()
{
    QTest::addColumn<bool>("package");
    QTest::newRow("package") << true;
    QTest::newRow("assets") << false;
}

void tst_Installer::notEnoughSpace()
{
    QFETCH(bool, package);

    // A file no disk holds: the installation fails before anything is fetched or marked.
    PublishedFile huge = publish(u"data/huge.bin"_s, u"files/huge"_s, sampleContent(5, 1000));
    huge.entry.unpackedsize = qint64(1) << 60;
    const PublishedFile small = publish(u"small.bin"_s, u"files/small"_s, sampleContent(6, 1000));
    HttpTestServer server([&](const HttpTestRequest&) { return HttpTestReply::ok(small.packed); });
    const QUrl url = server.url(u"/launcher/linux/package.json"_s);
    QTemporaryDir root;
    const QString dest = root.filePath(u"vanor"_s);
    VelPackageDoc doc;
    doc.version = u"2"_s;
    doc.files = { small.entry, huge.entry };
    WaitingClient client;
    LogCapture log;
    const InstallOutcome outcome = runInstall([&](PackageClient::InstallCallback done) {
        if (package)
            client.installPackageAsync(url, doc, dest, std::move(done));
        else
            client.installAssetsAsync(url, doc.files, u"assets-2"_s, dest, std::move(done));
    });
    QVERIFY(!outcome.ok);
    const QString free = outcome.error.section(u", "_s, 1);
    // 2^60 bytes to grow by; a new file is staged beside nothing.
    QCOMPARE(outcome.error, u"Not enough disk space: 1.2 EB needed, "_s + free);
    QVERIFY2(QRegularExpression(u"^[0-9]+(\\.[0-9])? [kMGTPE]?B free in "_s
                                + QRegularExpression::escape(dest) + u'$')
                 .match(free)
                 .hasMatch(),
             qPrintable(free));
    QCOMPARE(log.warnings(), QStringList { outcome.error });
    QCOMPARE(outcome.callbacks, 1);
    QCOMPARE(server.requestCount(), 0);
    QVERIFY(!QFileInfo::exists(pathIn(dest, small.entry.localfile)));
    QCOMPARE(QDir(dest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

QTEST_GUILESS_MAIN(tst_Installer)
#include "tst_installer.moc"
