// A file assembled from its chunks: copied from an old version on disk where the bytes are
// there and still right, fetched and checked otherwise.
#include "installfixture.h"
#include "launcher/chunkassembly.h"
#include "launcher/chunkcodec.h"
#include "launcher/chunker.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>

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

// Real bytes: this test program's own executable, repeated to a few MiB.
QByteArray realBytes()
{
    const QByteArray program = readFile(QCoreApplication::applicationFilePath());
    QByteArray bytes;
    while (bytes.size() < (4 << 20))
        bytes += program;
    return bytes.left(4 << 20);
}

} // namespace

Q_DECLARE_METATYPE(AssemblyCounts)

class tst_ChunkAssembly : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void assemble_data();
    void assemble();
};

void tst_ChunkAssembly::assemble_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("withOldFile");
    QTest::addColumn<QString>("error"); // empty: the file is assembled

    QTest::newRow("update from the old version") << QString() << true << QString();
    QTest::newRow("nothing on disk") << QString() << false << QString();
    QTest::newRow("the old version changed since it was indexed")
        << u"old changed"_s << true << QString();
    QTest::newRow("a fetched chunk holds other bytes")
        << u"other bytes"_s << false << u"does not hold the bytes its name says."_s;
    QTest::newRow("a fetched chunk of another size")
        << u"longer"_s << false << u"has another size than its index says."_s;
    QTest::newRow("a fetch fails") << u"fetch fails"_s << false << u"Download failed: 404"_s;
}

void tst_ChunkAssembly::assemble()
{
    QFETCH(QString, fault);
    QFETCH(bool, withOldFile);
    QFETCH(QString, error);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray oldBytes = realBytes();
    QByteArray newBytes = oldBytes;
    newBytes.insert(oldBytes.size() * 3 / 10, QByteArray(64 << 10, 'n'));
    newBytes.replace(oldBytes.size() * 7 / 10, 4096, QByteArray(4096, 'e'));
    const QString oldPath = dir.filePath(u"old.bin"_s);
    QVERIFY(writeFile(oldPath, oldBytes));

    QHash<QByteArray, LocalChunk> local;
    if (withOldFile) {
        for (const auto& [offset, chunk] : chunksOf(oldBytes))
            local.insert(digestOf(chunk), { oldPath, offset });
    }
    if (fault == u"old changed") {
        QByteArray changed = oldBytes;
        changed[oldBytes.size() / 2] = char(changed[oldBytes.size() / 2] ^ 1);
        QVERIFY(writeFile(oldPath, changed));
    }

    QHash<QByteArray, QByteArray> served; // stored forms by digest
    QVector<ChunkEntry> list;
    for (const auto& [offset, chunk] : chunksOf(newBytes)) {
        const QByteArray stored = compressChunk(chunk.constData(), chunk.size(), 3);
        served.insert(digestOf(chunk), stored);
        list.append({ digestOf(chunk), quint32(chunk.size()), quint32(stored.size()) });
    }
    int fetches = 0;
    ChunkAssembly assembly(local, [&](const ChunkEntry& chunk, QByteArray* stored, QString* why) {
        ++fetches;
        if (fault == u"fetch fails") {
            *why = u"Download failed: 404"_s;
            return false;
        }
        *stored = served.value(chunk.digest);
        if (fault == u"other bytes")
            *stored = served.value(list.first().digest == chunk.digest ? list.last().digest
                                                                       : list.first().digest);
        if (fault == u"longer")
            *stored += '\0';
        return true;
    });

    const QString target = dir.filePath(u"staged.bin"_s);
    AssemblyCounts counts;
    QString message;
    const QString digest = assembly.assemble(target, list, &counts, &message);
    if (!error.isEmpty()) {
        QVERIFY(digest.isEmpty());
        QVERIFY2(message.contains(error), qPrintable(message));
        QCOMPARE(fetches, 1); // the first failure ends the assembly
        return;
    }
    QVERIFY2(!digest.isEmpty(), qPrintable(message));
    QCOMPARE(readFile(target), newBytes);
    QCOMPARE(digest, QString::fromLatin1(digestOf(newBytes).toHex()));
    QCOMPARE(counts.written, newBytes.size());
    QCOMPARE(counts.local + counts.fetched, list.size());
    QCOMPARE(counts.fetched, fetches);
    if (!withOldFile) {
        QCOMPARE(counts.local, 0);
        return;
    }
    // The edits cost a few chunks; everything else comes from the old version, unless the old
    // version itself changed where a chunk lay.
    QVERIFY2(counts.fetched <= 6, qPrintable(QString::number(counts.fetched)));
    QVERIFY(counts.local > list.size() / 2);
    if (fault == u"old changed")
        QVERIFY(counts.fetched >= 1);
}

QTEST_GUILESS_MAIN(tst_ChunkAssembly)
#include "tst_chunkassembly.moc"
