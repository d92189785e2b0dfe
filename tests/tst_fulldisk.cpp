// A disk that fails in the middle of an installation: a small file system of the test's own (a
// tmpfs in the private mount namespace ctest runs this test in) that fills up, or turns
// read-only, at the moment the server gets a given request. The installation runs through the
// client's asynchronous form against the in-process server, and every case checks the text, that
// no larger download started, that the kept chunks are gone, and that kept packed bytes serve the
// next run.
#include "installfixture.h"
#include "logcapture.h"
#include "waitingclient.h"

#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

enum class Fault
{
    Full, // the disk has no byte left
    ReadOnly, // the file system is remounted read-only
};

// Where the installation takes its files from.
enum class Source
{
    Chunks,
    Packed,
};

const QByteArray kPackedRequests = kDocumentFolder + "files/";
const QByteArray kChunkRequests = "/launcher/chunks/";

// Bytes no packer makes smaller: the packed file is as large as the file.
QByteArray noise(quint32 seed, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

qint64 freeBytes(const QString& path)
{
    struct statvfs info = {};
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

// Takes all but `room` bytes of the file system at `mount` with a file of its own.
bool leaveRoom(const QString& mount, qint64 room)
{
    const qint64 take = freeBytes(mount) - room;
    if (take <= 0)
        return take == 0;
    const QString path
        = QDir(mount).filePath(u"filler-%1"_s.arg(QRandomGenerator::global()->generate()));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    const bool taken = ::posix_fallocate(fd, 0, take) == 0;
    ::close(fd);
    return taken;
}

// Every file below `root` whose name ends with one of `suffixes`.
QStringList filesEndingWith(const QString& root, const QStringList& suffixes)
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        for (const QString& suffix : suffixes) {
            if (path.endsWith(suffix))
                found.append(path);
        }
    }
    return found;
}

// A 32 MB tmpfs of its own below `root`, unmounted when it goes.
struct SmallDisk
{
    explicit SmallDisk(const QTemporaryDir& root)
        : path(root.filePath(QStringLiteral("disk")))
    {
        mounted = QDir().mkpath(path)
            && QProcess::execute(QStringLiteral("mount"),
                                 { QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                   QStringLiteral("-o"), QStringLiteral("size=32m"),
                                   QStringLiteral("zephyn-fulldisk"), path })
                == 0;
    }
    ~SmallDisk()
    {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), { path });
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    QString path;
    bool mounted = false;
};

} // namespace

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Source)

class tst_FullDisk : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void diskFailsMidInstall_data();
    void diskFailsMidInstall();
    void chunkInstallFitsWhatTheCheckAsks_data();
    void chunkInstallFitsWhatTheCheckAsks();

private:
    // Installs the document at `packageUrl` into `dest` through the asynchronous form.
    static std::pair<bool, QString> install(WaitingClient& client, const QUrl& packageUrl,
                                            const QString& dest);
};

void tst_FullDisk::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("ZEPHYN_TEST_PRIVATE_MOUNTS"))
        QSKIP("needs a private mount namespace: run through ctest -R tst_fulldisk");
}

std::pair<bool, QString> tst_FullDisk::install(WaitingClient& client, const QUrl& packageUrl,
                                               const QString& dest)
{
    QString error;
    const VelPackageDoc doc = client.fetchPackage(packageUrl, &error);
    if (doc.files.isEmpty())
        return { false, error };
    std::optional<std::pair<bool, QString>> outcome;
    QEventLoop loop;
    client.installPackageAsync(packageUrl, doc, dest, [&](bool ok, const QString& text) {
        outcome = { ok, text };
        loop.quit();
    });
    if (!outcome)
        loop.exec();
    return *outcome;
}

void tst_FullDisk::diskFailsMidInstall_data()
{
    QTest::addColumn<Source>("source");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("strikeAt"); // the fault strikes at the first request below it
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<qint64>("room"); // what a full disk has left when the fault strikes
    QTest::addColumn<QString>("error"); // a pattern; "%dest": the installation folder

    const QString noSpace
        = u"^Not enough disk space: [0-9.]+ (bytes|kB|MB) needed, [0-9.]+ (bytes|kB|MB) free in %dest$"_s;
    // Chunks are kept whole before anything is assembled from them.
    QTest::newRow("no space at a chunk write")
        << Source::Chunks << sampleContent(51, 3 << 20) << kChunkRequests << Fault::Full
        << qint64(0) << noSpace;
    QTest::newRow("read-only at a chunk write")
        << Source::Chunks << sampleContent(52, 3 << 20) << kChunkRequests << Fault::ReadOnly
        << qint64(0) << u"^Cannot write %dest/.+\\.zst\\.part: Read-only file system$"_s;
    // Received packed bytes are kept, and the file is decoded beside them: the disk fills in
    // the middle of the file.
    QTest::newRow("no space at a packed-file write")
        << Source::Packed << noise(53, 3 << 20) << kPackedRequests << Fault::Full << qint64(1 << 20)
        << noSpace;
    // A small packed file of a large file: only the staged file fills the disk.
    QTest::newRow("no space at a staged file's write")
        << Source::Packed << sampleContent(54, 4 << 20) << kPackedRequests << Fault::Full
        << qint64(256 << 10) << noSpace;
    QTest::newRow("read-only at a staged file's creation")
        << Source::Packed << sampleContent(55, 4 << 20) << kPackedRequests << Fault::ReadOnly
        << qint64(0) << u"^Cannot write %dest/big.bin: Read-only file system$"_s;
    // After the markers, before the first file: not even the staging folder can be made.
    QTest::newRow("read-only before the first file")
        << Source::Chunks << sampleContent(56, 3 << 20) << kDocumentFolder + "package-"
        << Fault::ReadOnly << qint64(0)
        << u"^Cannot write %dest/\\.zephyn-staging: Read-only file system$"_s;
}

void tst_FullDisk::diskFailsMidInstall()
{
    QFETCH(Source, source);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, strikeAt);
    QFETCH(Fault, fault);
    QFETCH(qint64, room);
    QFETCH(QString, error);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const SmallDisk disk(root);
    QVERIFY(disk.mounted);
    const QString mount = disk.path;
    const QString dest = QDir(mount).filePath(u"vanor"_s);
    const QString staging = QDir(dest).filePath(u".zephyn-staging"_s);

    const ChunkedRelease release = chunkedRelease(u"1"_s, { { u"big.bin"_s, content } });
    const QByteArray packedPath = kDocumentFolder + release.doc.files.first().url.toUtf8();
    const QByteArray packed = release.replies.value(packedPath).body;
    QVERIFY(!packed.isEmpty());
    bool struck = false;
    bool faultMade = false;
    const HttpTestServer::Handler serve = serving(release.replies);
    HttpTestServer server([&](const HttpTestRequest& request) {
        if (request.path().startsWith(strikeAt) && !std::exchange(struck, true)) {
            faultMade = fault == Fault::Full
                ? leaveRoom(mount, room)
                : QProcess::execute(u"mount"_s, { u"-o"_s, u"remount,ro"_s, mount }) == 0;
        }
        // A server with ranges: a later run may go on from kept bytes.
        if (request.path() == packedPath)
            return HttpTestReply::ranged(request, packed, "\"big-1\"");
        return serve(request);
    });
    const QUrl packageUrl = server.url(QString::fromUtf8(kDocumentFolder) + u"package.json"_s);
    WaitingClient client;
    client.setDataDir(root.filePath(u"data"_s));
    client.setChunksEnabled(source == Source::Chunks);
    client.setChunksAlways(source == Source::Chunks);

    {
        LogCapture logs;
        const auto [ok, text] = install(client, packageUrl, dest);
        QVERIFY(struck);
        QVERIFY(faultMade);
        QVERIFY(!ok);
        const QRegularExpression expected(
            QString(error).replace(u"%dest"_s, QRegularExpression::escape(dest)));
        QVERIFY2(expected.match(text).hasMatch(), qPrintable(text));
        // The log names the file and the system's reason.
        QVERIFY2(!logs.warnings().filter(u"Cannot write "_s).isEmpty(),
                 qPrintable(logs.warnings().join(u'\n')));
    }
    if (fault == Fault::ReadOnly)
        QCOMPARE(QProcess::execute(u"mount"_s, { u"-o"_s, u"remount,rw"_s, mount }), 0);

    // No larger download started: chunks stay the only source, and a packed file is asked for
    // once.
    const QList<HttpTestRequest> requests = server.requests();
    QCOMPARE(countOf(requests, kPackedRequests), source == Source::Packed ? 1 : 0);
    if (!strikeAt.startsWith(kChunkRequests) && source == Source::Chunks)
        QCOMPARE(countOf(requests, kChunkRequests), 0);
    QVERIFY(!QFileInfo::exists(QDir(dest).filePath(u"big.bin"_s)));
    // The kept chunks are gone, and nothing is staged.
    QCOMPARE(filesEndingWith(dest, { u".zst"_s, u".zst.part"_s }), QStringList());
    const QString packedHash = release.doc.files.first().packedhash;
    const QStringList kept = filesEndingWith(staging, { packedHash });
    QVERIFY(kept.size() <= 1);
    const qint64 keptSize = kept.isEmpty() ? 0 : QFileInfo(kept.first()).size();
    QVERIFY(keptSize < packed.size());
    if (packed.size() >= (1 << 20) && fault == Fault::Full)
        QVERIFY2(keptSize > 0, "the packed bytes that arrived are kept");

    // With room again the next run completes, going on from the kept bytes.
    for (const QString& filler : QDir(mount).entryList({ u"filler-*"_s }, QDir::Files))
        QVERIFY(QFile::remove(QDir(mount).filePath(filler)));
    server.clearRequests();
    const auto [ok, text] = install(client, packageUrl, dest);
    QVERIFY2(ok, qPrintable(text));
    QCOMPARE(readFile(QDir(dest).filePath(u"big.bin"_s)), content);
    QByteArray range;
    for (const HttpTestRequest& request : server.requests()) {
        if (request.path() == packedPath)
            range = request.headers.value("range");
    }
    if (keptSize > 0)
        QCOMPARE(range, "bytes=" + QByteArray::number(keptSize) + '-');
    QVERIFY(!QFileInfo::exists(staging));
}

void tst_FullDisk::chunkInstallFitsWhatTheCheckAsks_data()
{
    QTest::addColumn<int>("twentieths"); // of what the check asks, left on the disk
    QTest::addColumn<bool>("fits");

    QTest::newRow("what the check asks and a twentieth") << 21 << true;
    QTest::newRow("a little less than the check asks") << 19 << false;
}

// Fetched chunks wait on disk until their file is in place: the check asks for the files and the
// largest file's chunks, and the installation never holds more than that at once.
void tst_FullDisk::chunkInstallFitsWhatTheCheckAsks()
{
    QFETCH(int, twentieths);
    QFETCH(bool, fits);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const SmallDisk disk(root);
    QVERIFY(disk.mounted);
    const QString mount = disk.path;
    const QString dest = QDir(mount).filePath(u"vanor"_s);

    const QHash<QString, QByteArray> contents { { u"a.bin"_s, noise(61, 3 << 20) },
                                                { u"b.bin"_s, noise(62, 3 << 20) },
                                                { u"c.bin"_s, noise(63, 2 << 20) } };
    const ChunkedRelease release = chunkedRelease(u"1"_s, contents);
    qint64 files = 0;
    qint64 largestChunks = 0;
    for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
        files += it.value().size();
        qint64 stored = 0;
        for (const QByteArray& path : release.chunksOf.value(it.key()))
            stored += release.replies.value(path).body.size();
        largestChunks = std::max(largestChunks, stored);
    }
    const qint64 asked = files + largestChunks;
    QVERIFY(leaveRoom(mount, asked * twentieths / 20));

    HttpTestServer server(serving(release.replies));
    WaitingClient client;
    client.setDataDir(root.filePath(u"data"_s));
    // Noise without streams: its packed file would cost less than a request per chunk.
    client.setChunksAlways(true);
    const QUrl packageUrl = server.url(QString::fromUtf8(kDocumentFolder) + u"package.json"_s);
    LogCapture logs;
    const auto [ok, text] = install(client, packageUrl, dest);
    QCOMPARE(countOf(server.requests(), kPackedRequests), 0);
    if (fits) {
        QVERIFY2(ok, qPrintable(text));
        for (auto it = contents.cbegin(); it != contents.cend(); ++it)
            QCOMPARE(readFile(pathIn(dest, it.key())), it.value());
        return;
    }
    // Refused before anything is fetched, with what the check asks.
    QVERIFY(!ok);
    const QString needed
        = QLocale::c().formattedDataSize(asked, 1, QLocale::DataSizeSIFormat) + u" needed"_s;
    QVERIFY2(text.startsWith(u"Not enough disk space: "_s + needed), qPrintable(text));
    QCOMPARE(countOf(server.requests(), kChunkRequests), 0);
}

QTEST_GUILESS_MAIN(tst_FullDisk)
#include "tst_fulldisk.moc"
