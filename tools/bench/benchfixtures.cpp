#include "benchfixtures.h"

#include "documentwriter.h"
#include "launcher/base/digest.h"
#include "launcher/base/fileplacement.h"
#include "launcher/documents/documents.h"
#include "lzmaalonepack.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr qsizetype kBlock = 65536;

// xorshift64*: fast and good enough to make data that is not trivially repetitive.
class Random
{
public:
    explicit Random(quint64 seed)
        : m_state(seed * 0x9E3779B97F4A7C15ull + 1)
    { }
    quint64 next()
    {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        return m_state * 0x2545F4914F6CDD1Dull;
    }
    quint32 below(quint32 n) { return quint32((next() >> 32) % n); }

private:
    quint64 m_state;
};

const std::vector<QByteArray>& vocabulary()
{
    static const std::vector<QByteArray> words = [] {
        Random random(7);
        std::vector<QByteArray> list;
        for (int i = 0; i < 4096; ++i) {
            QByteArray word;
            const int length = 2 + int(random.below(9));
            for (int j = 0; j < length; ++j)
                word += char('a' + random.below(26));
            list.push_back(word);
        }
        return list;
    }();
    return words;
}

// Configuration and script text: words with a skewed choice, numbers, indentation.
void appendText(QByteArray& out, Random& random, qsizetype size)
{
    const std::vector<QByteArray>& words = vocabulary();
    const qsizetype end = out.size() + size;
    while (out.size() < end) {
        out += QByteArray(int(random.below(4)) * 2, ' ');
        const int count = 3 + int(random.below(8));
        for (int i = 0; i < count; ++i) {
            // Product of two draws: common words are common.
            const quint32 pick = random.below(64) * random.below(64);
            out += words[pick % words.size()];
            out += random.below(5) == 0 ? QByteArray::number(random.below(10000)) : QByteArray();
            out += i + 1 < count ? ' ' : '\n';
        }
    }
    out.truncate(end);
}

// Tables of records: counters, slowly changing values, a few flags.
void appendRecords(QByteArray& out, Random& random, qsizetype size)
{
    const qsizetype end = out.size() + size;
    quint32 id = random.below(1000000);
    qint32 x = 0;
    while (out.size() < end) {
        ++id;
        x += qint32(random.below(64)) - 32;
        const quint32 fields[6] = { id,
                                    quint32(x),
                                    random.below(4),
                                    0x3f800000u + random.below(4096),
                                    id * 3,
                                    random.below(2) ? 0xffffffffu : 0u };
        out.append(reinterpret_cast<const char*>(fields), sizeof(fields));
    }
    out.truncate(end);
}

// Already packed media: no redundancy at all.
void appendNoise(QByteArray& out, Random& random, qsizetype size)
{
    const qsizetype start = out.size();
    out.resize(start + size);
    for (qsizetype i = start; i < out.size(); i += 8) {
        const quint64 value = random.next();
        std::memcpy(out.data() + i, &value, size_t(qMin<qsizetype>(8, out.size() - i)));
    }
}

bool writeWhole(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return writeAtomically(path, data);
}

QString fileName(int index)
{
    return QStringLiteral("%1.dat").arg(index, 4, 10, QLatin1Char('0'));
}

// Bytes that look like a game client's files: text and tables that compress well, mixed with
// blocks that do not (already packed media). The same index always gives the same bytes.
QByteArray benchFileContent(int index, qsizetype size)
{
    Random random(quint64(index) + 1);
    QByteArray out;
    out.reserve(size);
    // One file in eight is mostly media; the rest mix text, tables and some packed blocks.
    const bool media = index % 8 == 7;
    while (out.size() < size) {
        const qsizetype block = qMin(kBlock, size - out.size());
        const quint32 kind = random.below(10);
        if (media ? kind < 8 : kind < 1)
            appendNoise(out, random, block);
        else if (kind < 5)
            appendText(out, random, block);
        else
            appendRecords(out, random, block);
    }
    return out;
}

// Size of file `index` of `count`, spread from a few hundred KiB to 32 MiB so that the whole
// set adds up to about `totalBytes`.
qsizetype benchFileSize(int index, int count, qint64 totalBytes)
{
    // Weights: most files small, every 16th large, every 64th the largest.
    const auto weight = [](int i) {
        return i % 64 == 5 ? 32 : i % 16 == 3 ? 12 : 1 + (i * 7) % 5;
    };
    qint64 sum = 0;
    for (int i = 0; i < count; ++i)
        sum += weight(i);
    const qint64 unit = totalBytes / sum;
    return qsizetype(qMin<qint64>(unit * weight(index), qint64(32) << 20));
}

} // namespace

bool ensureBenchFixtures(const QString& dir, int count, qint64 totalBytes, QString* error)
{
    const QString stampPath = dir + QStringLiteral("/fixtures.done");
    const QByteArray stamp
        = QByteArray::number(count) + ' ' + QByteArray::number(totalBytes) + " v1";
    QFile stampFile(stampPath);
    if (stampFile.open(QIODevice::ReadOnly) && stampFile.readAll() == stamp)
        return true;
    stampFile.close();
    // Only this set's own folders: other fixtures live beside them.
    QDir(dir + QStringLiteral("/cdn")).removeRecursively();
    QDir(dir + QStringLiteral("/installed")).removeRecursively();

    const QString cdn = dir + QStringLiteral("/cdn/launcher/linux");
    const QString installed = dir + QStringLiteral("/installed");
    std::vector<VelFile> files(static_cast<size_t>(count));
    std::atomic<int> next { 0 };
    std::atomic<bool> failed { false };
    // Packing is the slow part of making fixtures: use every core.
    const auto work = [&] {
        for (int i = next++; i < count && !failed; i = next++) {
            const QByteArray content = benchFileContent(i, benchFileSize(i, count, totalBytes));
            LzmaAlonePackOptions options;
            options.level = 1;
            const QByteArray packed = packLzmaAlone(content, options);
            VelFile& file = files[size_t(i)];
            file.url = QStringLiteral("files/") + fileName(i);
            file.localfile = QStringLiteral("data/%1/").arg(i % 10) + fileName(i);
            file.packedhash = sha256Hex(packed);
            file.packedsize = packed.size();
            file.unpackedhash = sha256Hex(content);
            file.unpackedsize = content.size();
            if (packed.isEmpty() || !writeWhole(cdn + QLatin1Char('/') + file.url, packed)
                || !writeWhole(installed + QLatin1Char('/') + file.localfile, content)) {
                failed = true;
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < qMax(1u, std::thread::hardware_concurrency()); ++t)
        threads.emplace_back(work);
    for (std::thread& thread : threads)
        thread.join();
    if (failed) {
        if (error)
            *error = QStringLiteral("could not pack or write the fixtures in ") + dir;
        return false;
    }

    const VelPackageDoc doc { QStringLiteral("bench-1"), QString(), QString(),
                              QVector<VelFile>(files.cbegin(), files.cend()) };
    if (!writeWhole(cdn + QStringLiteral("/package.json"), packageDocumentJson(doc))
        || !writeWhole(stampPath, stamp)) {
        if (error)
            *error = QStringLiteral("could not write the package document in ") + dir;
        return false;
    }
    return true;
}

bool ensureLargeFile(const QString& dir, qint64 bytes, QString* error)
{
    const QString stampPath = dir + QStringLiteral("/large.done");
    const QByteArray stamp = QByteArray::number(bytes) + " v1";
    QFile stampFile(stampPath);
    if (stampFile.open(QIODevice::ReadOnly) && stampFile.readAll() == stamp)
        return true;
    stampFile.close();
    QDir(dir).removeRecursively();

    const QString path = dir + QStringLiteral("/build/data/large.bin");
    QDir().mkpath(QFileInfo(path).absolutePath());
    AtomicFile out(dir, path);
    constexpr qint64 kBlockBytes = qint64(64) << 20;
    bool ok = out.open();
    for (qint64 done = 0, block = 0; ok && done < bytes; done += kBlockBytes, ++block) {
        const QByteArray content
            = benchFileContent(int(1000 + block), qsizetype(qMin(kBlockBytes, bytes - done)));
        ok = out.write(content.constData(), content.size());
    }
    ok = ok && out.commit()
        && writeWhole(dir + QStringLiteral("/build/bin/run"), "#!/bin/sh\nexit 0\n")
        && writeWhole(stampPath, stamp);
    if (!ok && error)
        *error = QStringLiteral("could not write the large file in ") + dir;
    return ok;
}

qsizetype smallFileSize(int index)
{
    // Spread evenly in log size from 1 KiB to 64 KiB, as a game's scripts, configuration and
    // small images are: most of them a few KiB.
    Random random(quint64(index) * 31 + 5);
    const double exponent = double(random.below(1u << 20)) / double(1u << 20) * 6.0;
    return qsizetype(1024.0 * std::pow(2.0, exponent));
}

QString smallFilePath(int index)
{
    return QStringLiteral("data/%1/%2.dat")
        .arg(index / 1000, 3, 10, QLatin1Char('0'))
        .arg(index, 6, 10, QLatin1Char('0'));
}

bool ensureSmallFiles(const QString& dir, int count, int version, QString* error)
{
    const QString stampPath = dir + QStringLiteral(".done"); // beside it, not published
    const QByteArray stamp = QByteArray::number(count) + ' ' + QByteArray::number(version) + " v1";
    QFile stampFile(stampPath);
    if (stampFile.open(QIODevice::ReadOnly) && stampFile.readAll() == stamp)
        return true;
    stampFile.close();
    // A version 2 over a copy of version 1 writes only the files it changes: one in a hundred.
    const bool update = version > 1 && QFileInfo::exists(dir + QStringLiteral("/bin/run"));
    std::atomic<int> next { 0 };
    std::atomic<bool> failed { false };
    const auto work = [&] {
        for (int i = next++; i < count && !failed; i = next++) {
            const bool changed = version > 1 && i % 100 == 37;
            if (update && !changed)
                continue;
            const QString path = dir + QLatin1Char('/') + smallFilePath(i);
            // Not through a hard link the copy may share with version 1.
            QFile::remove(path);
            const int seed = changed ? i + count * version : i;
            if (!writeWhole(path, benchFileContent(seed, smallFileSize(i))))
                failed = true;
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < qMax(1u, std::thread::hardware_concurrency()); ++t)
        threads.emplace_back(work);
    for (std::thread& thread : threads)
        thread.join();
    if (failed || !writeWhole(dir + QStringLiteral("/bin/run"), "#!/bin/sh\nexit 0\n")
        || !writeWhole(stampPath, stamp)) {
        if (error)
            *error = QStringLiteral("could not write the small files in ") + dir;
        return false;
    }
    return true;
}
