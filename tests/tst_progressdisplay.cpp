/*
 * Checks the progress text and bar value of a launcher, the recent speed behind its estimate of
 * the time left, and the wording of failures and sizes. Each test is a pair of slots: the one
 * ending in _data fills a table of inputs and expected results, and its partner runs once per row
 * and compares. The recentRate test first feeds a series of reports through a RecentRate object,
 * because its result depends on earlier reports; the others pass a row's values straight to one
 * function. Rows share no state, so each can run alone.
 */
#include "launcher/ui/progressdisplay.h"

#include <QTest>
#include <limits>

using namespace Qt::StringLiterals;

// Qt Test finds the tests through the private slots and pairs a _data slot with its test by name.
// QFETCH looks columns up by their string, so a column renamed or given another type on one side
// only fails at run time, not when compiling.
class tst_ProgressDisplay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void display_data();
    void display();
    void recentRate_data();
    void recentRate();
    void playerWords_data();
    void playerWords();
    void downloadSize_data();
    void downloadSize();
    void installing_data();
    void installing();
};

void tst_ProgressDisplay::display_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<int>("bar"); // -1: unchanged
    QTest::addColumn<QString>("text");

    // 5,000,000 bytes in 2000 ms make 2,500,000 bytes/s, so the remaining 15,000,000 take 6 s.
    QTest::newRow("a quarter") << qint64(5000000) << qint64(20000000) << qint64(2000) << 25
                               << u"ETA 00:00:06 2500 kB/s 5.0/20 mB"_s;
    QTest::newRow("minutes left") << qint64(1000000) << qint64(1000000000) << qint64(1000) << 0
                                  << u"ETA 00:16:39 1000 kB/s 1.0/1000 mB"_s;
    QTest::newRow("every byte there: files being installed")
        << qint64(20000000) << qint64(20000000) << qint64(2000) << 100 << u"Installing files…"_s;
    // With neither bytes nor a total there is no share to show, so the bar keeps its value instead
    // of jumping to 0 or 100.
    QTest::newRow("nothing at all")
        << qint64(0) << qint64(0) << qint64(2000) << -1 << u"ETA 00:00:00 0 kB/s 0.0/0.0 mB"_s;
    // Without a positive total the bytes so far stand in for it: the bar is full and both sizes
    // agree. The text still keeps the ETA form; the installing words need a real total that has
    // been reached.
    QTest::newRow("no total") << qint64(3000000) << qint64(0) << qint64(2000) << 100
                              << u"ETA 00:00:00 1500 kB/s 3.0/3.0 mB"_s;
    QTest::newRow("negative total") << qint64(3000000) << qint64(-5) << qint64(2000) << 100
                                    << u"ETA 00:00:00 1500 kB/s 3.0/3.0 mB"_s;
    QTest::newRow("start of an installation")
        << qint64(0) << qint64(5000000) << qint64(2000) << 0 << u"ETA 00:00:00 0 kB/s 0.0/5.0 mB"_s;
    QTest::newRow("more than announced")
        << qint64(30000000) << qint64(20000000) << qint64(2000) << 100 << u"Installing files…"_s;
    // Zero elapsed time would otherwise divide by zero. Taken as 1 ms, 2000 bytes give 2,000,000
    // bytes/s, and the 998,000 left need 0.499 s, which is cut to 0.
    QTest::newRow("same millisecond counts as 1 ms") << qint64(2000) << qint64(1000000) << qint64(0)
                                                     << 0 << u"ETA 00:00:00 2000 kB/s 0.0/1.0 mB"_s;
    // Percentage and speed are cut, sizes are rounded: 99.99999 % stays 99 and 9999.999 kB/s stays
    // 9999, but 9.999999 mB becomes 10.0. The byte count before rounding decides on the decimal,
    // hence 10.0 beside 10.
    QTest::newRow("9,999,999 bytes round to one decimal")
        << qint64(9999999) << qint64(10000000) << qint64(1000) << 99
        << u"ETA 00:00:00 9999 kB/s 10.0/10 mB"_s;
    QTest::newRow("10,000,000 bytes have no decimal")
        << qint64(10000000) << qint64(19999999) << qint64(1000) << 50
        << u"ETA 00:00:00 10000 kB/s 10/20 mB"_s;
    // 2 bytes/s with 720,000 bytes to go: 360,000 s left.
    QTest::newRow("100 hours") << qint64(2000) << qint64(722000) << qint64(1000000) << 0
                               << u"ETA 100:00:00 0 kB/s 0.0/0.7 mB"_s;
    QTest::newRow("a 50 GiB game half done")
        << qint64(26843545600) << qint64(53687091200) << qint64(100000) << 50
        << u"ETA 00:01:40 268435 kB/s 26844/53687 mB"_s;
    // Multiplying these bytes by 100 or 1000 would overflow qint64. The share is a hair under one
    // half, so the bar must say 49; a plain double division would round it up to 50.
    QTest::newRow("the largest total a document can give")
        << std::numeric_limits<qint64>::max() / 2 << std::numeric_limits<qint64>::max()
        << qint64(1000) << 49
        << u"ETA 00:00:01 4611686018427388 kB/s 4611686018427/9223372036855 mB"_s;
    // At 1 byte/s the 99 bytes left would take 99 s, yet zeros are expected. The row for 100
    // hours, at 2 bytes/s, does get an estimate, so the limit lies between the two.
    QTest::newRow("rate of one byte per second leaves no estimate")
        << qint64(1) << qint64(100) << qint64(1000) << 1 << u"ETA 00:00:00 0 kB/s 0.0/0.0 mB"_s;
}

void tst_ProgressDisplay::display()
{
    QFETCH(qint64, bytes);
    QFETCH(qint64, total);
    QFETCH(qint64, elapsedMs);
    QFETCH(int, bar);
    QFETCH(QString, text);

    const ProgressDisplay shown = progressDisplay(bytes, total, elapsedMs);
    QCOMPARE(shown.barValue, bar);
    QCOMPARE(shown.text, text);
}

using Reports = QList<std::pair<qint64, qint64>>; // bytes in all, ms since the start
// The alias is needed here: written out, the type has a comma between the two qint64, at which the
// macro would split its argument.
Q_DECLARE_METATYPE(Reports)

// Reports at the given times; the time left shown after the last one.
void tst_ProgressDisplay::recentRate_data()
{
    QTest::addColumn<Reports>("reports");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("eta");

    // 1 MB/s throughout, 60 MB to go.
    Reports steady;
    for (qint64 s = 0; s <= 20; ++s)
        steady.append({ s * 1000000, s * 1000 });
    QTest::newRow("steady") << steady << qint64(80000000) << u"ETA 00:01:00"_s;

    // 10 s at 1 MB/s, 30 s without a byte, then 3 s at 1 MB/s: the speed is that of before the
    // pause at once, not the average since the start (a quarter of it).
    Reports paused;
    for (qint64 s = 0; s <= 10; ++s)
        paused.append({ s * 1000000, s * 1000 });
    // The report at 41 s brings 1 MB after a gap of 31 s. That gap must not count as slow
    // downloading: 13 MB are there at the end, and the 60 MB left should take a minute at 1 MB/s.
    for (qint64 s = 41; s <= 43; ++s)
        paused.append({ (s - 30) * 1000000, s * 1000 });
    QTest::newRow("after a pause") << paused << qint64(73000000) << u"ETA 00:01:00"_s;

    // 1 MB/s for 20 s, then 4 MB/s for 20 s: after two time constants the speed is mostly the
    // new one (86 % of the change).
    Reports faster;
    for (qint64 s = 0; s <= 20; ++s)
        faster.append({ s * 1000000, s * 1000 });
    for (qint64 s = 21; s <= 40; ++s)
        faster.append({ 20000000 + (s - 20) * 4000000, s * 1000 });
    // 216 MB are left. At about 3.6 MB/s that is 60 s; the old and new speeds averaged (2.5 MB/s)
    // would give 86 s, and the new speed alone 54 s. The expected text stops before the last
    // digit, so 60 to 69 s pass.
    QTest::newRow("speeding up") << faster << qint64(100000000 + 3600000 * 60) << u"ETA 00:01:0"_s;

    // Many reports within one millisecond and one at the start time divide by nothing.
    QTest::newRow("same millisecond")
        << Reports { { 0, 0 }, { 500, 0 }, { 1000, 0 } } << qint64(2000) << u"ETA 00:00:00"_s;
    // A download that began again from zero measures from there.
    QTest::newRow("began again") << Reports {
        { 0, 0 }, { 5000000, 1000 }, { 1000000, 2000 }, { 2000000, 3000 }
    } << qint64(62000000) << u"ETA 00:01:00"_s;
}

void tst_ProgressDisplay::recentRate()
{
    QFETCH(Reports, reports);
    QFETCH(qint64, total);
    QFETCH(QString, eta);

    RecentRate rate;
    // Reports go in by time. In the row that began again, the fall from 5,000,000 to 1,000,000
    // bytes must discard the earlier 5 MB/s, or the 60 MB left would not come out at a minute.
    for (const auto& [bytes, ms] : reports)
        rate.add(bytes, ms);
    // The third argument is a speed here but elapsed milliseconds in display(), so its type picks
    // the overload. A speed passed as qint64 would be read as a time.
    const ProgressDisplay shown
        = progressDisplay(reports.last().first, total, rate.bytesPerSecond());
    // Only the start is compared, so the speed and sizes after the time left are not checked here.
    QVERIFY2(shown.text.startsWith(eta), qPrintable(shown.text));
}

void tst_ProgressDisplay::playerWords_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("said"); // empty: the failure as it is

    const QString reach = cannotReachText();
    QTest::newRow("refused") << u"Download failed: Connection refused"_s << reach;
    QTest::newRow("silent server") << u"No data from the server for 30 s"_s << reach;
    QTest::newRow("read-only game folder")
        << u"Cannot write /games/Vanor/bin/vanor: Read-only file system"_s
        << u"The game folder is read-only. Make it writable, then click to try again."_s;
    QTest::newRow("no permission")
        << u"Cannot write /games/Vanor/bin/vanor: Permission denied"_s
        << u"No permission to write the game folder. Make it yours, then click to try again."_s;
    QTest::newRow("disk full") << u"Cannot write /games/Vanor/a.pak: No space left on device"_s
                               << u"The disk is full. Free some space, then click to try again."_s;
    QTest::newRow("folder without a reason")
        << u"Failed to create folder: '/games/Vanor/bin/vanor'."_s
        << u"Cannot write the game's files. Check the game folder, then click to try again."_s;
    // This message already names the sizes and the folder, so it reaches the player unchanged,
    // unlike the system's own report of a full disk above.
    QTest::newRow("space") << u"Not enough disk space: 2 MB needed, 1 MB free in /g"_s << QString();
    QTest::newRow("anything else") << u"Vanor cannot be started"_s << QString();
}

void tst_ProgressDisplay::playerWords()
{
    QFETCH(QString, failure);
    QFETCH(QString, said);
    const PlayerStatus status = playerStatus(failure);
    QCOMPARE(status.text, said.isEmpty() ? failure : said);
    if (!said.isEmpty())
        QCOMPARE(status.detail, failure); // the failure itself stays in the tooltip
    // A path comes with the status only when space is short; for the other failures it must be
    // empty. The test does not check which path it is.
    QCOMPARE(status.path.isEmpty(), !failure.startsWith(u"Not enough"));
}

void tst_ProgressDisplay::downloadSize_data()
{
    QTest::addColumn<qint64>("kept");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");

    QTest::newRow("first install") << qint64(0) << qint64(107000000) << u"Download size: 107 MB"_s;
    QTest::newRow("small, one decimal")
        << qint64(0) << qint64(2450000) << u"Download size: 2.5 MB"_s;
    QTest::newRow("kept share") << qint64(67000000) << qint64(107000000)
                                << u"67 of 107 MB downloaded"_s;
    // 9,999,999 bytes are still below the 10,000,000 at which the decimal goes, so they read 10.0,
    // as in display_data().
    QTest::newRow("kept share, small")
        << qint64(400000) << qint64(9999999) << u"0.4 of 10.0 MB downloaded"_s;
    QTest::newRow("less than would show")
        << qint64(0) << qint64(3000) << u"Download size: under 0.1 MB"_s;
    // An empty text stands for nothing to download. QCOMPARE treats a null and an empty QString as
    // equal, so either passes.
    QTest::newRow("nothing to download") << qint64(0) << qint64(0) << QString();
}

void tst_ProgressDisplay::downloadSize()
{
    QFETCH(qint64, kept);
    QFETCH(qint64, total);
    QFETCH(QString, text);
    QCOMPARE(downloadSizeText(kept, total), text);
}

void tst_ProgressDisplay::installing_data()
{
    QTest::addColumn<qint64>("written");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("bar"); // -1: unchanged
    QTest::addColumn<QString>("text");

    QTest::newRow("a third put together")
        << qint64(100000000) << qint64(300000000) << 33 << u"Installing files… 100 of 300 MB"_s;
    QTest::newRow("nothing yet") << qint64(0) << qint64(2500000) << 0
                                 << u"Installing files… 0.0 of 2.5 MB"_s;
    QTest::newRow("all of it") << qint64(2500000) << qint64(2500000) << 100
                               << u"Installing files… 2.5 of 2.5 MB"_s;
    // The written amount is capped at the total in the text as well as in the bar: 9.0 MB shows as
    // 2.5 of 2.5.
    QTest::newRow("more than the total counts as all")
        << qint64(9000000) << qint64(2500000) << 100 << u"Installing files… 2.5 of 2.5 MB"_s;
    QTest::newRow("no total: the words alone")
        << qint64(0) << qint64(0) << -1 << u"Installing files…"_s;
    // A quarter of the largest qint64, rounded down, is just under 25 %, so the bar is cut to 24,
    // while the sizes are rounded to whole MB.
    QTest::newRow("the largest total a document can give")
        << std::numeric_limits<qint64>::max() / 4 << std::numeric_limits<qint64>::max() << 24
        << u"Installing files… 2305843009214 of 9223372036855 MB"_s;
}

void tst_ProgressDisplay::installing()
{
    QFETCH(qint64, written);
    QFETCH(qint64, total);
    QFETCH(int, bar);
    QFETCH(QString, text);

    const ProgressDisplay shown = installingDisplay(written, total);
    QCOMPARE(shown.barValue, bar);
    QCOMPARE(shown.text, text);
}

// This main creates no application object, so the functions tested here have to work without one.
// The moc file is included below because the Q_OBJECT class is defined in a source file, not a
// header.
QTEST_APPLESS_MAIN(tst_ProgressDisplay)
#include "tst_progressdisplay.moc"
