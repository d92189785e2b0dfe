/*
 * Tests the index that lets a client accept an installed file by its stat data instead of hashing
 * it again. The tests record entries through InstallIndex, save them, change a file or the index
 * on disk and then ask a WaitingClient whether the folder has gaps. Several of them give a file
 * with wrong bytes an entry that claims the right digest, so the client's answer itself tells
 * whether it read the file. An index belongs to one data folder and one installation folder, so
 * the test and the client must name the same pair. The two meet only through the saved file: an
 * entry counts for the client once save() has run.
 */
#include "httptestserver.h"
#include "installfixture.h"
#include "launcher/base/digest.h"
#include "launcher/client/package.h"
#include "launcher/install/installindex.h"
#include "waitingclient.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A failed stat gives an empty stamp and no error, so two paths that do not exist would compare
// equal. stat follows symbolic links: the stamp of a link is that of its target.
FileStamp stampOf(const QString& path)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    return FileStamp::of(status);
}

// Sets the modification time alone, in nanoseconds since the epoch. The system moves the change
// time to the present as it does so, and utimensat has no way to set that one back; the rows that
// restore the modification time rely on this.
bool setModified(const QString& path, qint64 ns)
{
    // UTIME_OMIT leaves the access time as it is. The other pair splits seconds from the rest:
    // 1700000000123456789 becomes 1700000000 s and 123456789 ns. A negative time with a remainder
    // would give negative nanoseconds, which the call refuses.
    const timespec times[2]
        = { { 0, UTIME_OMIT }, { time_t(ns / 1000000000), long(ns % 1000000000) } };
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// The change time moves on a clock tick; wait until a change is sure to show.
void waitForClock(const QString& path)
{
    const qint64 before = stampOf(path).changedNs;
    // The probe lies beside the file, so both take their times from the same file system.
    const QString probe = path + u".probe"_s;
    // 200 tries with 5 ms between them bound the wait at about a second.
    for (int i = 0; i < 200; ++i) {
        QVERIFY(writeFile(probe, "x"));
        const qint64 now = stampOf(probe).changedNs;
        QFile::remove(probe);
        // Strictly later: while the two are equal, a change made now could get the change time the
        // file already has and would not show in its stamp.
        if (now > before)
            return;
        QTest::qWait(5);
    }
}

// The index file with one byte changed at `at` (from the end when negative).
bool flipByte(const QString& path, qint64 at)
{
    QByteArray bytes = readFile(path);
    // Without any bytes, -1 would point before the start of the array.
    if (bytes.isEmpty())
        return false;
    // In a file of 100 bytes -1 becomes 99, the last byte, while 8 stays 8. The caller has to keep
    // `at` inside the file.
    const qint64 i = at < 0 ? bytes.size() + at : at;
    // Turning one bit makes the byte differ whatever it was, and the size stays the same.
    bytes[i] = char(bytes.at(i) ^ 0x20);
    return writeFile(path, bytes);
}

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data adds. Every
// test makes its own temporary folder, so no test depends on what another left on disk.
class tst_InstallIndex : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip();
    void damagedIndexReadsEmpty_data();
    void damagedIndexReadsEmpty();
    void foldersNeverMix();
    void trustedOrHashed_data();
    void trustedOrHashed();
    void checkLearnsFiles();
    void checkForgetsGoneUnlistedFiles();
    void verifyReadsEverything();
    void installationRecordsFiles();
};

// Reads a saved index back through a second object, so that what is compared has been through the
// file. It ends with an index that has no data folder and therefore keeps nothing.
void tst_InstallIndex::roundTrip()
{
    QTemporaryDir root;
    const QString dest = pathIn(root.path(), u"game"_s);
    InstallIndex index(pathIn(root.path(), u"data"_s), dest);
    QVERIFY(index.isKept());
    QVERIFY(!index.load());
    const QString digest = sha256Hex("a");
    // The two times carry digits down to the nanosecond: a format that rounded them would fail the
    // comparison after loading.
    const FileStamp stamp { 12, 1700000000123456789, 1700000001987654321, 4242, 2049 };
    IndexChunk chunk;
    chunk.sha256.fill(7);
    chunk.size = 65536;
    // The same chunk twice, since a file can repeat one; the list must come back with both.
    QVERIFY(index.record(u"data/a.bin"_s, stamp, digest, { chunk, chunk }));
    QVERIFY(index.record(u"b"_s, stamp, sha256Hex("b")));
    // The digest has to be lower-case hex. The refused entry leaves no trace: c is not found after
    // loading, and the count is 2 + 1,000 = 1,002.
    QVERIFY(!index.record(u"c"_s, stamp, digest.toUpper())); // no digest text
    // 1,000 more, to see the format holds many.
    for (int i = 0; i < 1000; ++i)
        QVERIFY(index.record(u"many/%1"_s.arg(i), stamp, digest));
    QVERIFY(index.save());

    // The extra "/./" spells the same folder another way. It must lead to the same index file and
    // match the folder named inside it.
    InstallIndex again(pathIn(root.path(), u"data"_s), dest + u"/./"_s);
    QVERIFY(again.load());
    QCOMPARE(again.size(), 1002);
    QCOMPARE(again.entry(u"data/a.bin"_s)->stamp, stamp);
    QCOMPARE(again.entry(u"data/a.bin"_s)->chunks, QVector<IndexChunk>({ chunk, chunk }));
    QVERIFY(again.entry(u"b"_s)->chunks.isEmpty());
    QVERIFY(again.trusts(u"data/a.bin"_s, stamp, digest));
    // The stamp is b's own but the digest is that of another file: both have to match.
    QVERIFY(!again.trusts(u"b"_s, stamp, digest));
    QVERIFY(!again.entry(u"c"_s));
    // Compact: well under 200 bytes an entry.
    QVERIFY(QFileInfo(again.filePath()).size() < 1002 * 200);
    // Saved again unchanged, the same bytes.
    const QByteArray bytes = readFile(again.filePath());
    // Taking b out and recording it again ends with the same entries. Equal bytes then show that
    // the file depends on the entries alone, not on the order in which they were recorded.
    again.forget(u"b"_s);
    QVERIFY(again.record(u"b"_s, stamp, sha256Hex("b")));
    QVERIFY(again.save());
    QCOMPARE(readFile(again.filePath()), bytes);

    // With no data folder record() refuses, yet save() reports success, so a caller need not treat
    // this case as a failure.
    InstallIndex none(QString(), dest);
    QVERIFY(!none.isKept());
    QVERIFY(!none.record(u"a"_s, stamp, digest));
    QVERIFY(none.save());
}

// Each name is matched by a branch in the test. A name without a branch would leave the index
// whole, and its row would fail because load() succeeds.
void tst_InstallIndex::damagedIndexReadsEmpty_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("missing") << u"missing"_s;
    QTest::newRow("empty") << u"empty"_s;
    QTest::newRow("cut short by a byte") << u"short"_s;
    QTest::newRow("cut in half") << u"half"_s;
    QTest::newRow("garbage") << u"garbage"_s;
    QTest::newRow("a byte changed in an entry") << u"entry"_s;
    QTest::newRow("a byte changed in the seal") << u"seal"_s;
    QTest::newRow("another version") << u"version"_s;
    QTest::newRow("a count far too large") << u"count"_s;
    QTest::newRow("bytes after the seal") << u"longer"_s;
}

// Every kind of damage must have the same outcome: load() says false and no entry remains, not
// even one that could still be read.
void tst_InstallIndex::damagedIndexReadsEmpty()
{
    QFETCH(QString, damage);
    QTemporaryDir root;
    const QString data = pathIn(root.path(), u"data"_s);
    const QString dest = pathIn(root.path(), u"game"_s);
    InstallIndex index(data, dest);
    QVERIFY(index.record(u"a"_s, { 1, 2, 3, 4, 5 }, sha256Hex("a")));
    QVERIFY(index.save());
    const QString file = index.filePath();
    QByteArray bytes = readFile(file);
    // The folder's path in UTF-8 follows the first 16 bytes, and the entry count follows the path.
    // For a path of 20 bytes the header is 36 bytes long, the count takes bytes 36 to 43 and the
    // entries start at 44. The version damage hits byte 8, ahead of the path.
    const qint64 header = 8 + 4 + 4 + QFileInfo(dest).absoluteFilePath().toUtf8().size();
    if (damage == u"missing")
        QVERIFY(QFile::remove(file));
    else if (damage == u"empty")
        QVERIFY(writeFile(file, {}));
    else if (damage == u"short")
        QVERIFY(writeFile(file, bytes.chopped(1)));
    else if (damage == u"half")
        QVERIFY(writeFile(file, bytes.left(bytes.size() / 2)));
    else if (damage == u"garbage")
        QVERIFY(writeFile(file, sampleContent(9, bytes.size())));
    else if (damage == u"entry")
        QVERIFY(flipByte(file, header + 8 + 2 + 1 + 4));
    else if (damage == u"seal")
        QVERIFY(flipByte(file, -1));
    else if (damage == u"version")
        QVERIFY(flipByte(file, 8));
    else if (damage == u"count") {
        // Changes the last of the count's 8 bytes and leaves the entry itself whole, so the count
        // no longer fits what follows it.
        bytes[header + 7] = char(0x7f);
        QVERIFY(writeFile(file, bytes));
    } else if (damage == u"longer")
        QVERIFY(writeFile(file, bytes + "x"));

    // A new object, since `index` still holds the entry in memory and would say nothing about the
    // file.
    InstallIndex read(data, dest);
    QVERIFY(!read.load());
    QCOMPARE(read.size(), 0);
}

void tst_InstallIndex::foldersNeverMix()
{
    QTemporaryDir root;
    const QString data = pathIn(root.path(), u"data"_s);
    const QString game = pathIn(root.path(), u"game"_s);
    const QString other = pathIn(root.path(), u"other"_s);
    InstallIndex first(data, game);
    InstallIndex second(data, other);
    // Both installations share a data folder. Were the file name not made from the installation
    // folder, saving one index would overwrite the other.
    QVERIFY(first.filePath() != second.filePath());
    QVERIFY(first.record(u"a"_s, { 1, 2, 3, 4, 5 }, sha256Hex("a")));
    QVERIFY(first.save());
    // Looking for an index must not create one either: QFile::copy below refuses a target that
    // exists.
    QVERIFY(!second.load());
    // The file of one folder put in place of the other's names its own folder: not read.
    QVERIFY(QFile::copy(first.filePath(), second.filePath()));
    QVERIFY(!second.load());
}

// `trusted` says whether the client may take the file on its entry alone. That holds only where
// nothing changed; the other rows spoil the stamp, the digest, the index or the path.
void tst_InstallIndex::trustedOrHashed_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("nothing changed") << u"none"_s << true;
    QTest::newRow("rewritten in place, modification time restored (the change time moves)")
        << u"rewritten"_s << false;
    QTest::newRow("touched") << u"touched"_s << false;
    // The bytes stay as they were; the moved change time alone costs a read.
    QTest::newRow("permissions changed") << u"chmod"_s << false;
    QTest::newRow("replaced by another file, modification time restored") << u"replaced"_s << false;
    QTest::newRow("truncated") << u"truncated"_s << false;
    QTest::newRow("entry digest differs from the document") << u"digest"_s << false;
    QTest::newRow("index missing") << u"index missing"_s << false;
    QTest::newRow("index cut short") << u"index short"_s << false;
    QTest::newRow("index garbage") << u"index garbage"_s << false;
    QTest::newRow("index of another folder") << u"index other"_s << false;
    QTest::newRow("entry for a path through a planted folder link") << u"folder link"_s << false;
    QTest::newRow("entry for a file replaced by a link") << u"file link"_s << false;
}

// The order of the steps matters: the file is placed, its stamp taken and saved, the clock
// awaited, and only then comes the change. Made earlier, the change could share the recorded
// change time.
void tst_InstallIndex::trustedOrHashed()
{
    // The file on disk holds other bytes than the document's, of the same size, and its entry
    // says it holds the document's. A check that accepts it cannot have read it; a check that
    // reads it finds the gap.
    QFETCH(QString, change);
    QFETCH(bool, trusted);
    QTemporaryDir root;
    const QString data = pathIn(root.path(), u"data"_s);
    const QString dest = pathIn(root.path(), u"game"_s);
    const PublishedFile published = publish(u"sub/a.bin"_s, u"files/a"_s, sampleContent(1, 4000));
    VelPackageDoc doc;
    doc.version = u"1"_s;
    doc.files = { published.entry };
    const QString path = pathIn(dest, u"sub/a.bin"_s);
    const QByteArray other = sampleContent(2, 4000);
    QVERIFY(writeFile(path, other));
    // The path whose stamp goes into the entry. In the link rows it is the real file behind the
    // link, so the stamp does match and the link itself has to be the reason for refusing the
    // entry.
    QString recorded = path;
    if (change == u"folder link") {
        // The folder on the way is a link to one outside, holding the file the entry describes.
        const QString outside = pathIn(root.path(), u"outside"_s);
        QVERIFY(writeFile(pathIn(outside, u"a.bin"_s), other));
        // QFile::link does not replace what stands in its place, so the real folder has to go
        // first.
        QVERIFY(QDir(pathIn(dest, u"sub"_s)).removeRecursively());
        QVERIFY(QFile::link(outside, pathIn(dest, u"sub"_s)));
        recorded = pathIn(outside, u"a.bin"_s);
    } else if (change == u"file link") {
        const QString real = pathIn(dest, u"sub/real.bin"_s);
        // The real file stays in the same folder, so only the last part of the path is a link,
        // unlike in the row above.
        QVERIFY(QFile::rename(path, real));
        QVERIFY(QFile::link(real, path));
        recorded = real;
    }
    const FileStamp stamp = stampOf(recorded);
    InstallIndex index(data, dest);
    QVERIFY(index.record(u"sub/a.bin"_s, stamp,
                         change == u"digest" ? sha256Hex("else") : published.entry.unpackedhash));
    QVERIFY(index.save());
    waitForClock(path);

    if (change == u"rewritten") {
        // A third content, wrong like the second, so that reading the file still finds a gap.
        QVERIFY(writeFile(path, sampleContent(3, 4000)));
        QVERIFY(setModified(path, stamp.modifiedNs));
    } else if (change == u"touched") {
        QVERIFY(setModified(path, stamp.modifiedNs + 1000000000));
    } else if (change == u"chmod") {
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    } else if (change == u"replaced") {
        // Written beside the file and renamed over it: the path now leads to another file whose
        // bytes, size and modification time equal the recorded ones.
        QVERIFY(writeFile(path + u".new"_s, other));
        QVERIFY(setModified(path + u".new"_s, stamp.modifiedNs));
        QVERIFY(::rename(QFile::encodeName(path + u".new"_s).constData(),
                         QFile::encodeName(path).constData())
                == 0);
    } else if (change == u"truncated") {
        QVERIFY(::truncate(QFile::encodeName(path).constData(), 100) == 0);
    } else if (change == u"index missing") {
        QVERIFY(QFile::remove(index.filePath()));
    } else if (change == u"index short") {
        QVERIFY(writeFile(index.filePath(), readFile(index.filePath()).chopped(5)));
    } else if (change == u"index garbage") {
        QVERIFY(writeFile(index.filePath(), sampleContent(5, 300)));
    } else if (change == u"index other") {
        // Decoded for the right folder and encoded for another, the index is well formed and
        // differs only in the folder it names. Damage cannot be the reason for refusing it.
        QHash<QString, IndexEntry> entries;
        QVERIFY(InstallIndex::decode(index.filePath(), dest, &entries));
        QVERIFY(writeFile(index.filePath(),
                          InstallIndex::encode(pathIn(root.path(), u"elsewhere"_s), entries)));
    }

    WaitingClient client;
    client.setDataDir(data);
    QCOMPARE(client.hasFileGaps(doc, dest), !trusted);
    if (!trusted) {
        // Read and found wrong: nothing claims it any more.
        InstallIndex after(data, dest);
        // load() may say false here, when no readable index is left; entry() then finds nothing,
        // which passes as well.
        after.load();
        QVERIFY(!after.entry(u"sub/a.bin"_s));
    }
}

void tst_InstallIndex::checkLearnsFiles()
{
    // A file hashed and found right is recorded with its stamp: the next check takes it as it is.
    QTemporaryDir root;
    const QString data = pathIn(root.path(), u"data"_s);
    const QString dest = pathIn(root.path(), u"game"_s);
    const PublishedFile a = publish(u"a.bin"_s, u"files/a"_s, sampleContent(1, 3000));
    const PublishedFile b = publish(u"b/b.bin"_s, u"files/b"_s, sampleContent(2, 5000));
    VelPackageDoc doc;
    doc.files = { a.entry, b.entry };
    QVERIFY(writeFile(pathIn(dest, u"a.bin"_s), a.content));
    QVERIFY(writeFile(pathIn(dest, u"b/b.bin"_s), b.content));
    WaitingClient client;
    client.setDataDir(data);
    // No index exists yet, so this check has to hash both files, and the entries read below can
    // only come from it.
    QVERIFY(!client.hasFileGaps(doc, dest));
    InstallIndex index(data, dest);
    QVERIFY(index.load());
    QCOMPARE(index.size(), 2);
    QCOMPARE(index.entry(u"a.bin"_s)->stamp, stampOf(pathIn(dest, u"a.bin"_s)));
    QCOMPARE(index.entry(u"b/b.bin"_s)->stamp, stampOf(pathIn(dest, u"b/b.bin"_s)));
    QVERIFY(index.trusts(u"b/b.bin"_s, stampOf(pathIn(dest, u"b/b.bin"_s)), b.entry.unpackedhash));

    // Without a data folder nothing is kept, and every file is read.
    WaitingClient bare;
    QVERIFY(!bare.hasFileGaps(doc, dest));
}

void tst_InstallIndex::checkForgetsGoneUnlistedFiles()
{
    // Files a document no longer lists keep their entries while they stand as recorded (their
    // chunks serve updates); once gone or changed, their entries go at the next check.
    QTemporaryDir root;
    const QString data = pathIn(root.path(), u"data"_s);
    const QString dest = pathIn(root.path(), u"game"_s);
    VelPackageDoc all;
    // The length of the name picks the content: 1, 4, 7 and 6 give four different files.
    for (const QString& name : { u"a"_s, u"gone"_s, u"changed"_s, u"intact"_s }) {
        const PublishedFile file
            = publish(name + u".bin"_s, u"files/"_s + name, sampleContent(int(name.size()), 4000));
        all.files.append(file.entry);
        QVERIFY(writeFile(pathIn(dest, name + u".bin"_s), file.content));
    }
    WaitingClient client;
    client.setDataDir(data);
    QVERIFY(!client.hasFileGaps(all, dest));
    QVERIFY(QFile::remove(pathIn(dest, u"gone.bin"_s)));
    // The check above recorded this file's stamp. The flipped byte keeps the size, so the change
    // has to show in the times.
    waitForClock(pathIn(dest, u"changed.bin"_s));
    QVERIFY(flipByte(pathIn(dest, u"changed.bin"_s), 10));

    VelPackageDoc onlyA;
    // The loop appends in the order of its list, so the first entry is a.bin.
    onlyA.files = { all.files.first() };
    // Files the document does not list are no gaps, even when they are gone or changed. The same
    // call drops their entries.
    QVERIFY(!client.hasFileGaps(onlyA, dest));
    InstallIndex index(data, dest);
    QVERIFY(index.load());
    QStringList keys = index.entries().keys();
    // The keys come out of a hash in no fixed order.
    keys.sort();
    QCOMPARE(keys, QStringList({ u"a.bin"_s, u"intact.bin"_s }));
}

void tst_InstallIndex::verifyReadsEverything()
{
    // After verifyNextCheck the next check reads every file, even one whose entry matches; the
    // check after that trusts the index again.
    QTemporaryDir root;
    const QString data = pathIn(root.path(), u"data"_s);
    const QString dest = pathIn(root.path(), u"game"_s);
    const PublishedFile a = publish(u"a.bin"_s, u"files/a"_s, sampleContent(1, 3000));
    VelPackageDoc doc;
    doc.files = { a.entry };
    const QString path = pathIn(dest, u"a.bin"_s);
    // Wrong bytes of the right size; plant() then claims the document's digest for them.
    QVERIFY(writeFile(path, sampleContent(2, 3000)));
    WaitingClient client;
    client.setDataDir(data);
    // Loads before recording, so that other entries in the saved index would be kept, and takes
    // the stamp anew on each call.
    const auto plant = [&] {
        InstallIndex index(data, dest);
        index.load();
        QVERIFY(index.record(u"a.bin"_s, stampOf(path), a.entry.unpackedhash));
        QVERIFY(index.save());
    };
    plant();
    QVERIFY(!client.hasFileGaps(doc, dest)); // trusted, unread
    client.verifyNextCheck();
    // Nothing on disk changed since the last answer, so the opposite result comes from
    // verifyNextCheck() alone.
    QVERIFY(client.hasFileGaps(doc, dest)); // read
    // The check that read the file also dropped its entry, so it has to be planted again.
    plant();
    QVERIFY(!client.hasFileGaps(doc, dest)); // trusted once more
}

void tst_InstallIndex::installationRecordsFiles()
{
    // What an installation puts in place is recorded with the stamp it has on disk, the
    // executable after its execute bits were set; the check after it reads nothing.
    const PublishedFile game = publish(u"bin/game"_s, u"files/game"_s, sampleContent(1, 6000));
    const PublishedFile data = publish(u"data/d.bin"_s, u"files/d"_s, sampleContent(2, 9000));
    VelPackageDoc doc;
    doc.version = u"1"_s;
    // Setting the execute bits moves the change time of bin/game. A stamp taken before that step
    // would not match the one read from disk below.
    doc.executable = u"bin/game"_s;
    doc.files = { game.entry, data.entry };
    QTemporaryDir root;
    const QString dataDir = pathIn(root.path(), u"data"_s);
    const QString dest = pathIn(dataDir, u"packages/Vanor"_s);
    HttpTestServer server;
    server.serveFiles({ { servedPath(game), game.packed }, { servedPath(data), data.packed } });
    WaitingClient client;
    client.setDataDir(dataDir);
    QString error;
    QVERIFY2(
        client.installPackage(server.url(u"/launcher/linux/package.json"_s), doc, dest, &error),
        qPrintable(error));
    InstallIndex index(dataDir, dest);
    QVERIFY(index.load());
    QCOMPARE(index.size(), 2);
    for (const PublishedFile* file : { &game, &data }) {
        const QString path = pathIn(dest, file->entry.localfile);
        QVERIFY(index.trusts(file->entry.localfile, stampOf(path), file->entry.unpackedhash));
    }
    QVERIFY(QFileInfo(pathIn(dest, u"bin/game"_s)).isExecutable());

    // Proof that the check after installing reads nothing: the data file's bytes change, its
    // entry changed by hand to its new stamp, and it still passes.
    const QString path = pathIn(dest, u"data/d.bin"_s);
    QVERIFY(writeFile(path, sampleContent(3, 9000)));
    // `index` still holds both entries loaded above, so saving it replaces this one and keeps that
    // of bin/game.
    QVERIFY(index.record(u"data/d.bin"_s, stampOf(path), data.entry.unpackedhash));
    QVERIFY(index.save());
    QVERIFY(!client.hasFileGaps(doc, dest));
}

// The class with Q_OBJECT is declared in a source file, so its moc output has to be included here,
// after the class.
QTEST_MAIN(tst_InstallIndex)
#include "tst_installindex.moc"
