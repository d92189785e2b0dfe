/*
 * Feeds literal JSON bodies to PackageClient's parse calls and compares the records and error
 * texts that come back, with no server involved. One error string is passed through several calls,
 * so the tests set or clear it first to tell a fresh message from a stale one. The data-driven
 * tests share one body and let their rows carry the rule, while the metadata tests also look at
 * the copy written into the data directory. The last tests pick a build out of a list by platform
 * and check the platform names the client reports.
 */
#include "installfixture.h"
#include "launcher/client/package.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Compared for equality, so a change of wording in the client fails these tests. The metadata
// parser and the package parser both report this text; only the asset parser has one of its own.
const QString kPackageMessage
    = u"JSON package configuration file could not be parsed, using default package."_s;
const QString kAssetMessage
    = u"JSON asset configuration file could not be parsed, using default package."_s;

// Fills in just the two fields the matchBuild rows vary; the URLs stay empty.
VelBuild build(const QString& os, const QString& architecture)
{
    VelBuild b;
    b.os = os;
    b.architecture = architecture;
    return b;
}

} // namespace

// QtTest runs the private slots as tests and calls a slot ending in _data first, to supply the
// rows for the test of the same name. A new data-driven test needs both slots declared here.
class tst_PackageDocuments : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void metadataDocument();
    void metadataCache();
    void emptyBodyKeepsError_data();
    void emptyBodyKeepsError();
    void malformedDocuments_data();
    void malformedDocuments();
    void sizeRule_data();
    void sizeRule();
    void valueRules();
    void packageDocument();
    void matchBuild_data();
    void matchBuild();
    void hostPlatform();
};

void tst_PackageDocuments::metadataDocument()
{
    // Two elements are wrong on purpose: the string inside "builds" and the 42 inside "packages".
    // Both have to be dropped without an error and without losing their neighbours, and the
    // unknown key must not matter.
    const QByteArray body = R"({
        "launcher": {"builds": [{"os": "linux", "architecture": "x86_64",
                                 "url": "https://cdn.example/launcher/self/package.json",
                                 "versionurl": "https://cdn.example/launcher/self/version.txt"}]},
        "packages": [
            {"name": "Vanor", "variant": "live", "directoryname": "Vanor",
             "logolinktarget": "https://vanor.example", "installautomatically": true,
             "builds": [{"os": "linux", "architecture": "arm64;x86_64",
                         "url": "https://cdn.example/launcher/linux/package.json",
                         "versionurl": "https://cdn.example/launcher/linux/version.txt",
                         "assetsurl": "assets/assets.json",
                         "assetsversionurl": "assets/version.txt"}, "not a build"]},
            42,
            {"name": "Second"}],
        "hints": "https://static.example/hints.json",
        "unknown": {"ignored": true}
    })";
    PackageClient client;
    QString error;
    const VelMetadata metadata = client.parseMetadata(body, &error);
    QVERIFY(error.isEmpty());

    QCOMPARE(metadata.launcherBuilds.size(), 1);
    QCOMPARE(metadata.launcherBuilds[0].versionUrl,
             QUrl(u"https://cdn.example/launcher/self/version.txt"_s));
    // Three array elements give two packages. The 42 leaves no gap, so "Second" follows directly
    // at index 1.
    QCOMPARE(metadata.packages.size(), 2);
    const VelPackageInfo& package = metadata.packages[0];
    QCOMPARE(package.name, u"Vanor"_s);
    QCOMPARE(package.variant, u"live"_s);
    QCOMPARE(package.directoryname, u"Vanor"_s);
    QCOMPARE(package.logolinktarget, u"https://vanor.example"_s);
    QVERIFY(package.installautomatically);
    QCOMPARE(package.builds.size(), 1);
    const VelBuild& b = package.builds[0];
    QCOMPARE(b.os, u"linux"_s);
    QCOMPARE(b.architecture, u"arm64;x86_64"_s);
    QCOMPARE(b.packageUrl, QUrl(u"https://cdn.example/launcher/linux/package.json"_s));
    QCOMPARE(b.assetsUrl, QUrl(u"assets/assets.json"_s));
    QVERIFY(b.assetsUrl.isRelative()); // resolved only when downloaded
    QCOMPARE(b.assetsVersionUrl, QUrl(u"assets/version.txt"_s));
    QCOMPARE(metadata.packages[1].name, u"Second"_s);
    QVERIFY(metadata.packages[1].builds.isEmpty());
    QCOMPARE(metadata.hintsUrl, QUrl(u"https://static.example/hints.json"_s));
}

void tst_PackageDocuments::metadataCache()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // None of these nested folders exists in the fresh temporary directory, so they have to be
    // created before the cached copy can be read back.
    const QString dataDir = dir.filePath(u"data/Zephyn/Launcher"_s);
    const QString cache = dataDir + u"/launchermetadata.json"_s;
    PackageClient client;
    client.setDataDir(dataDir);

    // An empty object is a valid document: empty record, no message, cached byte for byte.
    QString error;
    // The inner space and the final newline would be lost if the parsed object were written out
    // again, so reading the same bytes back shows that the received body itself is stored.
    const QByteArray body = "{ }\n";
    const VelMetadata metadata = client.parseMetadata(body, &error);
    QVERIFY(error.isEmpty());
    QVERIFY(metadata.packages.isEmpty());
    QVERIFY(metadata.launcherBuilds.isEmpty());
    QVERIFY(metadata.hintsUrl.isEmpty());
    QCOMPARE(readFile(cache), body);

    // A document that is not an object is not cached; the previous copy stays.
    QCOMPARE(client.parseMetadata("[]", &error).packages.size(), 0);
    QCOMPARE(error, kPackageMessage);
    QCOMPARE(readFile(cache), body);

    // A cache that cannot be written is no error.
    QFile::remove(cache);
    // A folder under the file's name makes the write fail even for a user whom permission bits
    // would not stop.
    QVERIFY(QDir().mkpath(cache)); // a folder where the file goes
    // Still holds the message of the "[]" call, which would fail the check two lines down.
    error.clear();
    QCOMPARE(client.parseMetadata(R"({"packages":[{"name":"A"}]})", &error).packages.size(), 1);
    QVERIFY(error.isEmpty());

    // Without a data directory nothing is written anywhere.
    PackageClient noDir;
    QCOMPARE(noDir.parseMetadata(body, &error).packages.size(), 0);
}

void tst_PackageDocuments::emptyBodyKeepsError_data()
{
    // The number selects the branch in emptyBodyKeepsError: 0 for metadata, 1 for package, and 2
    // falls to the default branch for assets.
    QTest::addColumn<int>("parser");
    QTest::newRow("metadata") << 0;
    QTest::newRow("package") << 1;
    QTest::newRow("assets") << 2;
}

void tst_PackageDocuments::emptyBodyKeepsError()
{
    QFETCH(int, parser);
    PackageClient client;
    // Stands for the message a failed download leaves before its empty body reaches the parser. A
    // parser that reported bad JSON here would hide the real cause from the user.
    QString error = u"Download failed: earlier"_s;
    switch (parser) {
    case 0:
        QVERIFY(client.parseMetadata({}, &error).packages.isEmpty());
        break;
    case 1:
        QVERIFY(client.parsePackage({}, &error).version.isEmpty());
        break;
    default:
        QVERIFY(client.parseAssetFiles({}, &error).isEmpty());
        break;
    }
    QCOMPARE(error, u"Download failed: earlier"_s);
}

void tst_PackageDocuments::malformedDocuments_data()
{
    QTest::addColumn<QByteArray>("body");

    // This row and the next four are valid JSON whose top level is not an object. They must fail
    // exactly like the syntax errors further down.
    QTest::newRow("array") << QByteArray("[]");
    QTest::newRow("array of objects") << QByteArray(R"([{"version":"1"}])");
    QTest::newRow("string") << QByteArray(R"("text")");
    QTest::newRow("number") << QByteArray("42");
    QTest::newRow("null") << QByteArray("null");
    QTest::newRow("unterminated object") << QByteArray(R"({"version": "1")");
    QTest::newRow("trailing comma") << QByteArray(R"({"files": [1,],})");
    QTest::newRow("two documents") << QByteArray("{}{}");
    // The explicit length keeps the NUL byte and the brace after it; without it the constructor
    // would stop at the NUL and test a shorter body. The same holds for the 7 in the next row.
    QTest::newRow("not UTF-8") << QByteArray("\xff\xfe{\x00}", 5);
    QTest::newRow("NUL inside") << QByteArray("{\"a\":\0}", 7);
    // A parser that recursed once per bracket without a limit could run out of stack here; the
    // expected outcome is the ordinary error.
    QTest::newRow("deep nesting") << QByteArray(10000, '[');
    QTest::newRow("plain text") << QByteArray("Service unavailable");
    // Not the same as an empty body: blank text sets the message, while zero bytes leave the error
    // alone, as emptyBodyKeepsError checks.
    QTest::newRow("whitespace only") << QByteArray(" \n\t ");
}

void tst_PackageDocuments::malformedDocuments()
{
    QFETCH(QByteArray, body);
    PackageClient client;

    QString error;
    const VelMetadata metadata = client.parseMetadata(body, &error);
    QVERIFY(metadata.packages.isEmpty() && metadata.launcherBuilds.isEmpty());
    QCOMPARE(error, kPackageMessage);

    // Metadata and package failures use the same text, so without clearing it the message from the
    // call above would pass for one set by parsePackage.
    error.clear();
    const VelPackageDoc doc = client.parsePackage(body, &error);
    QVERIFY(doc.version.isEmpty() && doc.files.isEmpty());
    QCOMPARE(error, kPackageMessage);

    error.clear();
    QVERIFY(client.parseAssetFiles(body, &error).isEmpty());
    QCOMPARE(error, kAssetMessage);

    // A null error pointer is allowed.
    QVERIFY(client.parseAssetFiles(body, nullptr).isEmpty());
}

void tst_PackageDocuments::sizeRule_data()
{
    QTest::addColumn<QByteArray>("value"); // JSON text of "packedsize", empty: key missing
    QTest::addColumn<qint64>("expected");

    QTest::newRow("number") << QByteArray("1024") << qint64(1024);
    QTest::newRow("string of digits") << QByteArray(R"("1024")") << qint64(1024);
    QTest::newRow("fraction truncated") << QByteArray("1024.9") << qint64(1024);
    QTest::newRow("negative fraction toward zero") << QByteArray("-3.7") << qint64(-3);
    QTest::newRow("negative string") << QByteArray(R"("-7")") << qint64(-7);
    // The value is 2^53 + 1, which a double cannot hold. Reading it through a double would give
    // 9007199254740992, so this row demands an integer path.
    QTest::newRow("beyond 2^53 exact")
        << QByteArray("9007199254740993") << qint64(9007199254740993);
    QTest::newRow("string beyond 2^53")
        << QByteArray(R"("9007199254740993")") << qint64(9007199254740993);
    // Fits a double but not a qint64. Converting such a value directly is undefined in C++, so it
    // has to be clamped to the limits first.
    QTest::newRow("huge number saturates")
        << QByteArray("1e300") << std::numeric_limits<qint64>::max();
    QTest::newRow("huge negative saturates")
        << QByteArray("-1e300") << std::numeric_limits<qint64>::min();
    // The whole string must be a number: "10x24" gives 0 and not the leading 10.
    QTest::newRow("string with letters") << QByteArray(R"("10x24")") << qint64(0);
    QTest::newRow("hex string") << QByteArray(R"("0x10")") << qint64(0);
    // Twenty digits exceed the qint64 maximum. A string that does not fit counts as unreadable and
    // gives 0, whereas a JSON number that large is clamped to the limit.
    QTest::newRow("string too large") << QByteArray(R"("99999999999999999999")") << qint64(0);
    QTest::newRow("true") << QByteArray("true") << qint64(0);
    QTest::newRow("null") << QByteArray("null") << qint64(0);
    QTest::newRow("object") << QByteArray("{}") << qint64(0);
    QTest::newRow("missing") << QByteArray() << qint64(0);
}

void tst_PackageDocuments::sizeRule()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, expected);
    // The value 1024 becomes {"packedsize":1024}, and an empty value becomes {}. The entry without
    // the key still has to arrive as one file with size 0.
    const QByteArray entry = value.isEmpty() ? QByteArray("{}") : "{\"packedsize\":" + value + "}";
    const QVector<VelFile> files
        = PackageClient().parseAssetFiles("{\"files\":[" + entry + "]}", nullptr);
    QCOMPARE(files.size(), 1);
    QCOMPARE(files[0].packedsize, expected);
}

void tst_PackageDocuments::valueRules()
{
    PackageClient client;

    // Flag: only JSON true.
    const QByteArray flags = R"({"packages":[{"installautomatically":"true"},
                                 {"installautomatically":1}, {"installautomatically":true}]})";
    const VelMetadata metadata = client.parseMetadata(flags, nullptr);
    QCOMPARE(metadata.packages.size(), 3);
    // The quoted "true" and the number 1 both read as false, so a loosely typed document cannot
    // switch on installautomatically.
    QVERIFY(!metadata.packages[0].installautomatically);
    QVERIFY(!metadata.packages[1].installautomatically);
    QVERIFY(metadata.packages[2].installautomatically);

    // Text: strings only, untrimmed.
    const VelPackageDoc doc = client.parsePackage(
        R"({"version":12,"executable":" bin/game ","generation":null})", nullptr);
    // The version is the number 12 and the generation is null; neither is turned into text. The
    // spaces around the executable stay because they may belong to the name.
    QVERIFY(doc.version.isEmpty());
    QCOMPARE(doc.executable, u" bin/game "_s);
    QVERIFY(doc.generation.isEmpty());

    // Lists: non-objects skipped; "launcher" that is not an object reads as empty.
    const VelMetadata mixed = client.parseMetadata(
        R"({"launcher":[{"builds":[{"os":"linux"}]}],"packages":"none","hints":5})", nullptr);
    // The array under "launcher" does contain a build, but "builds" is looked up only in an
    // object, so nothing is found.
    QVERIFY(mixed.launcherBuilds.isEmpty());
    QVERIFY(mixed.packages.isEmpty());
    QVERIFY(mixed.hintsUrl.isEmpty());
    QCOMPARE(
        client.parseAssetFiles(R"({"files":["a", 3, {"localfile":"x"}, null]})", nullptr).size(),
        1);
}

void tst_PackageDocuments::packageDocument()
{
    const QByteArray body = R"({"version":"1.4.2.9f3c1","executable":"bin/vanor",
        "generation":"g2","files":[
            {"url":"files/a.lzma","localfile":"a.txt","packedhash":"ab","packedsize":10,
             "unpackedhash":"cd","unpackedsize":"20"},
            {"url":"files/a.lzma","localfile":"a.txt"}]})";
    QString error;
    const VelPackageDoc doc = PackageClient().parsePackage(body, &error);
    QVERIFY(error.isEmpty());
    QCOMPARE(doc.version, u"1.4.2.9f3c1"_s);
    QCOMPARE(doc.executable, u"bin/vanor"_s);
    QCOMPARE(doc.generation, u"g2"_s);
    QCOMPARE(doc.files.size(), 2); // duplicates stay
    QCOMPARE(doc.files[0].url, u"files/a.lzma"_s);
    QCOMPARE(doc.files[0].localfile, u"a.txt"_s);
    QCOMPARE(doc.files[0].packedhash, u"ab"_s);
    QCOMPARE(doc.files[0].packedsize, qint64(10));
    QCOMPARE(doc.files[0].unpackedhash, u"cd"_s);
    // Given as the string "20" while packedsize is the number 10; both forms go through the rule
    // that sizeRule tests.
    QCOMPARE(doc.files[0].unpackedsize, qint64(20));
    QCOMPARE(doc.files[1].packedsize, qint64(0));
}

void tst_PackageDocuments::matchBuild_data()
{
    QTest::addColumn<QVector<VelBuild>>("builds");
    QTest::addColumn<QString>("arch");
    QTest::addColumn<int>("expected"); // index into builds, -1 for none

    const QString x64 = u"x86_64"_s;
    QTest::newRow("exact match after another arch")
        << QVector<VelBuild> { build(u"linux"_s, u"arm64"_s), build(u"linux"_s, x64) } << x64 << 1;
    // With no build for the architecture, the first build for the same os is taken, hence index 0.
    QTest::newRow("first for the os as fallback")
        << QVector<VelBuild> { build(u"linux"_s, u"arm64"_s), build(u"linux"_s, u"riscv"_s) } << x64
        << 0;
    // The fallback does not cross systems: "Linux" is not "linux", so neither entry qualifies and
    // nothing is returned.
    QTest::newRow("os compared exactly")
        << QVector<VelBuild> { build(u"Linux"_s, x64), build(u"windows"_s, x64) } << x64 << -1;
    QTest::newRow("empty list") << QVector<VelBuild> {} << x64 << -1;
    QTest::newRow("semicolon list")
        << QVector<VelBuild> { build(u"linux"_s, u"arm64"_s), build(u"linux"_s, u"arm64;x86_64"_s) }
        << x64 << 1;
    QTest::newRow("two semicolons")
        << QVector<VelBuild> { build(u"linux"_s, u"arm64;;x86_64"_s) } << x64 << 0;
    // The second part is " x86_64" with its blank, which is no match, so the fallback gives index
    // 0. Trimming would make it 1.
    QTest::newRow("blank after semicolon is not trimmed")
        << QVector<VelBuild> { build(u"linux"_s, u"arm64"_s),
                               build(u"linux"_s, u"arm64; x86_64"_s) }
        << x64 << 0;
    // Were case ignored, "X86_64" would match first and the result would be 0.
    QTest::newRow("architecture case-sensitive")
        << QVector<VelBuild> { build(u"linux"_s, u"X86_64"_s), build(u"linux"_s, x64) } << x64 << 1;
    // An empty architecture is not a wildcard; if it were, index 0 would win over the exact match.
    QTest::newRow("empty architecture matches only empty host")
        << QVector<VelBuild> { build(u"linux"_s, QString()), build(u"linux"_s, x64) } << x64 << 1;
    QTest::newRow("empty host architecture")
        << QVector<VelBuild> { build(u"linux"_s, u"arm64"_s), build(u"linux"_s, QString()) }
        << QString() << 1;
    QTest::newRow("first exact match wins")
        << QVector<VelBuild> { build(u"linux"_s, x64), build(u"linux"_s, x64) } << x64 << 0;
}

void tst_PackageDocuments::matchBuild()
{
    QFETCH(QVector<VelBuild>, builds);
    QFETCH(QString, arch);
    QFETCH(int, expected);
    // The result points into builds, so the list has to outlive it. The check below compares
    // addresses, which tells two builds with equal fields apart, as in the row with two exact
    // matches.
    const VelBuild* found = PackageClient::matchBuild(builds, u"linux"_s, arch);
    if (expected < 0)
        QVERIFY(!found);
    else
        QCOMPARE(found, builds.constData() + expected);
}

// The expected names are fixed, so this test passes only on an x86_64 Linux host.
void tst_PackageDocuments::hostPlatform()
{
    PackageClient client;
    QCOMPARE(client.hostOs(), u"linux"_s);
    QCOMPARE(client.hostArch(), u"x86_64"_s);
}

// Needs no display, as only a QCoreApplication is created. The include that follows brings in the
// meta-object code that Q_OBJECT needs for a class declared in a .cpp file.
QTEST_GUILESS_MAIN(tst_PackageDocuments)
#include "tst_packagedocuments.moc"
