// Placing files in a folder where links may have been planted: whatever stands in the way, nothing
// outside the folder is written, made executable or deleted.
#include "installfixture.h"
#include "launcher/base/fileplacement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// Plants `what` at `path`: "file", "folder", "fifo", "link to file" / "link to folder" (to
// `outside`'s "victim.txt" / "dir"), "dangling link", or nothing for "".
bool plant(const QString& what, const QString& path, const QString& outside)
{
    if (what.isEmpty())
        return true;
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (what == u"file")
        return writeFile(path, "old")
            && QFile::setPermissions(
                   path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    if (what == u"folder")
        return QDir().mkpath(path);
    if (what == u"fifo")
        return mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    if (what == u"link to file")
        return QFile::link(outside + u"/victim.txt"_s, path);
    if (what == u"link to folder")
        return QFile::link(outside + u"/dir"_s, path);
    if (what == u"dangling link")
        return QFile::link(outside + u"/nothing-here"_s, path);
    return false;
}

} // namespace

class tst_FilePlacement : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void atomicWrite_data();
    void atomicWrite();
    void uncommittedLeavesNothing();
    void killedSavesAreSwept_data();
    void killedSavesAreSwept();
    void inPlaceWrite_data();
    void inPlaceWrite();
    void executePermission_data();
    void executePermission();
    void removeTree_data();
    void removeTree();

private:
    std::unique_ptr<QTemporaryDir> m_temp;
    QString m_root;
    QString m_outside;
    QMap<QString, QString> m_outsideBefore;
};

void tst_FilePlacement::init()
{
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid());
    m_root = m_temp->filePath(u"root"_s);
    m_outside = m_temp->filePath(u"outside"_s);
    QVERIFY(QDir().mkpath(m_root));
    QVERIFY(writeFile(m_outside + u"/victim.txt"_s, "a player's own file"));
    QVERIFY(writeFile(m_outside + u"/dir/letter.txt"_s, "a letter"));
    m_outsideBefore = folderSnapshot(m_outside);
}

void tst_FilePlacement::atomicWrite_data()
{
    QTest::addColumn<QString>("standing"); // at "sub/x"
    QTest::addColumn<QString>("onTheWay"); // at "sub"
    QTest::addColumn<bool>("written");

    QTest::newRow("nothing") << QString() << QString() << true;
    QTest::newRow("a file") << u"file"_s << QString() << true;
    QTest::newRow("a link to a file outside") << u"link to file"_s << QString() << true;
    QTest::newRow("a link to a folder outside") << u"link to folder"_s << QString() << true;
    QTest::newRow("a dangling link") << u"dangling link"_s << QString() << true;
    QTest::newRow("a FIFO") << u"fifo"_s << QString() << true;
    QTest::newRow("a folder") << u"folder"_s << QString() << false;
    QTest::newRow("a link as the folder") << QString() << u"link to folder"_s << false;
    QTest::newRow("a file as the folder") << QString() << u"file"_s << false;
}

void tst_FilePlacement::atomicWrite()
{
    QFETCH(QString, standing);
    QFETCH(QString, onTheWay);
    QFETCH(bool, written);
    const QString path = m_root + u"/sub/x"_s;
    QVERIFY(plant(onTheWay, m_root + u"/sub"_s, m_outside));
    if (onTheWay.isEmpty())
        QVERIFY(plant(standing, path, m_outside));
    const QMap<QString, QString> before = folderSnapshot(m_root);

    QString reason;
    QCOMPARE(writeAtomically(m_root, path, "new", &reason), written);
    QCOMPARE(folderSnapshot(m_outside), m_outsideBefore);
    if (!written) {
        QVERIFY(!reason.isEmpty());
        QCOMPARE(folderSnapshot(m_root), before); // no temporary left either
        return;
    }
    QVERIFY2(reason.isEmpty(), qPrintable(reason));
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(readFile(path), QByteArray("new"));
    // A replaced file keeps its permissions; anything else makes a new one.
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const QFileDevice::Permissions ownerGroupOther
        = QFileDevice::Permissions(0x7077); // not the "user" bits
    if (standing == u"file")
        QCOMPARE(QFile::permissions(path) & ownerGroupOther, owner | QFileDevice::ReadGroup);
    else
        QCOMPARE(QFile::permissions(path) & (owner | QFileDevice::ExeOwner), owner);
    QCOMPARE(
        QDir(m_root + u"/sub"_s).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { u"x"_s });
}

void tst_FilePlacement::uncommittedLeavesNothing()
{
    const QString path = m_root + u"/x"_s;
    QVERIFY(writeFile(path, "old"));
    {
        AtomicFile out(m_root, path);
        QVERIFY(out.open());
        QVERIFY(out.write("new", 3));
    }
    QCOMPARE(readFile(path), QByteArray("old"));
    QCOMPARE(QDir(m_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList { u"x"_s });
    // Outside the root there is nothing to open.
    AtomicFile outside(m_root, m_outside + u"/victim.txt"_s);
    QVERIFY(!outside.open());
    QVERIFY(!outside.errorString().isEmpty());
    QCOMPARE(folderSnapshot(m_outside), m_outsideBefore);
}

void tst_FilePlacement::killedSavesAreSwept_data()
{
    QTest::addColumn<QString>("name"); // beside "x", which is saved
    QTest::addColumn<QString>("what"); // as plant() makes it
    QTest::addColumn<bool>("swept");

    QTest::newRow("a temporary of x") << u"x.Ab12Cd"_s << u"file"_s << true;
    QTest::newRow("an empty one") << u"x.000000"_s << QString() << true;
    QTest::newRow("five letters") << u"x.Ab12C"_s << u"file"_s << false;
    QTest::newRow("seven letters") << u"x.Ab12Cde"_s << u"file"_s << false;
    QTest::newRow("not letters or digits") << u"x.Ab-2Cd"_s << u"file"_s << false;
    QTest::newRow("of another name") << u"y.Ab12Cd"_s << u"file"_s << false;
    QTest::newRow("a longer name") << u"xx.Ab12Cd"_s << u"file"_s << false;
    QTest::newRow("a link to a file outside") << u"x.Ab12Cd"_s << u"link to file"_s << false;
    QTest::newRow("a folder") << u"x.Ab12Cd"_s << u"folder"_s << false;
    QTest::newRow("a FIFO") << u"x.Ab12Cd"_s << u"fifo"_s << false;
}

void tst_FilePlacement::killedSavesAreSwept()
{
    QFETCH(QString, name);
    QFETCH(QString, what);
    QFETCH(bool, swept);
    const QString path = m_root + u'/' + name;
    QVERIFY(what.isEmpty() ? writeFile(path, {}) : plant(what, path, m_outside));

    QString reason;
    QVERIFY2(writeAtomically(m_root, m_root + u"/x"_s, "new", &reason), qPrintable(reason));
    QCOMPARE(readFile(m_root + u"/x"_s), QByteArray("new"));
    QCOMPARE(QFileInfo::exists(path) || QFileInfo(path).isSymLink(), !swept);
    QCOMPARE(folderSnapshot(m_outside), m_outsideBefore);
}

void tst_FilePlacement::inPlaceWrite_data()
{
    QTest::addColumn<QString>("standing");
    QTest::addColumn<bool>("opened");

    QTest::newRow("nothing") << QString() << true;
    QTest::newRow("a file") << u"file"_s << true;
    QTest::newRow("a link to a file outside") << u"link to file"_s << true;
    QTest::newRow("a dangling link") << u"dangling link"_s << true;
    QTest::newRow("a FIFO without a reader") << u"fifo"_s << false; // and no waiting for one
    QTest::newRow("a folder") << u"folder"_s << false;
}

void tst_FilePlacement::inPlaceWrite()
{
    QFETCH(QString, standing);
    QFETCH(bool, opened);
    const QString path = m_root + u"/marker"_s;
    QVERIFY(plant(standing, path, m_outside));
    QCOMPARE(writeInPlace(path, "1.2.3"), opened);
    QCOMPARE(folderSnapshot(m_outside), m_outsideBefore);
    if (opened) {
        QVERIFY(!QFileInfo(path).isSymLink());
        QCOMPARE(readFile(path), QByteArray("1.2.3"));
    }
}

void tst_FilePlacement::executePermission_data()
{
    QTest::addColumn<QString>("standing"); // at "bin/game"
    QTest::addColumn<QString>("onTheWay"); // at "bin"
    QTest::addColumn<bool>("changed");

    QTest::newRow("a file") << u"file"_s << QString() << true;
    QTest::newRow("a link to a file outside") << u"link to file"_s << QString() << false;
    QTest::newRow("a link as the folder") << QString() << u"link to folder"_s << false;
    QTest::newRow("a folder") << u"folder"_s << QString() << false;
    QTest::newRow("nothing") << QString() << QString() << false;
}

void tst_FilePlacement::executePermission()
{
    QFETCH(QString, standing);
    QFETCH(QString, onTheWay);
    QFETCH(bool, changed);
    // The folder link leads to a folder with a "game" of its own.
    QVERIFY(writeFile(m_outside + u"/dir/game"_s, "#!/bin/sh\n"));
    m_outsideBefore = folderSnapshot(m_outside);
    const QString path = m_root + u"/bin/game"_s;
    QVERIFY(plant(onTheWay, m_root + u"/bin"_s, m_outside));
    if (onTheWay.isEmpty())
        QVERIFY(plant(standing, path, m_outside));

    QCOMPARE(addExecutePermission(m_root, path), changed);
    QCOMPARE(folderSnapshot(m_outside), m_outsideBefore);
    if (changed) {
        const QFileDevice::Permissions execute
            = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        QCOMPARE(QFile::permissions(path) & execute, execute);
        QVERIFY(!(QFile::permissions(path) & QFileDevice::ReadOther)); // the rest is kept
    }
}

void tst_FilePlacement::removeTree_data()
{
    QTest::addColumn<QString>("standing");
    QTest::newRow("a link to a folder outside") << u"link to folder"_s;
    QTest::newRow("a link to a file outside") << u"link to file"_s;
    QTest::newRow("a folder holding links out") << u"folder"_s;
    QTest::newRow("a file") << u"file"_s;
    QTest::newRow("nothing") << QString();
}

void tst_FilePlacement::removeTree()
{
    QFETCH(QString, standing);
    const QString path = m_root + u"/staging"_s;
    QVERIFY(plant(standing, path, m_outside));
    if (standing == u"folder") {
        QVERIFY(writeFile(path + u"/a/b/c.txt"_s, "staged"));
        QVERIFY(QFile::link(m_outside + u"/dir"_s, path + u"/a/docs"_s));
        QVERIFY(QFile::link(m_outside + u"/victim.txt"_s, path + u"/a/b/victim"_s));
        QVERIFY(mkfifo(QFile::encodeName(path + u"/fifo"_s).constData(), 0600) == 0);
    }
    QVERIFY(::removeTree(path));
    QVERIFY(!QFileInfo::exists(path) && !QFileInfo(path).isSymLink());
    QCOMPARE(folderSnapshot(m_outside), m_outsideBefore);
}

QTEST_GUILESS_MAIN(tst_FilePlacement)
#include "tst_fileplacement.moc"
