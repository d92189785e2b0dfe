/*
 * Checks how staged launcher files reach the launcher's folder: first which relative paths are
 * kept out, then what a whole copy leaves behind. The copy tests fill two temporary folders, call
 * copyStagedFiles from one to the other and read the second back. Its result is the list of
 * destinations that could not be written, so an empty list means success.
 */
#include "installfixture.h"
#include "launcher/session/stagedcopy.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class tst_StagedCopy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void excluded_data();
    void excluded();
    void copiesIntoRoot();
    void unwritableDestinationDoesNotStopTheRest();
};

void tst_StagedCopy::excluded_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("excluded");

    QTest::newRow("local package copy") << u"package.json"_s << true;
    QTest::newRow("version marker") << u"package.json.version"_s << true;
    QTest::newRow("partial marker") << u"partial.package.json.version"_s << true;
    // The package document's name excludes a path wherever it occurs, in a folder's name too,
    // while the asset names below count only at the top level.
    QTest::newRow("name merely containing it, in a subfolder")
        << u"docs/package.json.txt"_s << true;
    QTest::newRow("folder named like it") << u"package.json.d/a"_s << true;
    QTest::newRow("top-level asset document") << u"assets.json"_s << true;
    QTest::newRow("top-level asset stamp") << u"assets.json.sha256"_s << true;
    QTest::newRow("asset document in a subfolder") << u"data/assets.json"_s << false;
    // Both names are matched with their letter case, so these two are ordinary files.
    QTest::newRow("other letter case") << u"Assets.json"_s << false;
    QTest::newRow("Package.JSON") << u"Package.JSON"_s << false;
    QTest::newRow("executable") << u"zephyn-launcher"_s << false;
}

void tst_StagedCopy::excluded()
{
    QFETCH(QString, path);
    QFETCH(bool, excluded);
    QCOMPARE(excludedFromLauncherFolder(path), excluded);
}

void tst_StagedCopy::copiesIntoRoot()
{
    QTemporaryDir staging;
    QTemporaryDir root;
    QVERIFY(staging.isValid() && root.isValid());
    const auto staged = [&](const QString& rel, const QByteArray& content) {
        return writeFile(staging.filePath(rel), content);
    };
    QVERIFY(staged(u"zephyn-launcher"_s, "new launcher"));
    QVERIFY(staged(u"lib/deep/new/libextra.so"_s, "library"));
    QVERIFY(staged(u"package.json"_s, "{}"));
    QVERIFY(staged(u"package.json.version"_s, "2.0"));
    QVERIFY(staged(u"assets.json"_s, "{}"));
    QVERIFY(staged(u"data/assets.json"_s, "nested"));
    QVERIFY(staged(u".hidden"_s, "hidden file"));
    QVERIFY(staged(u".cache/x"_s, "in a hidden folder"));
    // One file to be replaced and one that staging does not have: the copy overwrites but does not
    // clear the folder.
    QVERIFY(writeFile(root.filePath(u"zephyn-launcher"_s), "old launcher"));
    QVERIFY(writeFile(root.filePath(u"keep.txt"_s), "untouched"));

    QVERIFY(copyStagedFiles(staging.path(), root.path()).isEmpty());

    QCOMPARE(readFile(root.filePath(u"zephyn-launcher"_s)), QByteArray("new launcher"));
    QCOMPARE(readFile(root.filePath(u"lib/deep/new/libextra.so"_s)), QByteArray("library"));
    QCOMPARE(readFile(root.filePath(u"data/assets.json"_s)), QByteArray("nested"));
    QCOMPARE(readFile(root.filePath(u"keep.txt"_s)), QByteArray("untouched"));
    // Besides the excluded names, hidden files and the contents of hidden folders stay behind, and
    // no ".zephyn-new" file may remain next to the replaced launcher.
    for (const char* absent : { "package.json", "package.json.version", "assets.json", ".hidden",
                                ".cache/x", "zephyn-launcher.zephyn-new" })
        QVERIFY2(!QFile::exists(root.filePath(QString::fromLatin1(absent))), absent);
}

void tst_StagedCopy::unwritableDestinationDoesNotStopTheRest()
{
    QTemporaryDir staging;
    QTemporaryDir root;
    QVERIFY(writeFile(staging.filePath(u"a/blocked"_s), "x"));
    QVERIFY(writeFile(staging.filePath(u"b/fine"_s), "y"));
    // A regular file named "a" makes "a/blocked" impossible to create whatever the user's
    // permissions, so the failure also occurs when the test runs as root.
    QVERIFY(writeFile(root.filePath(u"a"_s), "a file where a folder is needed"));

    // The failure is reported as the full destination path, and "b/fine" must arrive all the same.
    QCOMPARE(copyStagedFiles(staging.path(), root.path()),
             QStringList { root.filePath(u"a/blocked"_s) });
    QCOMPARE(readFile(root.filePath(u"b/fine"_s)), QByteArray("y"));
    QCOMPARE(readFile(root.filePath(u"a"_s)), QByteArray("a file where a folder is needed"));
}

QTEST_APPLESS_MAIN(tst_StagedCopy)
#include "tst_stagedcopy.moc"
