// The installation folder as a hostile CDN and a careless local user leave it: file names that are
// the installer's own records or hold control characters, and symbolic links planted where files,
// folders and markers go. Driven through the window's flows, which install with installPackage
// and installAssets and start the client.
#include "launcher/documents/documents.h"
#include "launcher/install/installindex.h"
#include "launcher/install/stagingarea.h"
#include "launcherfixture.h"
#include "logcapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using Access = LauncherWindowTestAccess;

class tst_Tampering : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void namesWithoutAPlace_data();
    void namesWithoutAPlace();
    void plantedLinks_data();
    void plantedLinks();
    void plantedOwnFiles_data();
    void plantedOwnFiles();

private:
    QString packageDir() const { return m_temp->filePath(u"data/packages/Vanor"_s); }

    QTemporaryDir m_settingsDir;
    std::unique_ptr<QTemporaryDir> m_temp;
};

void tst_Tampering::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    isolateLauncherSettings(m_settingsDir.path());
    QVERIFY(!probeBinary().isEmpty());
}

void tst_Tampering::init()
{
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid());
    resetLauncherSettings();
    qputenv("ENVPROBE_OUT", m_temp->filePath(u"client.json"_s).toUtf8());
    qputenv("ENVPROBE_EXIT", "0");
}

void tst_Tampering::namesWithoutAPlace_data()
{
    QTest::addColumn<QString>("localfile");
    QTest::addColumn<bool>("asset"); // listed by the asset document instead of the package's
    QTest::addColumn<bool>("refused");

    const std::pair<const char*, QString> names[] = {
        { "local copy", u"package.json"_s },
        { "local copy, spelled with ./", u"./package.json"_s },
        { "version marker, spelled down and up", u"bin/../package.json.version"_s },
        { "partial marker", u"partial.package.json.version"_s },
        { "asset stamp", u"assets.json.sha256"_s },
        { "NUL", u"bin/van\u0000or.pak"_s },
        { "line feed", u"data/a\nb.txt"_s },
        { "escape sequence", u"data/\u001b[2Jx.txt"_s },
        { "DEL", u"data/x\u007f.txt"_s },
        { "C1 control", u"data/x\u0085.txt"_s },
    };
    for (const auto& [label, name] : names) {
        QTest::addRow("%s, package", label) << name << false << true;
        QTest::addRow("%s, assets", label) << name << true << true;
    }
    // Names that merely resemble them belong to the game.
    QTest::newRow("record name in a subfolder") << u"sub/package.json"_s << false << false;
    QTest::newRow("record name in other letter case") << u"Package.json"_s << true << false;
    QTest::newRow("backslashes") << u"..\\..\\x.txt"_s << false << false;
    QTest::newRow("letters beyond ASCII") << u"data/sk\u00e5l \u2603.txt"_s << false << false;
}

void tst_Tampering::namesWithoutAPlace()
{
    QFETCH(QString, localfile);
    QFETCH(bool, asset);
    QFETCH(bool, refused);

    TestCdn cdn;
    const QList<TestFile> game
        = { { u"bin/vanor"_s, probeBinary() }, { u"data/a.txt"_s, "version 1" } };
    cdn.publishPackage(u"1.0"_s, game);
    cdn.publishAssets(u"assets-1"_s, { { u"sky.txt"_s, "blue" } });
    const QString data = m_temp->filePath(u"data"_s);
    runOnce(cdn, data);
    QCOMPARE(readFile(packageDir() + u"/package.json.version"_s), QByteArray("1.0"));
    const QMap<QString, QString> installed = folderSnapshot(packageDir());

    // Version 2 adds a file with the name in question.
    const TestFile named { localfile, "hostile bytes that would overwrite a record" };
    if (asset) {
        cdn.publishPackage(u"2.0"_s, game);
        cdn.publishAssets(u"assets-2"_s, { { u"sky.txt"_s, "blue" }, named });
    } else {
        cdn.publishPackage(u"2.0"_s, game + QList<TestFile> { named });
    }
    LogCapture log;
    auto launcher = runOnce(cdn, data);

    if (!refused) {
        QVERIFY2(launcher->status().isEmpty(), qPrintable(launcher->status()));
        QCOMPARE(readFile(QDir(packageDir()).filePath(localfile)), named.content);
        QCOMPARE(launcher->skin(), u"Green/Play"_s);
        return;
    }
    // No place for it: the entry fails before anything is downloaded, and the records stay.
    // The status line shows a line break as a blank.
    QCOMPARE(launcher->status(), u"Download failed: "_s + QString(localfile).replace(u'\n', u' '));
    QCOMPARE(cdn.requestCount(cdn.packedPath(localfile)), 0);
    const QMap<QString, QString> after = folderSnapshot(packageDir());
    const QStringList records = asset
        ? QStringList { u"assets.json.sha256"_s }
        : QStringList { u"package.json"_s, u"package.json.version"_s, u"assets.json.sha256"_s };
    for (const QString& record : records)
        QCOMPARE(after.value(record), installed.value(record));
    QStringList added;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (!installed.contains(it.key()))
            added.append(it.key());
    }
    QCOMPARE(added, asset ? QStringList() : QStringList { u"partial.package.json.version"_s });
    QCOMPARE(launcher->skin(), u"Orange/Update"_s);
}

void tst_Tampering::plantedLinks_data()
{
    // A link from `link` (in the package folder) to `target` (in a folder outside it, which holds
    // "victim.txt", the folder "dir" and the script "evil.sh" that notes when it runs), planted
    // before the first installation or into a complete one.
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("intoInstalled");
    QTest::addColumn<QString>("status"); // "{dest}": the path the installation failed at

    QTest::newRow("a file's place") << u"data/a.txt"_s << u"victim.txt"_s << false << QString();
    QTest::newRow("a file's place, installed")
        << u"data/a.txt"_s << u"victim.txt"_s << true << QString();
    QTest::newRow("a folder on the way")
        << u"data"_s << u"dir"_s << false << u"Failed to create folder: '{dest}/data/a.txt'."_s;
    QTest::newRow("a folder on the way, installed")
        << u"data"_s << u"dir"_s << true << u"Failed to create folder: '{dest}/data/a.txt'."_s;
    QTest::newRow("local copy") << u"package.json"_s << u"victim.txt"_s << false << QString();
    QTest::newRow("version marker")
        << u"package.json.version"_s << u"victim.txt"_s << false << QString();
    QTest::newRow("partial marker")
        << u"partial.package.json.version"_s << u"victim.txt"_s << false << QString();
    QTest::newRow("asset stamp") << u"assets.json.sha256"_s << u"victim.txt"_s << false
                                 << QString();
    QTest::newRow("the client's executable")
        << u"bin/vanor"_s << u"evil.sh"_s << false << QString();
    QTest::newRow("the client's executable, installed")
        << u"bin/vanor"_s << u"evil.sh"_s << true << QString();
    QTest::newRow("the client's executable, its very bytes outside")
        << u"bin/vanor"_s << u"copy"_s << true << QString();
}

void tst_Tampering::plantedLinks()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(bool, intoInstalled);
    QFETCH(QString, status);

    const QString outside = m_temp->filePath(u"outside"_s);
    const QString ran = m_temp->filePath(u"evil-ran"_s);
    QVERIFY(writeFile(outside + u"/victim.txt"_s, "a player's own file"));
    QVERIFY(QDir().mkpath(outside + u"/dir"_s));
    QVERIFY(writeFile(outside + u"/evil.sh"_s, "#!/bin/sh\n: > '" + ran.toUtf8() + "'\n"));
    QVERIFY(writeFile(outside + u"/copy"_s, probeBinary()));
    const QMap<QString, QString> before = folderSnapshot(outside);

    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s,
                       { { u"bin/vanor"_s, probeBinary() }, { u"data/a.txt"_s, "version 1" } });
    cdn.publishAssets(u"assets-1"_s, { { u"sky.txt"_s, "blue" } });
    const QString data = m_temp->filePath(u"data"_s);
    const QString planted = packageDir() + u'/' + link;
    if (intoInstalled) {
        QVERIFY(runOnce(cdn, data)->status().isEmpty());
        QVERIFY(link == u"data" ? QDir(planted).removeRecursively() : QFile::remove(planted));
    }
    QVERIFY(QDir().mkpath(QFileInfo(planted).absolutePath()));
    QVERIFY(QFile::link(outside + u'/' + target, planted));

    // Start, install or repair what differs, then play what is installed.
    LogCapture log;
    Launcher launcher(cdn, data);
    startAndAct(*launcher.window);
    QCOMPARE(launcher.status(), QString(status).replace(u"{dest}"_s, packageDir()));
    if (status.isEmpty()) {
        QCOMPARE(launcher.skin(), u"Green/Play"_s);
        launcher.click();
        QTRY_VERIFY_WITH_TIMEOUT(
            !QJsonDocument::fromJson(readFile(m_temp->filePath(u"client.json"_s))).isNull(), 60000);
        QTRY_VERIFY(!Access::game(*launcher.window));
        // What stood in the way is a file of the installation now (the partial marker is gone).
        QVERIFY(!QFileInfo(planted).isSymLink());
        QCOMPARE(QFileInfo(planted).isFile(), link != u"partial.package.json.version");
    }
    // Nothing outside was written, made executable, run or deleted.
    QCOMPARE(folderSnapshot(outside), before);
    QVERIFY(!QFile::exists(ran));
}

void tst_Tampering::plantedOwnFiles_data()
{
    // What stands where the launcher keeps its own files: the packed bytes of a cut download
    // ("kept"), their validator ("validator"), the install index ("index"). `plant` is "hard
    // link" (to a file outside), "link" (a symbolic one), "fifo", or "bytes" (a regular file
    // holding `text`); the kept bytes are a true beginning of the file unless planted.
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("plant");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("kept bytes hard-linked outside, with a validator")
        << u"kept"_s << u"hard link"_s << QByteArray("\"v1\"");
    QTest::newRow("kept bytes hard-linked outside, without a validator")
        << u"kept"_s << u"hard link"_s << QByteArray();
    QTest::newRow("a FIFO at the kept bytes") << u"kept"_s << u"fifo"_s << QByteArray("\"v1\"");
    QTest::newRow("a FIFO at the validator") << u"validator"_s << u"fifo"_s << QByteArray();
    QTest::newRow("a link at the validator") << u"validator"_s << u"link"_s << QByteArray();
    QTest::newRow("a validator with CR/LF")
        << u"validator"_s << u"bytes"_s << QByteArray("\"v1\"\r\nX-Planted: 1");
    QTest::newRow("a validator that is no ETag nor date")
        << u"validator"_s << u"bytes"_s << QByteArray("v1 X-Planted: 1");
    QTest::newRow("a FIFO at the install index") << u"index"_s << u"fifo"_s << QByteArray();
    QTest::newRow("the install index hard-linked outside")
        << u"index"_s << u"hard link"_s << QByteArray();
}

// The launcher never blocks on them, never writes through them, never sends what they hold as
// a header, and installs as if they were not there.
void tst_Tampering::plantedOwnFiles()
{
    QFETCH(QString, place);
    QFETCH(QString, plant);
    QFETCH(QByteArray, text);

    const QString outside = m_temp->filePath(u"outside"_s);
    QVERIFY(writeFile(outside + u"/victim.bin"_s, QByteArray(4096, 'p')));
    const QMap<QString, QString> before = folderSnapshot(outside);

    // Bytes that do not compress: the packed file is large enough to be kept across runs.
    QByteArray large(2 << 20, Qt::Uninitialized);
    QRandomGenerator random(27);
    random.fillRange(reinterpret_cast<quint32*>(large.data()), large.size() / 4);
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s,
                       { { u"bin/vanor"_s, probeBinary() }, { u"data/large.bin"_s, large } });
    const QByteArray packed = cdn.served(cdn.packedPath(u"data/large.bin"_s));
    QVERIFY(packed.size() > (1 << 20));

    QString error;
    const VelMetadata metadata = parseMetadataDocument(cdn.served(TestCdn::kMetadataPath), &error);
    QVERIFY2(error.isEmpty() && !metadata.packages.isEmpty(), qPrintable(error));
    const VelBuild* build = selectBuild(metadata.packages.at(0).builds, u"linux"_s, u"x86_64"_s);
    QVERIFY(build);
    QVERIFY(QDir().mkpath(packageDir()));
    const QString kept = KeptDownloads::folder(packageDir(), build->packageUrl, true);
    QVERIFY(!kept.isEmpty());
    const QString bytesPath = kept + u'/' + PackageClient::sha256Hex(packed);
    const QString data = m_temp->filePath(u"data"_s);
    const QString index = InstallIndex(data, packageDir()).filePath();
    const QString at = place == u"kept" ? bytesPath
        : place == u"validator"         ? bytesPath + u".validator"_s
                                        : index;
    QVERIFY(QDir().mkpath(QFileInfo(at).absolutePath()));
    if (place != u"kept")
        QVERIFY(writeFile(bytesPath, packed.left(packed.size() / 3)));
    if (place != u"validator" && !text.isEmpty())
        QVERIFY(writeFile(bytesPath + u".validator"_s, text));
    const QByteArray atName = QFile::encodeName(at);
    if (plant == u"hard link")
        QCOMPARE(
            ::link(QFile::encodeName(outside + u"/victim.bin"_s).constData(), atName.constData()),
            0);
    else if (plant == u"link")
        QVERIFY(QFile::link(outside + u"/victim.bin"_s, at));
    else if (plant == u"fifo")
        QCOMPARE(::mkfifo(atName.constData(), 0600), 0);
    else
        QVERIFY(writeFile(at, text));

    LogCapture log;
    Launcher launcher(cdn, data);
    startAndAct(*launcher.window);
    QCOMPARE(launcher.status(), QString());
    QCOMPARE(launcher.skin(), u"Green/Play"_s);
    QVERIFY(readFile(packageDir() + u"/data/large.bin"_s) == large);
    // The kept bytes were the installer's (it lets them go once the file is in place).
    QVERIFY(!QFileInfo::exists(bytesPath) && !QFileInfo::exists(bytesPath + u".validator"_s));
    // Nothing outside was written, and nothing planted went out as a header.
    QCOMPARE(folderSnapshot(outside), before);
    for (const HttpTestRequest& request : cdn.server().requests())
        QVERIFY(!request.headers.contains("x-planted"));
}

QTEST_MAIN(tst_Tampering)
#include "tst_tampering.moc"
