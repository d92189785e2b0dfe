// The installation folder as a hostile CDN and a careless local user leave it: file names that are
// the installer's own records or hold control characters, and symbolic links planted where files,
// folders and markers go. Driven through the window's flows, which install with installPackage
// and installAssets and start the client.
#include "launcherfixture.h"
#include "logcapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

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

QTEST_MAIN(tst_Tampering)
#include "tst_tampering.moc"
