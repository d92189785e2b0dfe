// Per-file chunk lists end to end: trees the real publisher writes, served byte for byte by the
// test server, installed and updated by the launcher's client; and the table's own reader.
#include "installfixture.h"
#include "launcher/base/digest.h"
#include "launcher/client/package.h"
#include "launcher/documents/chunklists.h"
#include "logcapture.h"
#include "publishedtree.h"
#include "waitingclient.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

const QString kDocumentPath = u"launcher/packages/vanor/linux-x86_64/package.json"_s;

// Requests of the whole chunk index: a ".chunks" beside a document, not a file's list.
int indexRequests(const QList<HttpTestRequest>& requests)
{
    return int(std::count_if(requests.cbegin(), requests.cend(), [](const HttpTestRequest& r) {
        return r.path().endsWith(".chunks") && !r.path().startsWith("/launcher/chunks/lists/");
    }));
}

// The chunk reference of the tree's package document.
QJsonObject chunkReferenceOf(const QString& tree)
{
    return QJsonDocument::fromJson(readFile(pathIn(tree, kDocumentPath)))
        .object()
        .value(u"chunks")
        .toObject();
}

QString tablePathOf(const QString& tree)
{
    return QFileInfo(pathIn(tree, kDocumentPath)).path() + u'/'
        + chunkReferenceOf(tree).value(u"lists").toObject().value(u"url").toString();
}

// Where the list of the file with `bytes` lies below the tree, by the tree's table.
QString listPathOf(const QString& tree, const QByteArray& bytes)
{
    ChunkListTable table;
    ListedFile listed;
    if (!table.read(readFile(tablePathOf(tree)), nullptr)
        || !table.find(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256), bytes.size(),
                       &listed)
        || !listed.hasList())
        return {};
    return chunkListLocation(listed.list);
}

QVector<ChunkedFile> sampleFiles()
{
    const ChunkSizes sizes = ChunkSizes::forAverage(kDefaultChunkAverage);
    QVector<ChunkedFile> files;
    for (int f = 0; f < 3; ++f) {
        ChunkedFile file { QByteArray(32, char(f * 16)), 0, {} };
        for (int c = 0; c < f; ++c) {
            const quint32 size = c + 1 < f ? sizes.average : 1000;
            // A file of one chunk is that chunk: their digests are one.
            const QByteArray digest = f == 1 ? file.digest : QByteArray(32, char(f * 16 + c + 1));
            file.chunks.append({ digest, size, size / 2 });
            file.size += size;
        }
        files.append(file);
    }
    return files;
}

} // namespace

class tst_ChunkLists : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void update_data();
    void update();
    void damagedTable_data();
    void damagedTable();
};

void tst_ChunkLists::update_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("both"); // the update changes other.bin too
    QTest::addColumn<int>("lists"); // chunk lists fetched by the update
    QTest::addColumn<int>("indexes"); // whole chunk indexes fetched by it
    QTest::addColumn<int>("packed"); // packed files fetched by it
    QTest::addColumn<QString>("warning"); // the start of one warning logged; empty: none

    const QString list = u"The chunk list http://127.0.0.1:"_s;
    const QString table = u"The chunk list table http://127.0.0.1:"_s;
    QTest::newRow("one file changed") << QString() << false << 1 << 0 << 0 << QString();
    QTest::newRow("two files changed") << QString() << true << 2 << 0 << 0 << QString();
    // The table is in the signed record beside its document; the lists are named in it.
    QTest::newRow("a signed tree") << u"signed"_s << false << 1 << 0 << 0 << QString();
    // The delta's cost is weighed against the chunks its file's list names.
    QTest::newRow("with deltas") << u"deltas"_s << false << 1 << 0 << 0 << QString();
    QTest::newRow("the list's bytes are not its digest's")
        << u"flipped"_s << true << 2 << 0 << 1 << list;
    QTest::newRow("a signed tree, the list's bytes are not its digest's")
        << u"signed, flipped"_s << true << 2 << 0 << 1 << list;
    QTest::newRow("the list is longer than the table says")
        << u"longer"_s << true << 2 << 0 << 1 << list;
    QTest::newRow("the list is shorter than the table says")
        << u"shorter"_s << true << 2 << 0 << 1 << list;
    QTest::newRow("the list is missing") << u"404"_s << true << 2 << 0 << 1 << list;
    QTest::newRow("the table's bytes are not its digest's")
        << u"table flipped"_s << false << 0 << 1 << 0 << table;
    // Launchers and trees from before lists: the whole index, as ever.
    QTest::newRow("a tree without lists") << u"no lists"_s << false << 0 << 1 << 0 << QString();
}

// Version 2 changes big.bin (and other.bin) of a tree of 44 files: the update fetches the chunk
// lists of what it changes instead of the whole index; a list that fails sends its file, and only
// that one, to its packed file, and the files end the same.
void tst_ChunkLists::update()
{
    QFETCH(QString, fault);
    QFETCH(bool, both);
    QFETCH(int, lists);
    QFETCH(int, indexes);
    QFETCH(int, packed);
    QFETCH(QString, warning);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Many files of one chunk give the index the weight a game's has beside one file's list.
    QHash<QString, QByteArray> v1 { { u"big.bin"_s, sampleContent(41, 700 << 10) },
                                    { u"other.bin"_s, sampleContent(43, 400 << 10) },
                                    { u"bin/vanor"_s, "#!/bin/sh\necho vanor\n" } };
    for (int i = 0; i < 40; ++i)
        v1.insert(u"data/%1.bin"_s.arg(i), sampleContent(100 + i, 12000));
    QHash<QString, QByteArray> v2 = v1;
    for (const QString& name :
         both ? QStringList { u"big.bin"_s, u"other.bin"_s } : QStringList { u"big.bin"_s }) {
        QByteArray changed = v1.value(name);
        changed.replace(changed.size() / 2, 4096, QByteArray(4096, 'x'));
        v2.insert(name, changed);
    }
    const QString tree = pathIn(root.path(), u"tree"_s);
    QVERIFY(writeBuild(pathIn(root.path(), u"b1"_s), v1));
    QVERIFY(writeBuild(pathIn(root.path(), u"b2"_s), v2));
    QStringList options { u"--level"_s, u"1"_s, u"--delta-versions"_s,
                          fault == u"deltas" ? u"3"_s : u"0"_s };
    QByteArray publicKey;
    const bool signedTree = fault.startsWith(u"signed");
    if (signedTree) {
        const QString key = pathIn(root.path(), u"key"_s);
        publicKey = makeSigningKey(key);
        QVERIFY(!publicKey.isEmpty());
        options << u"--signing-key"_s << key;
    }
    QString failure = publishTree(tree, pathIn(root.path(), u"b1"_s), u"1"_s, options);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    QHash<QByteArray, HttpTestReply> faults;
    HttpTestServer server(servingTree(tree, faults));
    const QUrl packageUrl = server.url(u'/' + kDocumentPath);
    const QString dest = pathIn(root.path(), u"vanor"_s);
    WaitingClient client;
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
    // A first installation needs every file: one index costs less than all their lists.
    QCOMPARE(indexRequests(server.requests()), 1);
    QCOMPARE(countOf(server.requests(), "/launcher/chunks/lists/"), 0);

    failure = publishTree(tree, pathIn(root.path(), u"b2"_s), u"2"_s, options);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const QString bigList = listPathOf(tree, v2.value(u"big.bin"_s));
    QVERIFY(!bigList.isEmpty());
    const QByteArray bigListPath = '/' + bigList.toUtf8();
    const QByteArray listBytes = readFile(pathIn(tree, bigList));
    if (fault == u"404")
        faults.insert(bigListPath, HttpTestReply::withStatus(404));
    if (fault.endsWith(u"flipped") && !fault.startsWith(u"table")) {
        QByteArray flipped = listBytes;
        flipped[flipped.size() - 1] = char(flipped.at(flipped.size() - 1) ^ 1);
        faults.insert(bigListPath, HttpTestReply::ok(flipped));
    }
    if (fault == u"longer")
        faults.insert(bigListPath, HttpTestReply::ok(listBytes + QByteArray(4096, '\0')));
    if (fault == u"shorter")
        faults.insert(bigListPath, HttpTestReply::ok(listBytes.chopped(40)));
    if (fault == u"table flipped") {
        const QString path = tablePathOf(tree);
        QByteArray flipped = readFile(path);
        flipped[40] = char(flipped.at(40) ^ 1);
        faults.insert('/' + QDir(tree).relativeFilePath(path).toUtf8(), HttpTestReply::ok(flipped));
    }
    if (fault == u"no lists") {
        QJsonObject document
            = QJsonDocument::fromJson(readFile(pathIn(tree, kDocumentPath))).object();
        QJsonObject reference = document.value(u"chunks").toObject();
        reference.remove(u"lists"_s);
        document.insert(u"chunks"_s, reference);
        QVERIFY(writeFile(pathIn(tree, kDocumentPath), QJsonDocument(document).toJson()));
    }
    server.setHandler(servingTree(tree, faults));

    server.clearRequests();
    LogCapture logs;
    if (signedTree) {
        client.beginPublication();
        QCOMPARE(client.publicationRefusal(), QString());
    }
    doc = client.fetchPackage(packageUrl, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(client.installPackage(packageUrl, doc, dest, &error), qPrintable(error));

    for (auto it = v2.cbegin(); it != v2.cend(); ++it)
        QVERIFY2(readFile(pathIn(dest, it.key())) == it.value(), qPrintable(it.key()));
    QVERIFY(!client.hasFileGaps(doc, dest));
    QVERIFY(!QFileInfo::exists(pathIn(dest, u".zephyn-staging"_s)));
    const QList<HttpTestRequest> requests = server.requests();
    QCOMPARE(countOf(requests, "/launcher/chunks/lists/"), lists);
    QCOMPARE(indexRequests(requests), indexes);
    QCOMPARE(countOf(requests, ".chunklists"), fault == u"no lists" ? 0 : 1);
    QCOMPARE(countOf(requests, "/launcher/files/"), packed);
    if (fault == u"deltas") {
        QCOMPARE(countOf(requests, "/launcher/deltas/"), 1);
        QCOMPARE(countOf(requests, "/launcher/chunks/"), lists);
    } else {
        // The changed files that keep their lists come from their chunks.
        QVERIFY(countOf(requests, "/launcher/chunks/") > lists);
    }
    const QStringList warnings = logs.warnings();
    if (warning.isEmpty()) {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
    } else {
        QVERIFY2(std::any_of(warnings.begin(), warnings.end(),
                             [&](const QString& text) { return text.startsWith(warning); }),
                 qPrintable(warnings.join(u'\n')));
    }
}

void tst_ChunkLists::damagedTable_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error"); // empty: read

    const ChunkSizes sizes = ChunkSizes::forAverage(kDefaultChunkAverage);
    const QByteArray good = chunkListTableBytes(sizes, sampleFiles());
    const QString damaged = u"The chunk list table is damaged."_s;
    QTest::newRow("as written") << good << QString();
    QTest::newRow("empty") << QByteArray() << damaged;
    QTest::newRow("cut in a record") << good.chopped(1) << damaged;
    QTest::newRow("a byte more") << good + '\0' << damaged;
    QByteArray format = good;
    format[8] = 2;
    QTest::newRow("another format")
        << format << u"The chunk list table has a format this launcher does not read."_s;
    QByteArray count = good;
    count[28] = char(0xff); // far more files than its bytes hold
    QTest::newRow("a count beyond its bytes") << count << damaged;
    // The empty file (digest 00…) comes first; given a digest above the next one's, the order
    // breaks.
    QByteArray order = good;
    order.replace(36, 32, QByteArray(32, char(32)));
    QTest::newRow("out of order") << order << damaged;
    QByteArray stored = good;
    // The one-chunk file's stored size, after the empty file's record and its own.
    const qsizetype storedAt = 36 + 48 + 48;
    stored.replace(storedAt, 4, QByteArray(4, '\0'));
    QTest::newRow("a chunk stored in no bytes") << stored << damaged;
    QByteArray chunks = good;
    chunks[36 + 48 + 40] = 9; // one chunk of about a kilobyte said to be nine
    QTest::newRow("more chunks than its size allows") << chunks << damaged;
}

// The table as the publisher writes it reads back record by record; damage anywhere fails it.
void tst_ChunkLists::damagedTable()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);

    ChunkListTable table;
    QString why;
    QCOMPARE(table.read(bytes, &why), error.isEmpty());
    QCOMPARE(why, error);
    if (!error.isEmpty())
        return;
    const ChunkSizes sizes = ChunkSizes::forAverage(kDefaultChunkAverage);
    QCOMPARE(table.sizes(), sizes);
    for (const ChunkedFile& file : sampleFiles()) {
        ListedFile listed;
        QVERIFY(table.find(file.digest, file.size, &listed));
        ChunkedFile read;
        if (listed.hasList()) {
            const QByteArray list = chunkListBytes(sizes, file);
            QCOMPARE(listed.listSize(), list.size());
            QVERIFY(readChunkList(list, sizes, listed, &read, &why));
            // A list of another file, though its own bytes are right, is refused.
            ListedFile other = listed;
            other.size += 1;
            QVERIFY(!readChunkList(list, sizes, other, &read, &why));
        } else {
            read = listed.inlined();
        }
        QCOMPARE(read.chunks, file.chunks);
    }
}

QTEST_GUILESS_MAIN(tst_ChunkLists)
#include "tst_chunklists.moc"
