// The bytes of an installed file serve as chunk sources whether or not the install index knows
// the file: an installation copied away and back (same paths, new inodes) or a file the player
// put back by hand costs an update what an untouched installation costs.
#include "installfixture.h"
#include "logcapture.h"
#include "waitingclient.h"

#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Bytes no packer makes smaller: every chunk costs what it holds.
QByteArray noise(quint32 seed, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

enum class Before
{
    Untouched,
    CopiedInPlace, // copied elsewhere with `cp -a` and back: every file a new inode
    ReplacedByHand, // version 2 installed, then one file put back to its version 1 bytes
};

} // namespace

Q_DECLARE_METATYPE(Before)

class tst_OldBytes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void updateReusesOldBytes_data();
    void updateReusesOldBytes();
};

void tst_OldBytes::updateReusesOldBytes_data()
{
    QTest::addColumn<Before>("before");
    QTest::newRow("untouched") << Before::Untouched;
    QTest::newRow("copied in place") << Before::CopiedInPlace;
    QTest::newRow("one file replaced by its previous version") << Before::ReplacedByHand;
}

void tst_OldBytes::updateReusesOldBytes()
{
    QFETCH(Before, before);

    const QByteArray big = noise(71, 3 << 20);
    QByteArray changed = big;
    changed.replace(big.size() / 2, 4096, noise(72, 4096));
    const QByteArray other = noise(73, 1 << 20);
    const ChunkedRelease v1
        = chunkedRelease(u"1"_s, { { u"big.bin"_s, big }, { u"other.bin"_s, other } });
    const ChunkedRelease v2
        = chunkedRelease(u"2"_s, { { u"big.bin"_s, changed }, { u"other.bin"_s, other } });
    // What the update fetches at best: the stored chunks version 1 lacks.
    qint64 lacking = 0;
    for (const QByteArray& path : v2.chunkPaths) {
        if (!v1.chunkPaths.contains(path))
            lacking += v2.replies.value(path).body.size();
    }
    QVERIFY(lacking > 0 && lacking < big.size() / 4);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString dest = pathIn(root.path(), u"vanor"_s);
    HttpTestServer server(serving(v1.replies));
    WaitingClient client;
    client.setDataDir(pathIn(root.path(), u"data"_s));
    const QUrl packageUrl = server.url(QString::fromUtf8(kDocumentFolder) + u"package.json"_s);
    const auto install = [&] {
        QString error;
        const VelPackageDoc doc = client.fetchPackage(packageUrl, &error);
        if (doc.files.isEmpty())
            return error;
        std::optional<QString> outcome;
        QEventLoop loop;
        client.installPackageAsync(packageUrl, doc, dest, [&](bool ok, const QString& text) {
            outcome = ok ? QString() : text;
            loop.quit();
        });
        if (!outcome)
            loop.exec();
        return *outcome;
    };
    QCOMPARE(install(), QString());

    switch (before) {
    case Before::Untouched:
        break;
    case Before::CopiedInPlace: {
        const QString copy = dest + u".copy"_s;
        QCOMPARE(QProcess::execute(u"cp"_s, { u"-a"_s, dest, copy }), 0);
        QVERIFY(QDir(dest).removeRecursively());
        QVERIFY(QDir().rename(copy, dest));
        break;
    }
    case Before::ReplacedByHand: {
        server.setHandler(serving(v2.replies));
        QCOMPARE(install(), QString());
        const QString path = pathIn(dest, u"big.bin"_s);
        QVERIFY(QFile::remove(path));
        QVERIFY(writeFile(path, big));
        break;
    }
    }

    server.setHandler(serving(v2.replies));
    server.clearRequests();
    QCOMPARE(install(), QString());
    QCOMPARE(readFile(pathIn(dest, u"big.bin"_s)), changed);
    QCOMPARE(readFile(pathIn(dest, u"other.bin"_s)), other);

    qint64 served = 0;
    for (const HttpTestRequest& request : server.requests()) {
        if (request.path().contains("/launcher/chunks/"))
            served += v2.replies.value(request.path()).body.size();
    }
    QCOMPARE(countOf(server.requests(), kDocumentFolder + "files/"), 0);
    QVERIFY2(served <= lacking * 11 / 10,
             qPrintable(u"%1 bytes served, %2 lacking"_s.arg(served).arg(lacking)));
}

QTEST_GUILESS_MAIN(tst_OldBytes)
#include "tst_oldbytes.moc"
