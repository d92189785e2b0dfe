// Binary deltas end to end, and the choice among a file's sources: trees the real publisher
// writes, served byte for byte by the test server, installed and updated by the launcher's
// client; and applyDelta() against real files.
#include "installfixture.h"
#include "launcher/base/digest.h"
#include "launcher/base/mappedread.h"
#include "launcher/client/package.h"
#include "launcher/documents/chunkindex.h"
#include "launcher/install/chunkassembly.h"
#include "launcher/install/delta.h"
#include "launcher/install/installindex.h"
#include "launcher/install/stagingarea.h"
#include "logcapture.h"
#include "publishedtree.h"
#include "waitingclient.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

using namespace Qt::StringLiterals;

namespace {

const QString kDocumentPath = u"launcher/packages/vanor/linux-x86_64/package.json"_s;
constexpr qsizetype kBigSize = 700 << 10;
constexpr qint64 kBombSize = qint64(64) << 20;

QByteArray rawDigest(const QByteArray& bytes)
{
    return QByteArray::fromHex(sha256Hex(bytes).toLatin1());
}

// A zstd frame of `size` zero bytes, a few KiB: with or without its size in its header.
QByteArray zeroFrame(qint64 size, bool declared)
{
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, declared ? 1 : 0);
    if (declared)
        ZSTD_CCtx_setPledgedSrcSize(context, quint64(size));
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    QByteArray buffer(int(ZSTD_CStreamOutSize()), '\0');
    for (qint64 done = 0; done < size; done += zeros.size()) {
        ZSTD_inBuffer in { zeros.constData(), size_t(zeros.size()), 0 };
        const ZSTD_EndDirective mode = done + zeros.size() >= size ? ZSTD_e_end : ZSTD_e_continue;
        size_t left = 0;
        do {
            ZSTD_outBuffer o { buffer.data(), size_t(buffer.size()), 0 };
            left = ZSTD_compressStream2(context, &o, &in, mode);
            out.append(buffer.constData(), qsizetype(o.pos));
        } while (mode == ZSTD_e_end ? left != 0 : in.pos < in.size);
    }
    ZSTD_freeCCtx(context);
    return out;
}

// Puts `delta` where the tree's delta from `from` to `to` lies, and names it in the delta list
// and the package document as a publisher would have.
bool replaceDelta(const QString& tree, const QByteArray& from, const QByteArray& to,
                  const QByteArray& delta)
{
    if (!writeFile(pathIn(tree, deltaLocation(from, to)), delta))
        return false;
    const QString documentPath = pathIn(tree, kDocumentPath);
    QJsonObject document = QJsonDocument::fromJson(readFile(documentPath)).object();
    QJsonObject reference = document.value(u"deltas").toObject();
    const QString listPath
        = pathIn(QFileInfo(documentPath).path(), reference.value(u"url").toString());
    QHash<QByteArray, DeltaRecord> records;
    if (!readDeltaList(readFile(listPath), &records, nullptr)
        || !records.contains(deltaKey(from, to)))
        return false;
    records[deltaKey(from, to)].size = delta.size();
    records[deltaKey(from, to)].sha256 = sha256Hex(delta);
    const QByteArray list = deltaListBytes(records.values());
    reference.insert(u"size"_s, list.size());
    reference.insert(u"sha256"_s, sha256Hex(list));
    document.insert(u"deltas"_s, reference);
    return writeFile(listPath, list) && writeFile(documentPath, QJsonDocument(document).toJson());
}

} // namespace

class tst_Deltas : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void update_data();
    void update();
    void cheaperSourceWins_data();
    void cheaperSourceWins();
    void publisherKeepsWhatDeltasNeed_data();
    void publisherKeepsWhatDeltasNeed();
    void applyDeltaChecks_data();
    void applyDeltaChecks();
    void fileCutShortWhileMapped_data();
    void fileCutShortWhileMapped();
};

void tst_Deltas::update_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("async"); // through the asynchronous calls the session makes
    QTest::addColumn<int>("deltaVersions");
    QTest::addColumn<int>("deltasFetched");
    QTest::addColumn<QString>("warning"); // the one warning logged; empty: none

    const QString without = u"Installing big.bin without its delta: "_s;
    QTest::newRow("the delta") << QString() << false << 3 << 1 << QString();
    QTest::newRow("the delta, asynchronously") << QString() << true << 3 << 1 << QString();
    // The delta list is in the signed record beside its document.
    QTest::newRow("a signed tree") << u"signed"_s << true << 3 << 1 << QString();
    QTest::newRow("a tree without deltas") << QString() << true << 0 << 0 << QString();
    QTest::newRow("deltas turned off") << u"off"_s << true << 3 << 0 << QString();
    QTest::newRow("the delta is missing")
        << u"404"_s << true << 3 << 1 << (without + u"Download failed"_s);
    QTest::newRow("the delta's bytes are not its digest's")
        << u"flipped"_s << true << 3 << 1
        << (without + u"its delta is not the one the delta list names"_s);
    QTest::newRow("a signed tree, the delta's bytes are not its digest's")
        << u"signed, flipped"_s << true << 3 << 1
        << (without + u"its delta is not the one the delta list names"_s);
    QTest::newRow("the delta makes other bytes")
        << u"other bytes"_s << true << 3 << 1
        << (without + u"its delta makes another file than the document lists"_s);
    QTest::newRow("a delta bomb that declares its size")
        << u"bomb declared"_s << true << 3 << 1
        << (without + u"the delta makes %1 bytes, not %2"_s.arg(kBombSize).arg(kBigSize));
    QTest::newRow("a delta bomb that does not")
        << u"bomb undeclared"_s << true << 3 << 1
        << (without + u"the delta does not decode: Destination buffer is too small"_s);
    // Hashed by the check, the file loses its index entry: no delta starts from it.
    QTest::newRow("the installed file changed") << u"changed"_s << true << 3 << 0 << QString();
}

// Version 2 changes 4 KiB in the middle of big.bin: an update fetches its delta, a few hundred
// bytes, instead of a chunk; each fault falls back to the chunks and ends with the same files.
void tst_Deltas::update()
{
    QFETCH(QString, fault);
    QFETCH(bool, async);
    QFETCH(int, deltaVersions);
    QFETCH(int, deltasFetched);
    QFETCH(QString, warning);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QByteArray big = sampleContent(41, kBigSize);
    QByteArray changed = big;
    changed.replace(big.size() / 2, 4096, QByteArray(4096, 'x'));
    const QHash<QString, QByteArray> v1 { { u"big.bin"_s, big },
                                          { u"small.txt"_s, sampleContent(42, 9000) },
                                          { u"bin/vanor"_s, "#!/bin/sh\necho vanor\n" } };
    QHash<QString, QByteArray> v2 = v1;
    v2.insert(u"big.bin"_s, changed);
    const QString tree = pathIn(root.path(), u"tree"_s);
    QVERIFY(writeBuild(pathIn(root.path(), u"b1"_s), v1));
    QVERIFY(writeBuild(pathIn(root.path(), u"b2"_s), v2));
    QStringList options { u"--delta-versions"_s, QString::number(deltaVersions) };
    QByteArray publicKey;
    const bool signedTree = fault.startsWith(u"signed");
    if (signedTree) {
        // A tree signed with a key of the test's own, which the client trusts.
        const QString key = pathIn(root.path(), u"key"_s);
        publicKey = makeSigningKey(key);
        QVERIFY(!publicKey.isEmpty());
        options << u"--signing-key"_s << key;
    }
    QString failure = publishTree(tree, pathIn(root.path(), u"b1"_s), u"1"_s, options);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    qint64 payload = 0;
    QHash<QByteArray, HttpTestReply> faults;
    HttpTestServer server(servingTree(tree, faults, &payload));
    const QUrl packageUrl = server.url(u'/' + kDocumentPath);
    const QString dest = pathIn(root.path(), u"vanor"_s);
    if (fault == u"off")
        qputenv("ZEPHYN_DELTAS", "0");
    WaitingClient client;
    qunsetenv("ZEPHYN_DELTAS");
    client.setDataDir(pathIn(root.path(), u"data"_s));
    if (signedTree) {
        client.setCdnBase(server.url().toString());
        client.setTrustedKeys({ publicKey });
        client.beginPublication();
        QCOMPARE(client.publicationRefusal(), QString());
    }
    QString error;
    VelPackageDoc doc = client.fetchPackage(packageUrl, &error);
    QVERIFY2(client.installPackage(packageUrl, doc, dest, &error), qPrintable(error));

    failure = publishTree(tree, pathIn(root.path(), u"b2"_s), u"2"_s, options);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const QByteArray from = rawDigest(big);
    const QByteArray to = rawDigest(changed);
    const QByteArray deltaPath = '/' + deltaLocation(from, to).toUtf8();
    QCOMPARE(QFileInfo::exists(pathIn(tree, deltaLocation(from, to))), deltaVersions > 0);
    QCOMPARE(readFile(pathIn(tree, kDocumentPath)).contains("\"deltas\""), deltaVersions > 0);
    if (fault == u"404")
        faults.insert(deltaPath, HttpTestReply::withStatus(404));
    if (fault.endsWith(u"flipped")) {
        QByteArray flipped = readFile(pathIn(tree, deltaLocation(from, to)));
        flipped[flipped.size() - 1] = char(flipped.at(flipped.size() - 1) ^ 1);
        faults.insert(deltaPath, HttpTestReply::ok(flipped));
    }
    if (fault == u"other bytes") {
        QByteArray other = changed;
        other[10] = char(other.at(10) ^ 1);
        QTemporaryDir work;
        QByteArray delta;
        QString why;
        QVERIFY(writeFile(pathIn(work.path(), u"old"_s), big));
        QVERIFY(writeFile(pathIn(work.path(), u"new"_s), other));
        QVERIFY(makeDelta(pathIn(work.path(), u"old"_s), pathIn(work.path(), u"new"_s), 3, 1 << 20,
                          &delta, &why));
        QVERIFY(replaceDelta(tree, from, to, delta));
    }
    if (fault.startsWith(u"bomb"))
        QVERIFY(replaceDelta(tree, from, to, zeroFrame(kBombSize, fault == u"bomb declared")));
    if (fault == u"changed") {
        QByteArray edited = big;
        edited[0] = char(edited.at(0) ^ 1);
        QVERIFY(writeFile(pathIn(dest, u"big.bin"_s), edited));
    }
    server.setHandler(servingTree(tree, faults, &payload));

    server.clearRequests();
    payload = 0;
    LogCapture logs;
    if (signedTree) {
        client.beginPublication();
        QCOMPARE(client.publicationRefusal(), QString());
    }
    doc = client.fetchPackage(packageUrl, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QSignalSpy installing(&client, &PackageClient::installing);
    if (async) {
        bool ended = false;
        bool ok = false;
        client.installPackageAsync(packageUrl, doc, dest, [&](bool success, const QString& text) {
            ended = true;
            ok = success;
            error = text;
        });
        QTRY_VERIFY_WITH_TIMEOUT(ended, 120000);
        QVERIFY2(ok, qPrintable(error));
    } else {
        QVERIFY2(client.installPackage(packageUrl, doc, dest, &error), qPrintable(error));
    }
    // Whichever source made them, the files installed are told as written, all of them.
    QVERIFY(!installing.isEmpty());
    QCOMPARE(installing.last().at(0), installing.last().at(1));

    for (auto it = v2.cbegin(); it != v2.cend(); ++it)
        QVERIFY2(readFile(pathIn(dest, it.key())) == it.value(), qPrintable(it.key()));
    QVERIFY(!client.hasFileGaps(doc, dest));
    QVERIFY(!QFileInfo::exists(pathIn(dest, u".zephyn-staging"_s)));
    const QList<HttpTestRequest> requests = server.requests();
    QCOMPARE(countOf(requests, "/launcher/deltas/"), deltasFetched);
    QCOMPARE(countOf(requests, "/launcher/files/"), 0);
    QCOMPARE(countOf(requests, ".deltas"), deltaVersions > 0 && fault != u"off" ? 1 : 0);
    if (deltasFetched > 0 && (fault.isEmpty() || fault == u"signed")) {
        // Its delta alone, far below the chunk it replaces.
        QCOMPARE(countOf(requests, "/launcher/chunks/"), 0);
        QVERIFY2(payload < 4096, qPrintable(QString::number(payload)));
    } else {
        QVERIFY(countOf(requests, "/launcher/chunks/") > 0);
    }
    const QStringList warnings = logs.warnings();
    if (warning.isEmpty()) {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
    } else {
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(warning), qPrintable(warnings.first()));
    }
}

void tst_Deltas::cheaperSourceWins_data()
{
    // Of big.bin: "noise" (chunks store it as it is, LZMA a little larger) or "repeats" (copies
    // of noise far apart, each a little different: LZMA's window sees them, a chunk only itself).
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("update"); // version 1 installed first, then 4 KiB of it changed
    QTest::addColumn<bool>("deltas"); // published with deltas
    QTest::addColumn<bool>("streams"); // the document says the chunk streams are there
    QTest::addColumn<QString>("kept"); // what an earlier run left: "prefix", "whole", "chunks"
    QTest::addColumn<QString>("expected"); // where big.bin comes from

    const QString none;
    QTest::newRow("chunks cheaper: an update of a few KiB")
        << u"noise"_s << true << false << true << none << u"chunks"_s;
    QTest::newRow("packed cheaper: its chunks pack worse than its LZMA file")
        << u"repeats"_s << false << false << true << none << u"packed"_s;
    QTest::newRow("chunks cheaper: noise, one range of its stream")
        << u"noise"_s << false << false << true << none << u"chunks"_s;
    QTest::newRow("no streams, nothing local: the packed file, not a request per chunk")
        << u"noise"_s << false << false << false << none << u"packed"_s;
    QTest::newRow("a kept prefix makes the packed file cheaper")
        << u"noise"_s << false << false << true << u"prefix"_s << u"packed"_s;
    QTest::newRow("a fully kept packed file is decoded from disk")
        << u"noise"_s << false << false << true << u"whole"_s << u"packed"_s;
    QTest::newRow("kept chunks make the chunks cheaper")
        << u"repeats"_s << false << false << false << u"chunks"_s << u"chunks"_s;
    QTest::newRow("a delta below both") << u"noise"_s << true << true << true << none << u"delta"_s;
}

// Before anything is fetched, each file's sources are compared by the bytes they still need
// and the requests these take: the file comes from the cheapest, and the bytes served for it
// are never more than another source would have cost.
void tst_Deltas::cheaperSourceWins()
{
    QFETCH(QString, content);
    QFETCH(bool, update);
    QFETCH(bool, deltas);
    QFETCH(bool, streams);
    QFETCH(QString, kept);
    QFETCH(QString, expected);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const auto noise = [](quint32 seed, qsizetype size) {
        QByteArray bytes(size, Qt::Uninitialized);
        QRandomGenerator(seed).fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                         size / qsizetype(sizeof(quint32)));
        return bytes;
    };
    // Above the size from which packed bytes are kept for a later run.
    QByteArray big = noise(61, 1536 << 10);
    if (content == u"repeats") {
        const QByteArray copy = big.first(256 << 10);
        big.clear();
        for (char c = 0; c < 6; ++c) {
            big += copy;
            for (qsizetype at = big.size() - copy.size(); at < big.size(); at += 4096)
                big[at] = c;
        }
    }
    QByteArray changed = big;
    changed.replace(big.size() / 2, 4096, QByteArray(4096, 'x'));
    const QByteArray executable = "#!/bin/sh\necho vanor\n";
    const QString tree = pathIn(root.path(), u"tree"_s);
    const QStringList options { u"--delta-versions"_s, deltas ? u"3"_s : u"0"_s };
    QVERIFY(writeBuild(pathIn(root.path(), u"b1"_s),
                       { { u"big.bin"_s, big }, { u"bin/vanor"_s, executable } }));
    QString failure = publishTree(tree, pathIn(root.path(), u"b1"_s), u"1"_s, options);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    // What is served for each path.
    QHash<QByteArray, qint64> served;
    qint64 payload = 0;
    const HttpTestServer::Handler serve = servingTree(tree, {}, &payload);
    HttpTestServer server([&](const HttpTestRequest& request) {
        HttpTestReply reply = serve(request);
        served[request.path()] += reply.body.size();
        return reply;
    });
    const QUrl packageUrl = server.url(u'/' + kDocumentPath);
    const QString dest = pathIn(root.path(), u"vanor"_s);
    WaitingClient client;
    client.setDataDir(pathIn(root.path(), u"data"_s));
    QString error;
    QByteArray wanted = big;
    if (update) {
        const VelPackageDoc doc = client.fetchPackage(packageUrl, &error);
        QVERIFY2(client.installPackage(packageUrl, doc, dest, &error), qPrintable(error));
        QVERIFY(writeBuild(pathIn(root.path(), u"b2"_s),
                           { { u"big.bin"_s, changed }, { u"bin/vanor"_s, executable } }));
        failure = publishTree(tree, pathIn(root.path(), u"b2"_s), u"2"_s, options);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        wanted = changed;
    }
    const QString documentPath = pathIn(tree, kDocumentPath);
    QJsonObject document = QJsonDocument::fromJson(readFile(documentPath)).object();
    QJsonObject chunksKey = document.value(u"chunks").toObject();
    QVERIFY(chunksKey.value(u"streams").toBool());
    if (!streams) {
        // As a tree published without them says.
        chunksKey.remove(u"streams"_s);
        document.insert(u"chunks"_s, chunksKey);
        QVERIFY(writeFile(documentPath, QJsonDocument(document).toJson()));
    }

    // Where big.bin's bytes lie in the tree, each way.
    const VelPackageDoc doc = client.fetchPackage(packageUrl, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    VelFile entry;
    for (const VelFile& file : doc.files) {
        if (file.localfile == u"big.bin")
            entry = file;
    }
    const QByteArray packedPath = packageUrl.resolved(QUrl(entry.url)).path().toUtf8();
    const QByteArray packed = readFile(pathIn(tree, QString::fromUtf8(packedPath.mid(1))));
    QCOMPARE(packed.size(), entry.packedsize);
    ChunkCatalog catalog;
    QVERIFY(catalog.read(
        readFile(pathIn(QFileInfo(documentPath).path(), chunksKey.value(u"url").toString())),
        &error));
    QVector<ChunkEntry> chunks;
    QVERIFY(catalog.chunksOf(rawDigest(wanted), wanted.size(), &chunks));
    QVERIFY(chunks.size() > 4);
    QSet<QByteArray> chunkPaths { '/' + chunkStreamLocation(rawDigest(wanted)).toUtf8() };
    qint64 chunkBytes = 0;
    for (const ChunkEntry& chunk : std::as_const(chunks)) {
        chunkPaths.insert('/' + chunkLocation(chunk.digest).toUtf8());
        chunkBytes += chunk.storedSize;
    }
    if (content == u"repeats")
        QVERIFY(chunkBytes > packed.size());
    else
        QVERIFY(chunkBytes < packed.size());

    // What an earlier run left in the staging folder, as it leaves it.
    qint64 keptPrefix = 0;
    if (!kept.isEmpty()) {
        QVERIFY(QDir().mkpath(dest));
        const QString folder = KeptDownloads::folder(dest, packageUrl, true);
        QVERIFY(!folder.isEmpty());
        if (kept == u"chunks") {
            // All but the smallest chunk of big.bin.
            const QString chunkFolder = KeptDownloads::chunkFolder(folder, true);
            const auto smallest = std::min_element(chunks.cbegin(), chunks.cend(),
                                                   [](const ChunkEntry& a, const ChunkEntry& b) {
                                                       return a.storedSize < b.storedSize;
                                                   });
            for (auto it = chunks.cbegin(); it != chunks.cend(); ++it) {
                if (it != smallest)
                    QVERIFY(writeFile(KeptChunks::pathOf(chunkFolder, *it),
                                      readFile(pathIn(tree, chunkLocation(it->digest)))));
            }
        } else {
            keptPrefix = kept == u"whole" ? packed.size() : packed.size() * 2 / 3;
            QVERIFY(writeFile(pathIn(folder, entry.packedhash), packed.first(keptPrefix)));
            QVERIFY(writeFile(pathIn(folder, entry.packedhash + u".validator"_s), "\"tree\""));
        }
    }

    server.clearRequests();
    served.clear();
    LogCapture logs;
    bool ended = false;
    bool ok = false;
    client.installPackageAsync(packageUrl, doc, dest, [&](bool success, const QString& text) {
        ended = true;
        ok = success;
        error = text;
    });
    QTRY_VERIFY_WITH_TIMEOUT(ended, 120000);
    QVERIFY2(ok, qPrintable(error));
    QCOMPARE(readFile(pathIn(dest, u"big.bin"_s)), wanted);
    QCOMPARE(readFile(pathIn(dest, u"bin/vanor"_s)), executable);
    QVERIFY(!QFileInfo::exists(pathIn(dest, u".zephyn-staging"_s)));
    // A choice, not a failure: nothing to say.
    QVERIFY2(logs.warnings().isEmpty(), qPrintable(logs.warnings().join(u'\n')));

    int packedRequests = 0;
    int chunkRequests = 0;
    int deltaRequests = 0;
    qint64 bytes = 0; // served for big.bin
    for (const HttpTestRequest& request : server.requests()) {
        const QByteArray path = request.path();
        packedRequests += path == packedPath ? 1 : 0;
        chunkRequests += chunkPaths.contains(path) ? 1 : 0;
        deltaRequests += path.startsWith("/launcher/deltas/") ? 1 : 0;
    }
    for (auto it = served.cbegin(); it != served.cend(); ++it) {
        if (it.key() == packedPath || chunkPaths.contains(it.key())
            || it.key().startsWith("/launcher/deltas/"))
            bytes += it.value();
    }
    QCOMPARE(packedRequests, expected == u"packed" && kept != u"whole" ? 1 : 0);
    QCOMPARE(chunkRequests > 0, expected == u"chunks");
    QCOMPARE(deltaRequests, expected == u"delta" ? 1 : 0);
    // Never more than the packed file still costs.
    QVERIFY2(bytes <= packed.size() - keptPrefix, qPrintable(QString::number(bytes)));
    if (expected == u"packed")
        QCOMPARE(bytes, packed.size() - keptPrefix);
    if (expected == u"chunks" && !update) {
        // One range of the stream; without streams, only the chunk that was not kept.
        QCOMPARE(chunkRequests, 1);
        QVERIFY(bytes <= chunkBytes);
    }
    // An update of 4 KiB: a few chunks, or a delta of about that size.
    if (update)
        QVERIFY2(bytes < (expected == u"delta" ? 8192 : packed.size() / 4),
                 qPrintable(QString::number(bytes)));
}

void tst_Deltas::publisherKeepsWhatDeltasNeed_data()
{
    QTest::addColumn<int>("deltaVersions");
    QTest::addColumn<int>("listed"); // deltas of big.bin listed after version 5

    QTest::newRow("none") << 0 << 0;
    QTest::newRow("from the version before") << 1 << 1;
    QTest::newRow("from the two before") << 2 << 2;
    QTest::newRow("from the last three (the default)") << -1 << 3;
}

// Five versions of one changing file: the delta list names deltas from the last K versions, the
// tree holds exactly those deltas and the packed files they are made from, and a version that
// changes nothing adds no delta to itself.
void tst_Deltas::publisherKeepsWhatDeltasNeed()
{
    QFETCH(int, deltaVersions);
    QFETCH(int, listed);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString tree = pathIn(root.path(), u"tree"_s);
    QStringList options;
    if (deltaVersions >= 0)
        options << u"--delta-versions"_s << QString::number(deltaVersions);
    QList<QByteArray> versions;
    QStringList packed; // of big.bin, by version
    QByteArray big = sampleContent(51, 300 << 10);
    for (int v = 1; v <= 5; ++v) {
        big.replace(v * 40000, 100, QByteArray(100, char('a' + v)));
        versions.append(big);
        const QString build = pathIn(root.path(), u"b%1"_s.arg(v));
        QVERIFY(writeBuild(build, { { u"big.bin"_s, big }, { u"bin/vanor"_s, "#!/bin/sh\n" } }));
        const QString failure = publishTree(tree, build, QString::number(v), options);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        const QJsonArray files = QJsonDocument::fromJson(readFile(pathIn(tree, kDocumentPath)))
                                     .object()
                                     .value(u"files")
                                     .toArray();
        for (const QJsonValue& file : files) {
            if (file[u"localfile"].toString() == u"big.bin")
                packed.append(QDir::cleanPath(QFileInfo(pathIn(tree, kDocumentPath)).path() + u'/'
                                              + file[u"url"].toString()));
        }
    }
    // The packed files of the versions deltas are made from stay, and those of the version
    // before them for one more publication; older ones go.
    const int k = deltaVersions < 0 ? 3 : deltaVersions;
    for (int v = 1; v <= 5; ++v)
        QVERIFY2(QFileInfo::exists(packed.at(v - 1)) == (v >= 4 - k),
                 qPrintable(QString::number(v)));

    const QString documentPath = pathIn(tree, kDocumentPath);
    const QJsonObject reference
        = QJsonDocument::fromJson(readFile(documentPath)).object().value(u"deltas").toObject();
    QHash<QByteArray, DeltaRecord> records;
    if (listed > 0) {
        const QByteArray list
            = readFile(pathIn(QFileInfo(documentPath).path(), reference.value(u"url").toString()));
        QCOMPARE(sha256Hex(list), reference.value(u"sha256").toString());
        QVERIFY(readDeltaList(list, &records, nullptr));
    } else {
        QVERIFY(reference.isEmpty());
    }
    QCOMPARE(records.size(), listed);
    // The deltas from the last versions to version 5, each one what it says.
    QStringList expected;
    for (int v = 4; v > 4 - listed; --v) {
        const QByteArray key = deltaKey(rawDigest(versions.at(v - 1)), rawDigest(versions.at(4)));
        QVERIFY2(records.contains(key), qPrintable(u"from version %1"_s.arg(v)));
        const QString path = deltaLocation(records[key].from, records[key].to);
        const QByteArray delta = readFile(pathIn(tree, path));
        QCOMPARE(delta.size(), records[key].size);
        QCOMPARE(sha256Hex(delta), records[key].sha256);
        QVERIFY(delta.size() < 4096);
        expected.append(path);
    }
    // Deltas to version 4 stay for one more publication, as packed files do; older ones go.
    QStringList found;
    QDirIterator deltas(pathIn(tree, u"launcher/deltas"_s), QDir::Files,
                        QDirIterator::Subdirectories);
    while (deltas.hasNext())
        found.append(QDir(tree).relativeFilePath(deltas.next()));
    for (const QString& path : std::as_const(found)) {
        const QString name = QFileInfo(path).completeBaseName();
        const QString to = name.section(u'-', 1);
        QVERIFY2(to == sha256Hex(versions.at(4)) || to == sha256Hex(versions.at(3)),
                 qPrintable(path));
    }
    for (const QString& path : std::as_const(expected))
        QVERIFY2(found.contains(path), qPrintable(path));

    // Republishing version 5 as it is changes nothing.
    const QByteArray before = readFile(documentPath);
    const QString failure = publishTree(tree, pathIn(root.path(), u"b5"_s), u"5"_s, options);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(readFile(documentPath), before);
}

void tst_Deltas::applyDeltaChecks_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("why"); // the start of the reason; empty: none

    QTest::newRow("the old file") << QString() << true << QString();
    QTest::newRow("the old file, trusted by its stamp") << u"trusted"_s << true << QString();
    QTest::newRow("another old file")
        << u"other old"_s << false << u"the installed file is not the one the delta starts from"_s;
    // Believed by its stamp, it makes other bytes: the caller's digest check finds them.
    QTest::newRow("another old file, trusted by its stamp")
        << u"other old trusted"_s << true << QString();
    QTest::newRow("a delta cut short") << u"cut"_s << false << u"the delta does not decode"_s;
    QTest::newRow("a delta for a longer file") << u"longer"_s << false << u"the delta makes"_s;
    QTest::newRow("no zstd frame") << u"garbage"_s << false << u"the delta is no zstd frame"_s;
    QTest::newRow("the old file is a link")
        << u"link"_s << false << u"the installed file cannot be read"_s;
}

void tst_Deltas::applyDeltaChecks()
{
    QFETCH(QString, fault);
    QFETCH(bool, ok);
    QFETCH(QString, why);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QByteArray old = sampleContent(61, 200 << 10);
    QByteArray next = old;
    next.replace(1000, 50, QByteArray(50, 'z'));
    const QString oldPath = pathIn(root.path(), u"old"_s);
    const QString newPath = pathIn(root.path(), u"new"_s);
    QVERIFY(writeFile(oldPath, old));
    QVERIFY(writeFile(newPath, next));
    QByteArray delta;
    QString error;
    QVERIFY(makeDelta(oldPath, newPath, 19, 1 << 20, &delta, &error));
    QVERIFY(delta.size() < 1024);
    // Too small a limit: no delta, and no error.
    QByteArray none;
    QVERIFY(!makeDelta(oldPath, newPath, 19, 8, &none, &error));
    QVERIFY(error.isEmpty() && none.isEmpty());

    qint64 size = next.size();
    if (fault.startsWith(u"other old"))
        QVERIFY(writeFile(oldPath, sampleContent(62, old.size())));
    if (fault == u"cut")
        delta.chop(delta.size() / 3);
    if (fault == u"longer")
        size -= 1;
    if (fault == u"garbage")
        delta = "not a frame at all";
    QString readPath = oldPath;
    if (fault == u"link") {
        readPath = pathIn(root.path(), u"link"_s);
        QVERIFY(QFile::link(oldPath, readPath));
    }
    std::optional<FileStamp> stamp;
    if (fault.endsWith(u"trusted")) {
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(oldPath).constData(), &info), 0);
        stamp = FileStamp::of(info);
    }
    const QString stagedPath = pathIn(root.path(), u"staged"_s);
    const int staged = ::open(QFile::encodeName(stagedPath).constData(),
                              O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    QVERIFY(staged >= 0);
    const auto closing = qScopeGuard([staged] { ::close(staged); });
    const DeltaOutcome outcome = applyDelta(readPath, rawDigest(old), stamp, delta, size, staged);
    QCOMPARE(outcome.ok, ok);
    QCOMPARE(outcome.writeError, 0);
    if (why.isEmpty())
        QVERIFY2(outcome.why.isEmpty(), qPrintable(outcome.why));
    else
        QVERIFY2(outcome.why.startsWith(why), qPrintable(outcome.why));
    if (fault.isEmpty() || fault == u"trusted") {
        QCOMPARE(outcome.digest, sha256Hex(next));
        QCOMPARE(readFile(stagedPath), next);
    }
    if (fault == u"other old trusted")
        QVERIFY(outcome.digest != sha256Hex(next));
}

void tst_Deltas::fileCutShortWhileMapped_data()
{
    QTest::addColumn<qint64>("cutTo"); // the file's size once mapped; -1: left as it is
    QTest::addColumn<qint64>("read"); // bytes read from its start
    QTest::addColumn<bool>("ok");

    constexpr qint64 kSize = 1 << 20;
    QTest::newRow("left as it is") << qint64(-1) << kSize << true;
    QTest::newRow("cut to nothing") << qint64(0) << kSize << false;
    QTest::newRow("cut in the middle, read to its end") << kSize / 2 << kSize << false;
    QTest::newRow("cut in the middle, read of what is left") << kSize / 2 << kSize / 2 << true;
}

// An installed file that another program truncates while a delta reads it through a mapping:
// the read stops with a failure, instead of SIGBUS ending the launcher; the thread goes on.
void tst_Deltas::fileCutShortWhileMapped()
{
    QFETCH(qint64, cutTo);
    QFETCH(qint64, read);
    QFETCH(bool, ok);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = pathIn(root.path(), u"old"_s);
    const QByteArray bytes = sampleContent(71, 1 << 20);
    QVERIFY(writeFile(path, bytes));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(fd >= 0);
    const auto closing = qScopeGuard([fd] { ::close(fd); });
    void* mapped = ::mmap(nullptr, size_t(bytes.size()), PROT_READ, MAP_PRIVATE, fd, 0);
    QVERIFY(mapped != MAP_FAILED);
    const auto unmapping = qScopeGuard([&] { ::munmap(mapped, size_t(bytes.size())); });
    if (cutTo >= 0)
        QCOMPARE(::ftruncate(fd, cutTo), 0);

    for (int round = 0; round < 2; ++round) {
        quint64 sum = 0;
        auto sumOf = [&] {
            const auto* data = static_cast<const unsigned char*>(mapped);
            for (qint64 at = 0; at < read; ++at)
                sum += data[at];
        };
        QCOMPARE(readMapped(mapped, size_t(bytes.size()), sumOf), ok);
        if (ok) {
            quint64 expected = 0;
            for (qint64 at = 0; at < read; ++at)
                expected += static_cast<unsigned char>(bytes.at(at));
            QCOMPARE(sum, expected);
        }
    }
}

QTEST_GUILESS_MAIN(tst_Deltas)
#include "tst_deltas.moc"
