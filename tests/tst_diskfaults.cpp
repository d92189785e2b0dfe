// Disk faults during an update: a file system too small for it, one that fills up, a read-only
// installation folder, a file-size limit. Version 1 is installed; the window, in a process of
// its own whose view of the disk is narrowed, then updates to version 2. Every case checks the
// text the player reads, what is left on disk and fetched, that an untouched installation still
// starts, and that a run with the disk healthy again completes the update.
#include "launcher/install/installindex.h"
#include "launcherfixture.h"
#include "releasefixture.h"
#include "testcdn.h"

#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using Access = LauncherWindowTestAccess;

namespace {

constexpr qint64 kPage = 4096; // tmpfs hands out space a page at a time
constexpr int kSmallFiles = 98;
const QString kMiddle = u"data/mid.pak"_s;
const QString kAsset = u"assets/sky.png"_s;

qint64 pages(qint64 bytes)
{
    return (bytes + kPage - 1) / kPage;
}

// Many files of one page each around one of four pages, so the local copy (one entry per
// file) is larger than any file; one large asset.
Release release(int number)
{
    Release r;
    r.version = QString::number(number);
    r.package.append({ u"bin/vanor"_s, markingClient(r.version, 1) });
    for (int i = 0; i < kSmallFiles; ++i) {
        if (i == kSmallFiles / 2)
            r.package.append({ kMiddle, sampleContent(1000 + number, 16000) });
        r.package.append({ u"data/small-%1.txt"_s.arg(i, 2, 10, QChar(u'0')),
                           sampleContent(i * 10 + number, 1000 + (i * 37) % 500) });
    }
    r.assetsVersion = u"assets-%1"_s.arg(number);
    r.assets = { { kAsset, sampleContent(2000 + number, 200000) } };
    return r;
}

const Release& v1()
{
    return builtOnce<release>(1);
}
const Release& v2()
{
    return builtOnce<release>(2);
}

enum class Limit
{
    FullDisk, // a tmpfs with `room` bytes left (root only)
    ReadOnly, // the package folder mounted read-only, or without write permission
    FileSize, // RLIMIT_FSIZE of `room` bytes, SIGXFSZ ignored so writes fail with EFBIG
};

// Where the update stops.
enum class Stop
{
    NoRoom, // before anything is fetched: the disk has not the room the package needs
    Untouched, // at the partial marker, before anything was fetched or changed
    AtMiddle, // at the middle file: those before it are new
    AtLocalCopy, // every package file new, the local copy could not be written
    AtAssets, // the package is complete, the asset failed
    NoRoomForAssets, // the package is complete, the disk has not the room the asset needs
};

// The room each case leaves, from what the update needs at each step.
struct Needs
{
    qint64 largestPackageFile = 0;
    qint64 localCopy = 0;
    qint64 asset = 0;
    qint64 indexPages = 0; // of the install index, once the package is in
};

using RoomFor = std::function<qint64(const Needs&)>;

// The pages the install index of `probePackage` takes once the new package is in: the probe's
// folder is a copy at another path, and an index belongs to one path, so it starts anew there
// and then holds the new package's and the old assets' files.
qint64 indexPages(const QString& probePackage)
{
    QHash<QString, IndexEntry> entries;
    for (const QList<TestFile>* files : { &v2().package, &v1().assets }) {
        for (const TestFile& file : *files)
            entries.insert(InstallIndex::keyOf(file.localfile), {});
    }
    return pages(InstallIndex::encode(probePackage, entries).size());
}

// Runs "$@" on a tmpfs at $1 that holds a copy of the data folder
// $2 and has exactly $4 bytes left; copies the data folder back to $3 afterwards.
const QString kFullDiskScript = uR"sh(set -e
mnt=$1 data=$2 result=$3 room=$4; shift 4
mount -t tmpfs -o size=64m zephyn-full "$mnt"
cp -a "$data" "$mnt/data"
avail=$(df -B1 --output=avail "$mnt" | tail -n 1)
fallocate -l $((avail - room)) "$mnt/filler"
[ "$(df -B1 --output=avail "$mnt" | tail -n 1)" -eq "$room" ]
set +e
"$@"; status=$?
cp -a "$mnt/data/." "$result/"
exit $status)sh"_s;

// Runs "$@" where the folder $1 is mounted read-only.
const QString kReadOnlyScript = uR"sh(set -e
dir=$1; shift
mount --bind "$dir" "$dir"
mount -o remount,bind,ro "$dir"
exec "$@")sh"_s;

} // namespace

Q_DECLARE_METATYPE(Limit)
Q_DECLARE_METATYPE(Stop)
Q_DECLARE_METATYPE(RoomFor)

class tst_DiskFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void updateOnFaultyDisk_data();
    void updateOnFaultyDisk();

private:
    QString packageDir(const QString& dataDir) const { return dataDir + u"/packages/Vanor"_s; }
    // Runs the window probe, optionally inside a shell script that runs in a private mount
    // namespace and gets the probe's command line as "$@"; returns what the window showed.
    QJsonObject runProbe(const QString& dataDir, const QString& wrapper = {},
                         const QStringList& wrapperArgs = {}, qint64 fileSizeLimit = -1);
    // Starts a window in this process on `dataDir` and clicks once unless it offers to play.

    QTemporaryDir m_work;
    TestCdn m_cdn;
    std::unique_ptr<QTemporaryDir> m_case;
    bool m_canMount = false;
    QString m_noMountReason;
};

void tst_DiskFaults::initTestCase()
{
    QVERIFY(m_work.isValid());
    QVERIFY(QFile::exists(QStringLiteral(WINDOWPROBE)));
    isolateLauncherSettings(m_work.filePath(u"settings"_s));
    QSettings().setValue(u"eulaAccepted"_s, true);
    qputenv("ZEPHYN_TEST_CLIENT_MARK", m_work.filePath(u"client-started"_s).toUtf8());

    // A private mount namespace with a tmpfs of its own needs root (or CAP_SYS_ADMIN).
    const QString probeDir = m_work.filePath(u"mount-probe"_s);
    QDir().mkpath(probeDir);
    QProcess mount;
    mount.setProcessChannelMode(QProcess::MergedChannels);
    mount.start(u"unshare"_s,
                { u"-m"_s, u"sh"_s, u"-c"_s, u"mount -t tmpfs -o size=64k zephyn-probe \"$1\""_s,
                  u"sh"_s, probeDir });
    m_canMount = mount.waitForFinished(30000) && mount.exitStatus() == QProcess::NormalExit
        && mount.exitCode() == 0;
    if (!m_canMount)
        m_noMountReason = u"cannot mount a tmpfs in a private mount namespace (unshare -m): "_s
            + QString::fromLocal8Bit(mount.readAll()).trimmed();
}

void tst_DiskFaults::init()
{
    m_case = std::make_unique<QTemporaryDir>();
    QVERIFY(m_case->isValid());
    publishRelease(m_cdn, v1());
    const QString data = m_case->filePath(u"data"_s);
    const auto first = runOnce(m_cdn, data);
    QVERIFY_NO_PROBLEMS(problemsComplete(packageDir(data), v1(), v1()));
    publishRelease(m_cdn, v2());
}

QJsonObject tst_DiskFaults::runProbe(const QString& dataDir, const QString& wrapper,
                                     const QStringList& wrapperArgs, qint64 fileSizeLimit)
{
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    env.insert(u"XDG_CONFIG_HOME"_s, m_work.filePath(u"config"_s));
    env.insert(u"HOME"_s, m_work.path());
    probe.setProcessEnvironment(env);
    const QStringList command { QStringLiteral(WINDOWPROBE), u"--cdn"_s, m_cdn.base(), u"--data"_s,
                                dataDir };
    if (wrapper.isEmpty()) {
        probe.setProgram(command.first());
        probe.setArguments(command.mid(1));
    } else {
        // Mounts made by the wrapper stay in its own namespace and vanish with it.
        probe.setProgram(u"unshare"_s);
        probe.setArguments(QStringList { u"--mount"_s, u"--propagation"_s, u"private"_s, u"sh"_s,
                                         u"-c"_s, wrapper, u"sh"_s }
                           + wrapperArgs + command);
    }
    if (fileSizeLimit >= 0) {
        probe.setChildProcessModifier([fileSizeLimit] {
            std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead of killing
            const rlimit limit { rlim_t(fileSizeLimit), rlim_t(fileSizeLimit) };
            setrlimit(RLIMIT_FSIZE, &limit);
        });
    }

    // The CDN lives in this process: the loop serves it while the probe runs.
    QEventLoop loop;
    QTimer::singleShot(180000, &loop, &QEventLoop::quit);
    connect(&probe, &QProcess::finished, &loop, &QEventLoop::quit);
    probe.start();
    if (probe.state() != QProcess::NotRunning)
        loop.exec();
    if (probe.state() != QProcess::NotRunning) {
        probe.kill();
        probe.waitForFinished();
    }
    const QByteArray out = probe.readAllStandardOutput();
    const QJsonObject shown = QJsonDocument::fromJson(out).object();
    if (shown.isEmpty() || probe.exitCode() != 0)
        qWarning("window probe failed (exit %d): %s %s", probe.exitCode(), out.constData(),
                 probe.readAllStandardError().constData());
    return shown;
}

void tst_DiskFaults::updateOnFaultyDisk_data()
{
    QTest::addColumn<Limit>("limit");
    QTest::addColumn<RoomFor>("room");
    QTest::addColumn<Stop>("stop");

    const auto room = [](qint64 bytes) {
        return RoomFor([bytes](const Needs&) { return bytes; });
    };
    QTest::newRow("disk full before the update") << Limit::FullDisk << room(0) << Stop::NoRoom;
    QTest::newRow("disk smaller than the largest file")
        << Limit::FullDisk << room(3 * kPage) << Stop::NoRoom;
    // The package fits as the check counts, with the partial marker's page: the local copy,
    // larger than any file, fills the disk.
    QTest::newRow("disk fills at the local copy") << Limit::FullDisk << RoomFor([](const Needs& n) {
        return kPage + pages(n.largestPackageFile) * kPage;
    }) << Stop::AtLocalCopy;
    QTest::newRow("disk too small for the assets")
        << Limit::FullDisk << RoomFor([](const Needs& n) {
               return kPage
                   + (pages(qMax(n.largestPackageFile, n.localCopy)) + 1 + n.indexPages) * kPage;
           })
        << Stop::NoRoomForAssets;
    QTest::newRow("read-only installation folder") << Limit::ReadOnly << room(0) << Stop::Untouched;
    QTest::newRow("file-size limit below the middle file")
        << Limit::FileSize << room(8000) << Stop::AtMiddle;
    QTest::newRow("file-size limit below the local copy")
        << Limit::FileSize
        << RoomFor([](const Needs& n) { return (n.largestPackageFile + n.localCopy) / 2; })
        << Stop::AtLocalCopy;
    QTest::newRow("file-size limit below the asset")
        << Limit::FileSize << RoomFor([](const Needs& n) {
               return (qMax(n.largestPackageFile, n.localCopy) + n.asset) / 2;
           })
        << Stop::AtAssets;
}

void tst_DiskFaults::updateOnFaultyDisk()
{
    QFETCH(Limit, limit);
    QFETCH(RoomFor, room);
    QFETCH(Stop, stop);

    const QString data = m_case->filePath(u"data"_s);
    const QString localCopy1
        = QString::fromUtf8(readFile(QDir(packageDir(data)).filePath(kLocalCopy)));
    Needs needs;
    for (const TestFile& file : v2().package)
        needs.largestPackageFile = qMax<qint64>(needs.largestPackageFile, file.content.size());
    needs.localCopy = localCopy1.toUtf8().size();
    needs.asset = v2().assets.first().content.size();
    needs.indexPages = indexPages(packageDir(m_case->filePath(u"mnt/data"_s)));
    QVERIFY2(pages(needs.localCopy) > pages(needs.largestPackageFile) + 1,
             "the local copy must be larger than any file for these cases");

    m_cdn.server().clearRequests();
    // Where the probe sees the data folder, and where its result is read afterwards.
    QString probeData = data;
    QString result = data;
    QJsonObject shown;
    switch (limit) {
    case Limit::FullDisk: {
        if (!m_canMount)
            QSKIP(qPrintable(m_noMountReason));
        const QString mount = m_case->filePath(u"mnt"_s);
        result = m_case->filePath(u"result"_s);
        QVERIFY(QDir().mkpath(mount) && QDir().mkpath(result));
        probeData = mount + u"/data"_s;
        // A filler leaves exactly the room the case asks for.
        shown = runProbe(probeData, kFullDiskScript,
                         { mount, data, result, QString::number(room(needs)) });
        break;
    }
    case Limit::ReadOnly:
        if (geteuid() == 0) {
            // Permission bits do not stop root: a read-only bind mount does.
            if (!m_canMount)
                QSKIP(qPrintable(m_noMountReason));
            shown = runProbe(data, kReadOnlyScript, { packageDir(data) });
        } else {
            QVERIFY(QProcess::execute(u"chmod"_s, { u"-R"_s, u"a-w"_s, packageDir(data) }) == 0);
            shown = runProbe(data);
            QVERIFY(QProcess::execute(u"chmod"_s, { u"-R"_s, u"u+w"_s, packageDir(data) }) == 0);
        }
        break;
    case Limit::FileSize:
        shown = runProbe(data, {}, {}, room(needs));
        break;
    }

    QList<QByteArray> requested;
    for (const HttpTestRequest& request : m_cdn.server().requests())
        requested.append(request.path());

    // The text the player reads names what could not be written.
    const QString probePackage = packageDir(probeData);
    QString failedPath;
    switch (stop) {
    case Stop::NoRoom:
    case Stop::NoRoomForAssets:
        break;
    case Stop::Untouched:
        failedPath = probePackage + u'/' + kPartialMarker;
        break;
    case Stop::AtMiddle:
        failedPath = probePackage + u'/' + kMiddle;
        break;
    case Stop::AtLocalCopy:
        failedPath = probePackage + u'/' + kLocalCopy;
        break;
    case Stop::AtAssets:
        failedPath = probePackage + u'/' + kAsset;
        break;
    }
    const QString status = shown.value(u"status"_s).toString();
    if (stop == Stop::NoRoom || stop == Stop::NoRoomForAssets) {
        // What the files grow by (nothing: versions 1 and 2 are as large) plus the largest
        // file, staged beside its old copy; the free space is what the disk had left then.
        const qint64 needed = stop == Stop::NoRoom ? needs.largestPackageFile : needs.asset;
        const QString prefix = u"Not enough disk space: %1 needed, "_s.arg(
            QLocale::c().formattedDataSize(needed, 1, QLocale::DataSizeSIFormat));
        const QString suffix = u" free in "_s + probePackage;
        // The amounts on the first line, what to do on the second.
        const QString amounts = status.section(u'\n', 0, 0);
        QCOMPARE(status.section(u'\n', 1), u"Free some space there, then click to try again."_s);
        QVERIFY2(amounts.startsWith(prefix) && amounts.endsWith(suffix), qPrintable(status));
        const QString free
            = amounts.mid(prefix.size(), amounts.size() - prefix.size() - suffix.size());
        QVERIFY2(QRegularExpression(u"^[0-9]+(\\.[0-9])? (bytes|kB)$"_s).match(free).hasMatch(),
                 qPrintable(free));
        // Nothing was fetched for the files that had no room.
        const QList<TestFile>& refused = stop == Stop::NoRoom ? v2().package : v2().assets;
        for (const TestFile& file : refused)
            QCOMPARE(requested.count(m_cdn.packedPath(file.localfile)), 0);
    } else if (stop == Stop::Untouched) {
        // The partial marker goes first: its failure stops the update before any fetch.
        const QString reason = geteuid() == 0 ? u"Read-only file system"_s : u"Permission denied"_s;
        QCOMPARE(status, u"Cannot write %1: %2"_s.arg(failedPath, reason));
        for (const TestFile& file : v2().package)
            QCOMPARE(requested.count(m_cdn.packedPath(file.localfile)), 0);
    } else {
        // The disk's own reason: no room, or a file larger than the limit.
        const QString reason
            = limit == Limit::FullDisk ? u"No space left on device"_s : u"File too large"_s;
        QCOMPARE(status, u"Cannot write %1: %2"_s.arg(failedPath, reason));
    }
    QCOMPARE(shown.value(u"skin"_s).toString(), u"Orange/Update"_s);

    // What is left: every file old or new, markers never ahead of the files.
    const QString dir = packageDir(result);
    QVERIFY_NO_PROBLEMS(problemsBetween(dir, v1(), v2()));
    const QString version = QString::fromUtf8(readFile(QDir(dir).filePath(kVersionMarker)));
    const QString stamp = QString::fromUtf8(readFile(QDir(dir).filePath(kAssetStamp)));
    const QString localCopy = QString::fromUtf8(readFile(QDir(dir).filePath(kLocalCopy)));
    QCOMPARE(stamp, v1().assetsVersion);
    QCOMPARE(filesNotAt(dir, v1().assets), QStringList());
    if (stop == Stop::AtAssets || stop == Stop::NoRoomForAssets) {
        QVERIFY_NO_PROBLEMS(problemsComplete(dir, { v2().version, v2().package, {}, {} }, v1()));
    } else {
        QCOMPARE(version, v1().version);
        QCOMPARE(localCopy, localCopy1);
        QCOMPARE(filesNotAt(dir, v2().package).isEmpty(), stop == Stop::AtLocalCopy);
    }
    if (stop == Stop::AtMiddle) {
        bool before = true;
        for (const TestFile& file : v2().package) {
            before = before && file.localfile != kMiddle;
            QCOMPARE(filesNotAt(dir, { file }).isEmpty(), before);
        }
    }
    if (stop == Stop::Untouched || stop == Stop::NoRoom) {
        QCOMPARE(filesNotAt(dir, v1().package), QStringList());
        if (limit == Limit::ReadOnly || stop == Stop::NoRoom)
            QVERIFY(!QFile::exists(QDir(dir).filePath(kPartialMarker)));

        // The previous installation still starts, as far as its CDN still publishes it.
        publishRelease(m_cdn, v1());
        Launcher previous(m_cdn, result);
        Access::start(*previous.window);
        QCOMPARE(previous.skin(), u"Green/Play"_s);
        const QString started = m_work.filePath(u"client-started"_s);
        QFile::remove(started);
        previous.click();
        QTRY_VERIFY(QFile::exists(started));
        QTRY_COMPARE(previous.status(), u"Vanor cannot be started"_s); // the stand-in exits 1
        publishRelease(m_cdn, v2());
    }

    // With the disk healthy again the next run completes the update.
    const auto rerun = runOnce(m_cdn, result);
    QCOMPARE(rerun->status(), QString());
    QCOMPARE(rerun->skin(), u"Green/Play"_s);
    QVERIFY_NO_PROBLEMS(problemsComplete(dir, v2(), v1()));
}

QTEST_MAIN(tst_DiskFaults)
#include "tst_diskfaults.moc"
