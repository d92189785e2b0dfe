/*
 * Table-driven checks of how a relative name is joined to a root folder. Qt Test runs each test
 * slot once per row of the slot with the same name plus _data. The second pair covers
 * destinationPath(), which refuses some names that containedPath() accepts.
 */
#include "launcher/base/containedpath.h"

#include <QTest>

using namespace Qt::StringLiterals;

class tst_ContainedPath : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void containedPath_data();
    void containedPath();
    void destinationPath_data();
    void destinationPath();
};

void tst_ContainedPath::containedPath_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << u"a.txt"_s << u"/root/a.txt"_s;
    QTest::newRow("subfolder") << u"bin/game"_s << u"/root/bin/game"_s;
    QTest::newRow("down and back up, still inside")
        << u"bin/../data/x"_s << u"/root/bin/../data/x"_s;
    QTest::newRow("dot segments") << u"./a/./b"_s << u"/root/./a/./b"_s;
    QTest::newRow("empty is the folder itself") << QString() << u"/root"_s;
    QTest::newRow("name starting with dots") << u"..hidden"_s << u"/root/..hidden"_s;
    QTest::newRow("parent") << u".."_s << QString();
    QTest::newRow("parent then path") << u"../etc/passwd"_s << QString();
    // Counted by depth: a leads to 1, the first .. back to 0, the second to -1, which is above the
    // root.
    QTest::newRow("escapes after going down") << u"a/../../b"_s << QString();
    QTest::newRow("absolute") << u"/etc/passwd"_s << QString();
}

void tst_ContainedPath::containedPath()
{
    QFETCH(QString, relative);
    QFETCH(QString, expected);
    // Without the leading :: the name would mean this slot, which takes no arguments. QCOMPARE
    // holds a null and an empty QString equal.
    QCOMPARE(::containedPath(QStringLiteral("/root"), relative), expected);
}

void tst_ContainedPath::destinationPath_data()
{
    QTest::addColumn<QString>("localfile");
    QTest::addColumn<bool>("placed");

    QTest::newRow("a game file") << u"bin/game"_s << true;
    QTest::newRow("leading out") << u"../x"_s << false;
    QTest::newRow("local copy") << u"package.json"_s << false;
    QTest::newRow("version marker") << u"package.json.version"_s << false;
    QTest::newRow("partial marker") << u"partial.package.json.version"_s << false;
    QTest::newRow("asset stamp") << u"assets.json.sha256"_s << false;
    // This comes down to package.json, so comparing the raw text with the record's name would miss
    // it.
    QTest::newRow("record behind dot segments") << u"./a/../package.json"_s << false;
    QTest::newRow("record name in a subfolder") << u"a/package.json"_s << true;
    QTest::newRow("record name in capitals") << u"PACKAGE.JSON"_s << true;
    QTest::newRow("NUL") << u"a\u0000b"_s << false;
    QTest::newRow("tab") << u"a\tb"_s << false;
    QTest::newRow("carriage return") << u"a\rb"_s << false;
    QTest::newRow("DEL") << u"a\u007fb"_s << false;
    QTest::newRow("C1 control") << u"a\u009bb"_s << false;
    // U+00A0 directly follows the last C1 control, U+009F, and so marks where refusal must stop.
    QTest::newRow("non-breaking space") << u"a\u00a0b"_s << true;
}

void tst_ContainedPath::destinationPath()
{
    QFETCH(QString, localfile);
    QFETCH(bool, placed);
    // A placed name must give exactly what containedPath() gives, dot segments included; a refused
    // one gives an empty string.
    QCOMPARE(::destinationPath(QStringLiteral("/root"), localfile),
             placed ? ::containedPath(QStringLiteral("/root"), localfile) : QString());
}

QTEST_APPLESS_MAIN(tst_ContainedPath)
#include "tst_containedpath.moc"
