// A file assembled from its chunks: copied from files on disk where the bytes are there and still
// right, fetched from the chunk store over HTTP otherwise, every chunk checked by its digest.
#include "installfixture.h"
#include "launcher/base/fileplacement.h"
#include "launcher/documents/cdnlayout.h"
#include "launcher/documents/chunkcodec.h"
#include "launcher/documents/chunker.h"
#include "launcher/install/chunkassembly.h"
#include "launcher/net/transfer.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

const ChunkSizes kSizes = ChunkSizes::forAverage(kDefaultChunkAverage);

QByteArray digestOf(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// The chunks of `data` with their offsets.
QList<std::pair<qint64, QByteArray>> chunksOf(const QByteArray& data)
{
    QList<std::pair<qint64, QByteArray>> chunks;
    qint64 offset = 0;
    Chunker chunker(kSizes);
    const Chunker::Emit keep = [&](const char* bytes, qint64 size) {
        chunks.append({ offset, QByteArray(bytes, size) });
        offset += size;
        return true;
    };
    chunker.add(data.constData(), data.size(), keep);
    chunker.finish(keep);
    return chunks;
}

// Real bytes: this test program's own executable, repeated to 2 MiB.
QByteArray realBytes()
{
    const QByteArray program = readFile(QCoreApplication::applicationFilePath());
    QByteArray bytes;
    while (bytes.size() < (2 << 20))
        bytes += program;
    return bytes.left(2 << 20);
}

// What the CDN holds for a file: its chunk index and the chunks' stored forms by path.
struct Store
{
    QByteArray index;
    QHash<QByteArray, QByteArray> chunks; // by path below the server
};

QByteArray storePath(const QByteArray& digest)
{
    return '/' + chunkLocation(digest).toLatin1();
}

Store storeOf(const QByteArray& data)
{
    Store store;
    ChunkedFile file;
    file.digest = digestOf(data);
    file.size = data.size();
    for (const auto& [offset, chunk] : chunksOf(data)) {
        const QByteArray stored = compressChunk(chunk.constData(), chunk.size(), 3);
        store.chunks.insert(storePath(digestOf(chunk)), stored);
        file.chunks.append({ digestOf(chunk), quint32(chunk.size()), quint32(stored.size()) });
    }
    store.index = chunkIndexBytes(kSizes, { file });
    return store;
}

// The chunk list of `data` as a launcher reads it: from the index, never whole.
QVector<ChunkEntry> chunkListOf(const QByteArray& index, const QByteArray& data)
{
    QByteArray bytes = index;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    ChunkIndexReader reader(&buffer);
    QString error;
    ChunkedFile file;
    if (!reader.readHeader(&error) || !reader.find(digestOf(data), data.size(), &file, &error))
        return {};
    return file.chunks;
}

LocalChunks localOf(const QString& path, const QByteArray& data)
{
    LocalChunks local;
    for (const auto& [offset, chunk] : chunksOf(data))
        local.insert(digestOf(chunk), { path, offset });
    return local;
}

// Chunk requests as the installer issues them, on `nam`.
auto transfersOn(QNetworkAccessManager& nam, int stallSeconds = 30)
{
    return [&nam, stallSeconds](const QUrl& url, TransportFailure*) {
        return new Transfer(&nam, QNetworkRequest(url), TransferPolicy { stallSeconds, 0, 10 });
    };
}

} // namespace

class tst_ChunkAssembly : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void assemble_data();
    void assemble();
    void chunkSharedByTwoFilesIsFetchedOnce();
    void runsComeFromTheStream_data();
    void runsComeFromTheStream();
    void cancelledOwnerIsNotCalled();
    void bytesInFlightAreBounded_data();
    void bytesInFlightAreBounded();
    void storeBase_data();
    void storeBase();
};

void tst_ChunkAssembly::assemble_data()
{
    QTest::addColumn<QString>("disk"); // what lies on disk: "", "old", "same", "old changed"
    QTest::addColumn<QString>("fault"); // of the first chunk fetched
    QTest::addColumn<QString>("fetchError"); // empty: every chunk arrives
    QTest::addColumn<QString>("assemblyError"); // empty: the file is assembled

    QTest::newRow("local chunks only") << u"same"_s << QString() << QString() << QString();
    QTest::newRow("fetched only") << QString() << QString() << QString() << QString();
    QTest::newRow("a mix: update from the old version")
        << u"old"_s << QString() << QString() << QString();
    QTest::newRow("the old version changed since it was indexed")
        << u"old changed"_s << QString() << QString() << QString();
    QTest::newRow("a fetched chunk holds other bytes")
        << QString() << u"other bytes"_s << QString() << u"does not hold the bytes its name says"_s;
    QTest::newRow("a corrupt zstd frame")
        << QString() << u"corrupt"_s << QString() << u"does not hold the bytes its name says"_s;
    QTest::newRow("a chunk larger than its index says")
        << QString() << u"longer"_s << u"is larger than its index says"_s << QString();
    QTest::newRow("a chunk smaller than its index says")
        << QString() << u"shorter"_s << u"is smaller than its index says"_s << QString();
    QTest::newRow("a 404 chunk") << QString() << u"404"_s << u"Download failed"_s << QString();
    // Planted where the first chunk's part is written: nothing outside is written, nothing
    // waits, and the chunk is kept all the same.
    QTest::newRow("a link at a chunk's part")
        << QString() << u"link at part"_s << QString() << QString();
    QTest::newRow("a FIFO at a chunk's part")
        << QString() << u"fifo at part"_s << QString() << QString();
    QTest::newRow("a kept chunk hard-linked outside")
        << QString() << u"hard-linked kept"_s << QString() << QString();
}

void tst_ChunkAssembly::assemble()
{
    QFETCH(QString, disk);
    QFETCH(QString, fault);
    QFETCH(QString, fetchError);
    QFETCH(QString, assemblyError);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray oldBytes = realBytes();
    QByteArray newBytes = oldBytes;
    newBytes.insert(oldBytes.size() * 3 / 10, QByteArray(64 << 10, 'n'));
    newBytes.replace(oldBytes.size() * 7 / 10, 4096, QByteArray(4096, 'e'));
    const QString oldPath = dir.filePath(u"installed/old.bin"_s);
    const QByteArray onDisk = disk == u"same" ? newBytes : oldBytes;
    QVERIFY(writeFile(oldPath, onDisk));
    const LocalChunks local = disk.isEmpty() ? LocalChunks() : localOf(oldPath, onDisk);
    if (disk == u"old changed") {
        QByteArray changed = oldBytes;
        changed[oldBytes.size() / 2] = char(changed[oldBytes.size() / 2] ^ 1);
        QVERIFY(writeFile(oldPath, changed));
    }

    Store store = storeOf(newBytes);
    const QVector<ChunkEntry> list = chunkListOf(store.index, newBytes);
    QVERIFY(!list.isEmpty());
    const QString kept = dir.filePath(u"kept"_s);
    QVERIFY(QDir().mkpath(kept));
    const QVector<ChunkEntry> missing = chunksToFetch(list, local, kept);

    // The fault hits the first chunk to fetch; the index still names its right size unless
    // the server's form is to differ from it.
    if (!fault.isEmpty()) {
        QVERIFY(!missing.isEmpty());
        const ChunkEntry first = missing.first();
        QByteArray& served = store.chunks[storePath(first.digest)];
        if (fault == u"other bytes" || fault == u"corrupt") {
            QByteArray plain;
            QVERIFY(decompressChunk(served, first.size, &plain));
            // A flipped byte whose frame keeps the stored size: the program under test is the
            // data, so which one depends on the build.
            QByteArray other;
            for (qsizetype at = 0; at < plain.size() && other.size() != served.size(); ++at) {
                QByteArray flipped = plain;
                flipped[at] = char(flipped[at] ^ 1);
                other = compressChunk(flipped.constData(), flipped.size(), 3);
            }
            if (fault == u"corrupt") {
                other = served;
                other[other.size() / 2] = char(other[other.size() / 2] ^ 0x55);
            }
            QCOMPARE(other.size(), served.size()); // the same size, so only the bytes tell
            served = other;
        } else if (fault == u"longer") {
            served += '\0';
        } else if (fault == u"shorter") {
            served.chop(1);
        } else if (fault == u"404") {
            store.chunks.remove(storePath(first.digest));
        }
    }

    const QString outside = dir.filePath(u"outside"_s);
    // A hard-linked one holds the very bytes the chunk is stored as: still not ours.
    QVERIFY(writeFile(outside + u"/victim.bin"_s,
                      fault == u"hard-linked kept"
                          ? store.chunks.value(storePath(missing.first().digest))
                          : QByteArray("a player's own file")));
    if (fault.endsWith(u" at part"_s) || fault == u"hard-linked kept") {
        const QString at = KeptChunks::pathOf(kept, missing.first())
            + (fault == u"hard-linked kept" ? QString() : u".part"_s);
        const QByteArray name = QFile::encodeName(at);
        const QByteArray victim = QFile::encodeName(outside + u"/victim.bin"_s);
        if (fault == u"link at part")
            QCOMPARE(::symlink(victim.constData(), name.constData()), 0);
        else if (fault == u"fifo at part")
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        else
            QCOMPARE(::link(victim.constData(), name.constData()), 0);
    }
    const QMap<QString, QString> outsideBefore = folderSnapshot(outside);

    HttpTestServer server;
    server.serveFiles(store.chunks);
    QNetworkAccessManager nam;
    ChunkFetcher fetcher(transfersOn(nam), server.url(u"/"_s), kept);
    int answered = 0;
    QStringList failures;
    for (const ChunkEntry& chunk : missing) {
        fetcher.fetch(1, chunk, [&](bool ok, const QString& why, const TransportFailure*) {
            ++answered;
            if (!ok)
                failures.append(why);
        });
    }
    QTRY_COMPARE(answered, missing.size());
    QCOMPARE(server.requestCount(), missing.size()); // each once, and nothing already on disk
    QCOMPARE(folderSnapshot(outside), outsideBefore);
    if (!fetchError.isEmpty()) {
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures.first().contains(fetchError), qPrintable(failures.first()));
        // Nothing of it is kept: the next run asks again.
        QVERIFY(!KeptChunks::has(kept, missing.first()));
        QCOMPARE(chunksToFetch(list, local, kept), QVector<ChunkEntry> { missing.first() });
        return;
    }
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    QVERIFY(chunksToFetch(list, local, kept).isEmpty());

    StagedFile staged;
    QVERIFY(staged.create(dir.filePath(u"staged.bin"_s)));
    AssemblyCounts counts;
    QString error;
    const QString digest = assembleChunks(list, local, kept, &staged, &counts, &error);
    if (!assemblyError.isEmpty()) {
        QVERIFY(digest.isEmpty());
        QVERIFY2(error.contains(assemblyError), qPrintable(error));
        // A kept chunk that lies goes, so that the next run fetches it again.
        QCOMPARE(chunksToFetch(list, local, kept), QVector<ChunkEntry> { missing.first() });
        return;
    }
    QVERIFY2(!digest.isEmpty(), qPrintable(error));
    QVERIFY(staged.finish());
    QCOMPARE(readFile(dir.filePath(u"staged.bin"_s)), newBytes);
    QCOMPARE(digest, QString::fromLatin1(digestOf(newBytes).toHex()));
    QCOMPARE(counts.written, newBytes.size());
    QCOMPARE(counts.local + counts.kept, list.size());
    if (disk == u"same") {
        QCOMPARE(server.requestCount(), 0);
        QCOMPARE(counts.local, list.size());
    } else if (disk.isEmpty()) {
        QCOMPARE(counts.local, 0);
    } else {
        // The edits cost a few chunks; everything else comes from the old version, unless the
        // old version itself changed where a chunk lay.
        QVERIFY2(missing.size() <= 6, qPrintable(QString::number(missing.size())));
        QVERIFY(counts.local > list.size() / 2);
        QCOMPARE(counts.kept, missing.size());
        if (disk == u"old changed")
            QVERIFY(missing.size() >= 3);
    }
}

void tst_ChunkAssembly::chunkSharedByTwoFilesIsFetchedOnce()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray data = sampleContent(7, 300 << 10);
    const Store store = storeOf(data);
    const QVector<ChunkEntry> list = chunkListOf(store.index, data);
    HttpTestServer server;
    server.serveFiles(store.chunks);
    QNetworkAccessManager nam;
    ChunkFetcher fetcher(transfersOn(nam), server.url(u"/"_s), dir.path());
    int answered = 0;
    for (quint64 owner : { 1, 2 }) {
        for (const ChunkEntry& chunk : list)
            fetcher.fetch(owner, chunk, [&](bool ok, const QString&, const TransportFailure*) {
                answered += ok ? 1 : 0;
            });
    }
    QTRY_COMPARE(answered, 2 * list.size());
    QCOMPARE(server.requestCount(), list.size());
}

void tst_ChunkAssembly::runsComeFromTheStream_data()
{
    QTest::addColumn<QString>("server"); // how it serves the file's chunk stream
    QTest::addColumn<int>("size"); // of the file, random bytes
    QTest::addColumn<int>("streamRequests");
    QTest::addColumn<bool>("singleChunks"); // the rest come one by one from the store

    // Three chunks in the middle lie on disk: the chunks before and after them are two runs.
    QTest::newRow("two runs, a request each") << u"ranges"_s << (1 << 20) << 2 << false;
    QTest::newRow("a run of more than a request's bytes") << u"ranges"_s << (9 << 20) << 4 << false;
    // Both runs are under way before the first answer.
    QTest::newRow("no stream published") << u"404"_s << (1 << 20) << 2 << true;
    QTest::newRow("a server without ranges") << u"no ranges"_s << (1 << 20) << 2 << true;
    QTest::newRow("the first run is cut") << u"cut"_s << (1 << 20) << 2 << true;
    // A server that does not answer fails the chunks after the stream's attempts: asking the
    // same server for them one by one would only wait as long again.
    QTest::newRow("the server falls silent") << u"silent"_s << (1 << 20) << 2 << false;
    // Answers past the part asked for end at its first byte beyond.
    QTest::newRow("an endless 206") << u"endless"_s << (1 << 20) << 2 << true;
    QTest::newRow("every range answered with the rest of the file")
        << u"rest"_s << (1 << 20) << 2 << true;
}

// The chunks a file lacks, in its order: runs of them are one range request of its stream;
// when the stream cannot be had, the store serves each chunk after all.
void tst_ChunkAssembly::runsComeFromTheStream()
{
    QFETCH(QString, server);
    QFETCH(int, size);
    QFETCH(int, streamRequests);
    QFETCH(bool, singleChunks);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator random(size);
    random.fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    const Store store = storeOf(data);
    const QVector<ChunkEntry> list = chunkListOf(store.index, data);
    QVERIFY(list.size() > 8);
    QByteArray stream;
    QVector<ChunkFetcher::Wanted> wanted;
    int answered = 0;
    QStringList failures;
    int unanswered = 0; // failures of a server that did not answer
    const auto done = [&](bool ok, const QString& why, const TransportFailure* failure) {
        ++answered;
        if (!ok)
            failures.append(why);
        unanswered += failure && failure->unreachable ? 1 : 0;
    };
    for (qsizetype k = 0; k < list.size(); ++k) {
        if (k < list.size() / 2 || k >= list.size() / 2 + 3)
            wanted.append({ list[k], stream.size(), done });
        stream += store.chunks.value(storePath(list[k].digest));
    }

    HttpTestServer http([&](const HttpTestRequest& request) {
        if (request.path() != "/stream.zst") {
            const auto it = store.chunks.constFind(request.path());
            return it == store.chunks.constEnd() ? HttpTestReply::withStatus(404)
                                                 : HttpTestReply::ok(it.value());
        }
        HttpTestRequest asked = request;
        if (server == u"404")
            return HttpTestReply::withStatus(404);
        if (server == u"no ranges")
            asked.headers.remove("range");
        if (server == u"silent") {
            // The part's first bytes, then nothing on the open connection.
            HttpTestReply part = HttpTestReply::ranged(asked, stream, "\"s\"");
            part.cutAfter = 100;
            part.hold = true;
            return part;
        }
        if (server == u"rest") {
            const QByteArray range = asked.headers.value("range");
            asked.headers.insert("range", range.left(range.indexOf('-') + 1));
        }
        const bool cut = server == u"cut";
        HttpTestReply reply
            = HttpTestReply::ranged(asked, stream, "\"s\"", cut ? stream.size() / 5 : -1);
        reply.endless = server == u"endless";
        return reply;
    });
    QNetworkAccessManager nam;
    const bool silent = server == u"silent";
    ChunkFetcher fetcher(transfersOn(nam, silent ? 1 : 30), http.url(u"/"_s), dir.path());
    fetcher.fetch(1, wanted, http.url(u"/stream.zst"_s));
    QTRY_COMPARE(answered, wanted.size());
    if (silent) {
        QCOMPARE(unanswered, wanted.size());
        QVERIFY(failures.first().contains(u"No data from the server for 1 s"_s));
        QCOMPARE(http.requestCount(), streamRequests);
        return;
    }
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    for (const ChunkFetcher::Wanted& chunk : std::as_const(wanted))
        QVERIFY(readFile(KeptChunks::pathOf(dir.path(), chunk.chunk))
                == store.chunks.value(storePath(chunk.chunk.digest)));
    const int streamed = http.requestCount("/stream.zst");
    if (server == u"cut")
        // The cut may end the stream before the second run has asked for its part.
        QVERIFY2(streamed >= 1 && streamed <= streamRequests,
                 qPrintable(QString::number(streamed)));
    else
        QCOMPARE(streamed, streamRequests);
    const int chunkRequests = http.requestCount() - streamed;
    if (server == u"endless" || server == u"rest")
        // The part may be whole before its excess arrives: then no chunk is asked for again.
        QVERIFY(chunkRequests <= wanted.size());
    else if (singleChunks)
        QVERIFY(chunkRequests > 0 && chunkRequests <= wanted.size());
    else
        QCOMPARE(chunkRequests, 0);
}

void tst_ChunkAssembly::bytesInFlightAreBounded_data()
{
    QTest::addColumn<int>("chunkSize"); // random bytes: stored about as large
    QTest::addColumn<int>("chunks");
    QTest::addColumn<int>("mostAtOnce");

    QTest::newRow("small chunks: as many requests as allowed")
        << (64 << 10) << 12 << ChunkFetcher::kInFlight;
    QTest::newRow("large chunks: as many as the bytes allow")
        << (12 << 20) << 5 << int(ChunkFetcher::kBytesInFlight / (12 << 20));
    QTest::newRow("a chunk beyond the budget runs alone")
        << int(ChunkFetcher::kBytesInFlight + (1 << 20)) << 2 << 1;
}

// Requests at once are bounded by the bytes they ask for, not only by their number: a large
// chunk is held whole until it is checked.
void tst_ChunkAssembly::bytesInFlightAreBounded()
{
    QFETCH(int, chunkSize);
    QFETCH(int, chunks);
    QFETCH(int, mostAtOnce);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QHash<QByteArray, QByteArray> served;
    QVector<ChunkEntry> list;
    QRandomGenerator random { quint32(chunkSize) };
    for (int k = 0; k < chunks; ++k) {
        QByteArray plain(chunkSize, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32*>(plain.data()), chunkSize / 4);
        const QByteArray stored = compressChunk(plain.constData(), plain.size(), 1);
        list.append({ digestOf(plain), quint32(plain.size()), quint32(stored.size()) });
        served.insert(storePath(digestOf(plain)), stored);
    }
    int arrived = 0;
    int answered = 0;
    int atOnce = 0;
    HttpTestServer server([&](const HttpTestRequest& request) {
        ++arrived;
        atOnce = std::max(atOnce, arrived - answered);
        // A pause, so that whatever may run at once does.
        HttpTestReply reply = HttpTestReply::ok(served.value(request.path()));
        reply.delayMs = 50;
        return reply;
    });
    QNetworkAccessManager nam;
    ChunkFetcher fetcher(transfersOn(nam), server.url(u"/"_s), dir.path());
    QStringList failures;
    for (const ChunkEntry& chunk : std::as_const(list)) {
        fetcher.fetch(1, chunk, [&](bool ok, const QString& why, const TransportFailure*) {
            ++answered;
            if (!ok)
                failures.append(why);
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(answered, chunks, 60000);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    QCOMPARE(arrived, chunks);
    QVERIFY2(atOnce <= mostAtOnce, qPrintable(QString::number(atOnce)));
    QVERIFY(atOnce >= 1);
}

void tst_ChunkAssembly::cancelledOwnerIsNotCalled()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray data = sampleContent(8, 600 << 10);
    const Store store = storeOf(data);
    const QVector<ChunkEntry> list = chunkListOf(store.index, data);
    QVERIFY(list.size() > ChunkFetcher::kInFlight);
    HttpTestServer server;
    server.serveFiles(store.chunks);
    QNetworkAccessManager nam;
    ChunkFetcher fetcher(transfersOn(nam), server.url(u"/"_s), dir.path());
    int cancelledCalls = 0;
    int otherCalls = 0;
    for (const ChunkEntry& chunk : list)
        fetcher.fetch(1, chunk,
                      [&](bool, const QString&, const TransportFailure*) { ++cancelledCalls; });
    fetcher.fetch(2, list.last(), [&](bool ok, const QString&, const TransportFailure*) {
        otherCalls += ok ? 1 : 0;
    });
    fetcher.cancel(1);
    QTRY_COMPARE(otherCalls, 1);
    QTest::qWait(50); // anything still queued for the cancelled owner would arrive now
    QCOMPARE(cancelledCalls, 0);
    QCOMPARE(server.requestCount(), 1);
}

// Where the tree begins in a location: the chunk store's base and the tree path (which the
// launcher maps onto its own CDN base) agree on it.
void tst_ChunkAssembly::storeBase_data()
{
    QTest::addColumn<QUrl>("document");
    QTest::addColumn<QUrl>("base");
    QTest::addColumn<QString>("treePath");
    QTest::newRow("package") << QUrl(u"https://cdn.example/game/launcher/linux/package.json"_s)
                             << QUrl(u"https://cdn.example/game/"_s)
                             << u"launcher/linux/package.json"_s;
    QTest::newRow("package, as published")
        << QUrl(u"https://cdn.example/game/launcher/packages/vanor/linux-x86_64/package.json"_s)
        << QUrl(u"https://cdn.example/game/"_s)
        << u"launcher/packages/vanor/linux-x86_64/package.json"_s;
    QTest::newRow("a base with a folder named launcher")
        << QUrl(u"https://cdn.example/launcher/eu/launcher/packages/vanor/linux/package.json"_s)
        << QUrl(u"https://cdn.example/launcher/eu/"_s)
        << u"launcher/packages/vanor/linux/package.json"_s;
    QTest::newRow("a package named launcher")
        << QUrl(u"https://cdn.example/game/launcher/packages/launcher/linux/package.json"_s)
        << QUrl(u"https://cdn.example/game/"_s)
        << u"launcher/packages/launcher/linux/package.json"_s;
    QTest::newRow("assets") << QUrl(u"http://127.0.0.1:8080/launcher/assets.json?x=1"_s)
                            << QUrl(u"http://127.0.0.1:8080/"_s) << u"launcher/assets.json"_s;
    QTest::newRow("chunk") << QUrl(u"https://cdn.example/launcher/chunks/ab/ab12.zst"_s)
                           << QUrl(u"https://cdn.example/"_s) << u"launcher/chunks/ab/ab12.zst"_s;
    QTest::newRow("outside the tree")
        << QUrl(u"https://cdn.example/package.json"_s) << QUrl() << QString();
}

void tst_ChunkAssembly::storeBase()
{
    QFETCH(QUrl, document);
    QFETCH(QUrl, base);
    QFETCH(QString, treePath);
    QCOMPARE(chunkStoreBase(document), base);
    QCOMPARE(treePathOf(document), treePath);
}

QTEST_GUILESS_MAIN(tst_ChunkAssembly)
#include "tst_chunkassembly.moc"
