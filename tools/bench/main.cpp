// Driver of scripts/bench: makes the fixtures and runs one measured operation per call, so that
// each figure is the whole process, as for the standard tools it is compared with.
//   zephyn-bench fixtures <dir> <files> <MiB>   make (or reuse) the fixture set
//   zephyn-bench large <dir> <MiB>              make (or reuse) one large file to publish
//   zephyn-bench gaps <dir> [options]           hasFileGaps of the fixture document, with the
//                                               longest time the thread went without handling a
//                                               timer; options: --in <folder> (default
//                                               dir/installed), --data <data folder> (keeps the
//                                               install index there), --verify (reads every file),
//                                               --doc <package.json> (the document checked)
//   zephyn-bench install <package url> <dest> [--data <data folder>]
//                                               installPackage from a server, with the longest
//                                               time the thread went without handling a timer
//   zephyn-bench smallfiles <dir> <files> <version>
//                                               make (or reuse) a build of that many small files
//   zephyn-bench chunks <old> <new> <KiB> <lvl> what an update from old to new fetches from the
//                                               chunk store at that average and zstd level
//   zephyn-bench codecs <file> <KiB>            its chunks as zstd and as LZMA frames: sizes
//                                               and decode times
//   zephyn-bench plan <files> <chunks>          planning a chunk install of a synthetic game of
//                                               that many files and chunk records: the index
//                                               read once into its catalog and every file's
//                                               chunks and missing chunks found, on a worker,
//                                               with the longest time the main thread went
//                                               without handling a timer
//   zephyn-bench lists <dir> <files> <chunks>   writes the chunk documents of such a game (package
//                                               document, whole index, table of chunk lists,
//                                               lists) into dir, as the publisher writes them
//   zephyn-bench listfetch <package url> <n>    the chunk records an update of the first n files
//                                               of that game reads, fetched as the launcher does
#include "benchfixtures.h"
#include "launcher/base/digest.h"
#include "launcher/client/package.h"
#include "launcher/documents/cdnlayout.h"
#include "launcher/documents/chunkcodec.h"
#include "launcher/documents/chunker.h"
#include "launcher/documents/chunkindex.h"
#include "launcher/documents/chunklists.h"
#include "launcher/documents/documents.h"
#include "launcher/install/chunkassembly.h"
#include "launcher/install/unpack.h"
#include "lzmaalonepack.h"
#include "tests/support/packageclientaccess.h"
#include "tests/support/waitingclient.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

using namespace Qt::StringLiterals;

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: zephyn-bench fixtures <dir> <files> <MiB>\n"
                 "       zephyn-bench large <dir> <MiB>\n"
                 "       zephyn-bench gaps <dir> [--in <folder>] [--data <dir>] [--verify]"
                 " [--doc <package.json>]\n"
                 "       zephyn-bench install <package url> <dest> [--data <dir>]\n"
                 "       zephyn-bench smallfiles <dir> <files> <version>\n"
                 "       zephyn-bench chunks <old> <new> <average KiB> <zstd level>\n"
                 "       zephyn-bench codecs <file> <average KiB>\n"
                 "       zephyn-bench plan <files> <chunk records>\n"
                 "       zephyn-bench lists <dir> <files> <chunk records>\n"
                 "       zephyn-bench listfetch <package url> <files changed>\n");
    return 2;
}

int fail(const QString& text)
{
    std::fprintf(stderr, "zephyn-bench: %s\n", qUtf8Printable(text));
    return 1;
}

VelPackageDoc localDocument(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parsePackageDocument(file.readAll(), nullptr);
}

qint64 peakResidentKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

qint64 largestFileKiB(const VelPackageDoc& doc)
{
    qint64 largest = 0;
    for (const VelFile& file : doc.files)
        largest = std::max(largest, file.unpackedsize);
    return largest / 1024;
}

// The longest time between two ticks of a timer due every millisecond, from start() until
// stop(): how long the thread went without handling events.
class StallMeter
{
public:
    StallMeter()
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(1);
        QObject::connect(&m_tick, &QTimer::timeout, [this] { mark(); });
    }
    void start()
    {
        m_clock.start();
        m_last = 0;
        m_tick.start();
    }
    double stopMs()
    {
        mark();
        m_tick.stop();
        return double(m_longest) / 1e6;
    }

private:
    void mark()
    {
        const qint64 now = m_clock.nsecsElapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }

    QTimer m_tick;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

// The options in `args` from `from` on: `--name value` for the names in `known` into `values`,
// the names in `knownFlags` into `flags`. False for anything else.
bool options(const QStringList& args, int from, const QStringList& known,
             const QStringList& knownFlags, QHash<QString, QString>* values, QStringList* flags)
{
    for (int i = from; i < args.size(); ++i) {
        if (knownFlags.contains(args[i]))
            flags->append(args[i]);
        else if (known.contains(args[i]) && i + 1 < args.size()) {
            values->insert(args[i], args[i + 1]);
            ++i;
        } else
            return false;
    }
    return true;
}

// Cuts the file at `path` and hands every chunk to `take`; false when it cannot be read.
bool eachChunk(const QString& path, quint32 average,
               const std::function<void(const char*, qint64)>& take)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    Chunker chunker(ChunkSizes::forAverage(average));
    const Chunker::Emit emit = [&](const char* data, qint64 size) {
        take(data, size);
        return true;
    };
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (qint64 n; (n = file.read(buffer.data(), buffer.size())) > 0;)
        chunker.add(buffer.constData(), n, emit);
    chunker.finish(emit);
    return true;
}

QByteArray digestOf(const char* data, qint64 size)
{
    Sha256 hash;
    hash.add(data, size);
    return QByteArray::fromHex(hash.hex().toLatin1());
}

int chunkUpdate(const QString& oldPath, const QString& newPath, quint32 average, int level)
{
    QSet<QByteArray> old;
    QElapsedTimer timer;
    timer.start();
    if (!eachChunk(oldPath, average,
                   [&](const char* data, qint64 size) { old.insert(digestOf(data, size)); }))
        return fail(QStringLiteral("cannot read ") + oldPath);
    const double cutSeconds = double(timer.nsecsElapsed()) / 1e9;
    qint64 chunks = 0;
    qint64 newChunks = 0;
    qint64 newBytes = 0;
    qint64 newStored = 0;
    QSet<QByteArray> fetched;
    if (!eachChunk(newPath, average, [&](const char* data, qint64 size) {
            ++chunks;
            const QByteArray digest = digestOf(data, size);
            if (old.contains(digest) || fetched.contains(digest))
                return;
            fetched.insert(digest);
            ++newChunks;
            newBytes += size;
            newStored += compressChunk(data, size, level).size();
        }))
        return fail(QStringLiteral("cannot read ") + newPath);
    // Header, one file record, one record per chunk.
    const qint64 indexBytes = 36 + 48 + 40 * chunks;
    std::printf("chunks %lld\nnew_chunks %lld\nnew_bytes %lld\nnew_stored_bytes %lld\n"
                "index_bytes %lld\ncut_and_hash_seconds %.3f\n",
                chunks, newChunks, newBytes, newStored, indexBytes, cutSeconds);
    return 0;
}

int codecs(const QString& path, quint32 average)
{
    QList<QByteArray> chunks;
    if (!eachChunk(path, average,
                   [&](const char* data, qint64 size) { chunks.append(QByteArray(data, size)); }))
        return fail(QStringLiteral("cannot read ") + path);
    qint64 bytes = 0;
    for (const QByteArray& chunk : std::as_const(chunks))
        bytes += chunk.size();
    QElapsedTimer timer;
    for (const int level : { 3, 9, 19 }) {
        QList<QByteArray> stored;
        timer.start();
        for (const QByteArray& chunk : std::as_const(chunks))
            stored.append(compressChunk(chunk.constData(), chunk.size(), level));
        const double packSeconds = double(timer.nsecsElapsed()) / 1e9;
        qint64 storedBytes = 0;
        QByteArray out;
        timer.start();
        for (qsizetype i = 0; i < stored.size(); ++i) {
            storedBytes += stored[i].size();
            if (!decompressChunk(stored[i], chunks[i].size(), &out))
                return fail(QStringLiteral("a zstd chunk does not decode"));
        }
        std::printf("zstd%d_bytes %lld\nzstd%d_pack_seconds %.3f\nzstd%d_decode_seconds %.3f\n",
                    level, storedBytes, level, packSeconds, level,
                    double(timer.nsecsElapsed()) / 1e9);
    }
    QList<QByteArray> stored;
    timer.start();
    for (const QByteArray& chunk : std::as_const(chunks))
        stored.append(packLzmaAlone(chunk, {}));
    const double packSeconds = double(timer.nsecsElapsed()) / 1e9;
    qint64 storedBytes = 0;
    QByteArray out;
    timer.start();
    for (const QByteArray& frame : std::as_const(stored)) {
        storedBytes += frame.size();
        if (!unpackLzmaAlone(frame, out, nullptr))
            return fail(QStringLiteral("an LZMA chunk does not decode"));
    }
    std::printf("lzma_bytes %lld\nlzma_pack_seconds %.3f\nlzma_decode_seconds %.3f\n"
                "unpacked_bytes %lld\n",
                storedBytes, packSeconds, double(timer.nsecsElapsed()) / 1e9, bytes);
    return 0;
}

// A game of `files` files cut into `chunks` chunks of the average size in all.
QVector<ChunkedFile> syntheticGame(int files, qint64 chunks)
{
    const ChunkSizes sizes = ChunkSizes::forAverage(kDefaultChunkAverage);
    QRandomGenerator random(27);
    const auto digest = [&random] {
        QByteArray bytes(32, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32*>(bytes.data()), 8);
        return bytes;
    };
    QVector<ChunkedFile> listed(files);
    for (int f = 0; f < files; ++f) {
        ChunkedFile& file = listed[f];
        file.digest = digest();
        const qint64 count = chunks / files + (f < chunks % files ? 1 : 0);
        for (qint64 c = 0; c < count; ++c)
            file.chunks.append({ digest(), sizes.average, sizes.average / 2 });
        file.size = count * sizes.average;
    }
    return listed;
}

const QString kListsDocument = QStringLiteral("launcher/packages/bench/linux-x86_64/package.json");

bool writeTreeFile(const QString& dir, const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(dir + u'/' + path).path());
    QFile file(dir + u'/' + path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The chunk documents of a synthetic game, written with the functions the publisher writes a
// tree's with; its files' packed forms and chunks are never fetched, so they are not made.
int writeLists(const QString& dir, int files, qint64 chunks)
{
    if (files <= 0 || chunks < files)
        return usage();
    const ChunkSizes sizes = ChunkSizes::forAverage(kDefaultChunkAverage);
    const QVector<ChunkedFile> game = syntheticGame(files, chunks);
    const QByteArray index = chunkIndexBytes(sizes, game);
    const QByteArray table = chunkListTableBytes(sizes, game);
    const QString folder = QFileInfo(kListsDocument).path();
    const QString indexName = u"package-"_s + sha256Hex(index) + kChunkIndexSuffix;
    const QString tableName = u"package-"_s + sha256Hex(table) + kChunkListTableSuffix;
    bool ok = writeTreeFile(dir, folder + u'/' + indexName, index)
        && writeTreeFile(dir, folder + u'/' + tableName, table);
    qint64 listBytes = 0;
    QJsonArray entries;
    for (int f = 0; f < files && ok; ++f) {
        const ChunkedFile& file = game[f];
        const QByteArray list = chunkListBytes(sizes, file);
        listBytes += list.size();
        ok = writeTreeFile(
            dir, chunkListLocation(QCryptographicHash::hash(list, QCryptographicHash::Sha256)),
            list);
        const QString hex = QString::fromLatin1(file.digest.toHex());
        entries.append(
            QJsonObject { { u"localfile"_s, u"data/%1.bin"_s.arg(f, 3, 10, QChar(u'0')) },
                          { u"url"_s, u"../../../files/%1/%2.lzma"_s.arg(hex.left(2), hex) },
                          { u"packedhash"_s, hex },
                          { u"packedsize"_s, double(file.size) },
                          { u"unpackedhash"_s, hex },
                          { u"unpackedsize"_s, double(file.size) } });
    }
    const QJsonObject reference {
        { u"url"_s, indexName },
        { u"size"_s, index.size() },
        { u"sha256"_s, sha256Hex(index) },
        { u"streams"_s, true },
        { u"lists"_s,
          QJsonObject { { u"url"_s, tableName },
                        { u"size"_s, table.size() },
                        { u"sha256"_s, sha256Hex(table) } } },
    };
    const QJsonObject document { { u"version"_s, u"1"_s },
                                 { u"executable"_s, u"data/000.bin"_s },
                                 { u"files"_s, entries },
                                 { u"chunks"_s, reference } };
    if (!ok || !writeTreeFile(dir, kListsDocument, QJsonDocument(document).toJson()))
        return fail(QStringLiteral("cannot write into ") + dir);
    qint64 gameBytes = 0;
    for (const ChunkedFile& file : game)
        gameBytes += file.size;
    std::printf("files %d\nchunk_records %lld\ngame_gib %.1f\nindex_bytes %lld\n"
                "table_bytes %lld\nlist_bytes %lld\n",
                files, chunks, double(gameBytes) / double(1 << 30), qint64(index.size()),
                qint64(table.size()), listBytes);
    return 0;
}

// The chunk records an update of the first `changed` files reads, as the launcher fetches them;
// checked to hold those files' chunks.
int fetchLists(const QUrl& packageUrl, int changed)
{
    WaitingClient client;
    QString error;
    const VelPackageDoc doc = client.fetchPackage(packageUrl, &error);
    if (doc.files.isEmpty())
        return fail(error);
    QVector<bool> need(doc.files.size(), false);
    for (int f = 0; f < changed && f < need.size(); ++f)
        need[f] = true;
    const auto chunks = PackageClientTestAccess::fetchChunks(client, packageUrl, doc.files, need);
    ChunkCatalog catalog;
    if (!chunks || !catalog.read(chunks->index, &error))
        return fail(QStringLiteral("no chunk records: ") + error);
    QVector<ChunkEntry> list;
    for (int f = 0; f < changed && f < need.size(); ++f) {
        const VelFile& file = doc.files[f];
        if (!catalog.chunksOf(QByteArray::fromHex(file.unpackedhash.toLatin1()), file.unpackedsize,
                              &list))
            return fail(QStringLiteral("the records lack ") + file.localfile);
    }
    std::printf("files_read %lld\n", catalog.fileCount());
    return 0;
}

// A game of `files` files cut into `chunks` chunks of the average size in all, planned the way
// the installer does before its first file: the whole time and the main thread's longest wait.
int plan(int files, qint64 chunks)
{
    if (files <= 0 || chunks < files)
        return usage();
    const ChunkSizes sizes = ChunkSizes::forAverage(kDefaultChunkAverage);
    const QVector<ChunkedFile> listed = syntheticGame(files, chunks);
    const qint64 made = chunks;
    qint64 gameBytes = 0;
    for (const ChunkedFile& file : listed)
        gameBytes += file.size;
    const QByteArray index = chunkIndexBytes(sizes, listed);
    QTemporaryDir kept;
    if (!kept.isValid())
        return fail(QStringLiteral("no temporary folder"));

    StallMeter stalls;
    QEventLoop loop;
    qint64 missing = 0;
    QString error;
    QElapsedTimer timer;
    timer.start();
    stalls.start();
    QThreadPool::globalInstance()->start([&] {
        ChunkCatalog catalog;
        if (catalog.read(index, &error)) {
            const LocalChunks local;
            const QHash<QByteArray, qint64> keptChunks = KeptChunks::list(kept.path());
            QVector<ChunkEntry> list;
            for (const ChunkedFile& file : std::as_const(listed)) {
                if (!catalog.chunksOf(file.digest, file.size, &list)) {
                    error = QStringLiteral("a file is not in its catalog");
                    break;
                }
                missing += chunksToFetch(list, local, keptChunks).size();
            }
        }
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double longestMs = stalls.stopMs();
    if (!error.isEmpty())
        return fail(error);
    if (missing != made)
        return fail(QStringLiteral("the plan lost chunks"));
    std::printf("files %d\nchunk_records %lld\ngame_gib %.1f\nindex_mib %.1f\n", files, made,
                double(gameBytes) / double(1 << 30), double(index.size()) / double(1 << 20));
    std::printf("seconds %.3f\nlongest_stall_ms %.1f\npeak_rss_kib %lld\n", seconds, longestMs,
                peakResidentKiB());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);
    QElapsedTimer timer;

    if (command == u"fixtures" && args.size() == 4) {
        QString error;
        if (!ensureBenchFixtures(args[1], args[2].toInt(), args[3].toLongLong() << 20, &error))
            return fail(error);
        std::printf("fixtures %s\n", qUtf8Printable(args[1]));
        return 0;
    }
    if (command == u"large" && args.size() == 3) {
        QString error;
        if (!ensureLargeFile(args[1], args[2].toLongLong() << 20, &error))
            return fail(error);
        std::printf("large %s\n", qUtf8Printable(args[1]));
        return 0;
    }
    QHash<QString, QString> values;
    QStringList flags;
    if (command == u"gaps" && args.size() >= 2
        && options(args, 2,
                   { QStringLiteral("--in"), QStringLiteral("--data"), QStringLiteral("--doc") },
                   { QStringLiteral("--verify") }, &values, &flags)) {
        const VelPackageDoc doc = localDocument(values.value(
            QStringLiteral("--doc"), args[1] + QStringLiteral("/cdn/launcher/linux/package.json")));
        if (doc.files.isEmpty())
            return fail(QStringLiteral("no fixtures in ") + args[1]);
        WaitingClient client; // the asynchronous calls the launcher makes, waited for
        client.setDataDir(values.value(QStringLiteral("--data")));
        if (flags.contains(QStringLiteral("--verify")))
            client.verifyNextCheck();
        const QString folder
            = values.value(QStringLiteral("--in"), args[1] + QStringLiteral("/installed"));
        StallMeter stalls;
        timer.start();
        stalls.start();
        const bool gaps = client.hasFileGaps(doc, folder);
        const double longestMs = stalls.stopMs();
        std::printf("seconds %.3f\n", double(timer.nsecsElapsed()) / 1e9);
        std::printf("longest_stall_ms %.1f\n", longestMs);
        return gaps ? fail(QStringLiteral("the fixture installation has gaps")) : 0;
    }
    if (command == u"install" && args.size() >= 3
        && options(args, 3, { QStringLiteral("--data") }, {}, &values, &flags)) {
        const QUrl packageUrl(args[1]);
        WaitingClient client; // the asynchronous calls the launcher makes, waited for
        client.setDataDir(values.value(QStringLiteral("--data")));
        QString error;
        StallMeter stalls;
        timer.start();
        stalls.start();
        const VelPackageDoc doc = client.fetchPackage(packageUrl, &error);
        if (doc.files.isEmpty())
            return fail(error);
        if (!client.installPackage(packageUrl, doc, args[2], &error))
            return fail(error);
        const double longestMs = stalls.stopMs();
        std::printf("seconds %.3f\n", double(timer.nsecsElapsed()) / 1e9);
        std::printf("longest_stall_ms %.1f\n", longestMs);
        std::printf("peak_rss_kib %lld\n", peakResidentKiB());
        std::printf("largest_file_kib %lld\n", largestFileKiB(doc));
        return 0;
    }
    if (command == u"smallfiles" && args.size() == 4) {
        QString error;
        if (!ensureSmallFiles(args[1], args[2].toInt(), args[3].toInt(), &error))
            return fail(error);
        std::printf("smallfiles %s\n", qUtf8Printable(args[1]));
        return 0;
    }
    if (command == u"chunks" && args.size() == 5)
        return chunkUpdate(args[1], args[2], args[3].toUInt() * 1024, args[4].toInt());
    if (command == u"plan" && args.size() == 3)
        return plan(args[1].toInt(), args[2].toLongLong());
    if (command == u"lists" && args.size() == 4)
        return writeLists(args[1], args[2].toInt(), args[3].toLongLong());
    if (command == u"listfetch" && args.size() == 3)
        return fetchLists(QUrl(args[1]), args[2].toInt());
    if (command == u"codecs" && args.size() == 3)
        return codecs(args[1], args[2].toUInt() * 1024);
    return usage();
}
