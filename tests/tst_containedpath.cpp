#include "launcher/containedpath.h"

#include <QTest>

using namespace Qt::StringLiterals;

class tst_ContainedPath : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void containedPath_data();
    void containedPath();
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
    QTest::newRow("escapes after going down") << u"a/../../b"_s << QString();
    QTest::newRow("absolute") << u"/etc/passwd"_s << QString();
}

void tst_ContainedPath::containedPath()
{
    QFETCH(QString, relative);
    QFETCH(QString, expected);
    QCOMPARE(::containedPath(QStringLiteral("/root"), relative), expected);
}

QTEST_APPLESS_MAIN(tst_ContainedPath)
#include "tst_containedpath.moc"
