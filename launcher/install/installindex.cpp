/*
 * Keeps a record of verified files for one installation folder, in memory and in a sealed file
 * under the data folder. Loading decodes that file through a reader that hashes as it goes, and
 * accepts the result only when the trailing digest matches. Saving encodes a snapshot of the
 * entries, lets the clock pass their newest time and replaces the file atomically. A mutex guards
 * the entries, the changed flag and that newest time; the disk is accessed without holding it.
 */
#include "launcher/install/installindex.h"

#include "launcher/base/digest.h"
#include "launcher/base/fileplacement.h"
#include "launcher/base/ownfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The file: a header, the entries, and the SHA-256 of everything before it. Numbers are little
// endian.
//   header   "ZPHNIDX\n", u32 version, u32 length + the installation folder (UTF-8), u64 count
//   entry    u16 length + key (UTF-8), i64 size, i64 mtime ns, i64 ctime ns, u64 inode,
//            u64 device, 32 bytes digest, u32 chunk count, per chunk 32 bytes digest + u32 size
//   trailer  32 bytes SHA-256

namespace {

constexpr char kMagic[8] = { 'Z', 'P', 'H', 'N', 'I', 'D', 'X', '\n' };
// decode() refuses any other number, so a change to the layout needs a new value here; files of
// the old layout then read as an empty index.
constexpr quint32 kVersion = 1;
constexpr qsizetype kDigestSize = 32;
constexpr qint64 kReadBlock = 1 << 20;
// 2 bytes of key length, five 8-byte stamp fields, the digest and the chunk count make 78 bytes.
// decode() divides by this to bound the entry count, so it has to follow the layout.
constexpr qint64 kEntryFixed = 2 + 5 * 8 + kDigestSize + 4; // an entry without key and chunks
constexpr qint64 kChunkSize = kDigestSize + 4;
const QString kIndexFolder = QStringLiteral("install-index");

class Writer
{
public:
    // The width written is that of T, so encode() names the type in its calls to pin the format.
    template<typename T> void number(T value)
    {
        const T little = qToLittleEndian(value);
        m_bytes.append(reinterpret_cast<const char*>(&little), sizeof little);
    }
    void raw(const void* data, qsizetype size)
    {
        m_bytes.append(static_cast<const char*>(data), size);
    }
    QByteArray& bytes() { return m_bytes; }

private:
    QByteArray m_bytes;
};

// Reads the file a block at a time, hashing every byte before the trailer.
class Reader
{
public:
    explicit Reader(QFile& file)
        : m_file(file)
        , m_body(file.size() - kDigestSize)
    { }

    qint64 body() const { return m_body; }
    qint64 remaining() const { return m_body - m_taken; }

    bool raw(void* out, qint64 size)
    {
        // Refusing sizes beyond the body up front keeps trailer bytes from being handed out as
        // content.
        if (size < 0 || size > remaining())
            return false;
        auto* to = static_cast<char*>(out);
        while (size > 0) {
            // A value may straddle two blocks: the loop copies what the current block still holds,
            // then refills. A refill fails when the file yields fewer bytes than its size
            // promised.
            if (m_at == m_block.size() && !refill())
                return false;
            const qint64 part = std::min<qint64>(size, m_block.size() - m_at);
            std::memcpy(to, m_block.constData() + m_at, size_t(part));
            m_at += part;
            m_taken += part;
            to += part;
            size -= part;
        }
        return true;
    }

    template<typename T> bool number(T* value)
    {
        T little;
        if (!raw(&little, sizeof little))
            return false;
        *value = qFromLittleEndian(little);
        return true;
    }

    // After the last entry: whether the trailer holds the digest of what came before.
    bool sealed()
    {
        if (remaining() != 0)
            return false;
        // The last block may reach into the trailer already. Those bytes start at m_at, and just
        // the rest is read from the file.
        QByteArray trailer = m_block.mid(m_at);
        trailer += m_file.read(kDigestSize - trailer.size());
        return trailer.size() == kDigestSize && trailer.toHex() == m_hash.hex().toLatin1();
    }

private:
    bool refill()
    {
        m_block = m_file.read(kReadBlock);
        m_at = 0;
        if (m_block.isEmpty())
            return false;
        // The block that reaches the end can hold trailer bytes, which must stay out of the hash.
        // In a 100-byte file the body is 68 bytes: one block takes all 100, 68 are hashed and 32
        // are left for sealed().
        const qint64 hashed = std::min<qint64>(m_block.size(), m_body - m_hashed);
        m_hash.add(m_block.constData(), hashed);
        m_hashed += hashed;
        return true;
    }

    QFile& m_file;
    const qint64 m_body;
    qint64 m_taken = 0;
    // Runs ahead of m_taken by the part of the current block that is hashed but not handed out
    // yet.
    qint64 m_hashed = 0;
    QByteArray m_block;
    qint64 m_at = 0;
    Sha256 m_hash;
};

// File systems take their times from a clock that moves in ticks of a few milliseconds: a write
// in the same tick as a recorded stamp would leave the stamp as it was. The index is written once
// the clock has moved past every stamp it records, so that any later write shows. Bounded, for a
// stamp from a clock ahead of ours (another machine's file system).
void waitPast(qint64 newestNs)
{
    // Gives up after 50 sleeps of a millisecond. With no stamp recorded newestNs is 0, and the
    // first look at the clock returns.
    for (int i = 0; i < 50; ++i) {
        timespec now = {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (qint64(now.tv_sec) * 1000000000 + now.tv_nsec > newestNs)
            return;
        ::usleep(1000);
    }
}

// Gives relative and untidy spellings of a folder, such as one with a trailing slash, the same
// text. Links are not resolved, so a folder reached through a link counts as a different one.
QString folderKey(const QString& installDir)
{
    return QDir::cleanPath(QFileInfo(installDir).absoluteFilePath());
}

} // namespace

FileStamp FileStamp::of(const struct stat& status)
{
    FileStamp stamp;
    stamp.size = qint64(status.st_size);
    // Seconds and nanoseconds are joined into one count: 2 s and 5 ns become 2000000005.
    stamp.modifiedNs = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    stamp.changedNs = qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    stamp.inode = quint64(status.st_ino);
    stamp.device = quint64(status.st_dev);
    return stamp;
}

bool rawDigestOf(const QString& hex, RawDigest* raw)
{
    if (hex.size() != 2 * kDigestSize)
        return false;
    // fromHex() skips characters that are no hexadecimal digits, so this check is what guarantees
    // the 32 bytes copied below. Capitals are refused too, and `raw` stays untouched on failure.
    for (const QChar c : hex) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
    std::memcpy(raw->data(), bytes.constData(), size_t(kDigestSize));
    return true;
}

InstallIndex::InstallIndex(const QString& dataDir, const QString& installDir)
    : m_dataDir(dataDir)
    , m_installDir(folderKey(installDir))
{
    // m_path stays empty, which is what isKept() tests: load() and record() then return false, and
    // save() succeeds without writing.
    if (dataDir.isEmpty() || installDir.isEmpty())
        return;
    // One file per installation folder, named after it, so two folders never mix.
    const QString name = sha256Hex(m_installDir.toUtf8()).left(32);
    m_path = QDir(dataDir).filePath(kIndexFolder + u'/' + name);
}

QString InstallIndex::keyOf(const QString& localfile)
{
    return QDir::cleanPath(localfile);
}

bool InstallIndex::load()
{
    QHash<QString, IndexEntry> entries;
    // Decoded before the lock is taken, so that other threads do not wait for the disk. When it
    // fails, the entries held in memory are dropped as well.
    const bool read = isKept() && decode(m_path, m_installDir, &entries);
    const std::lock_guard lock(m_mutex);
    m_entries = read ? std::move(entries) : QHash<QString, IndexEntry>();
    m_changed = false;
    return read;
}

bool InstallIndex::save(QString* error)
{
    if (!isKept())
        return true;
    QByteArray bytes;
    qint64 newest = 0;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_changed)
            return true;
        // The snapshot and the cleared flag belong under one lock: an entry recorded while the
        // file is being written sets the flag again and goes out with the next save.
        bytes = encode(m_installDir, m_entries);
        m_changed = false;
        newest = std::exchange(m_newestChange, 0);
    }
    waitPast(newest);
    QDir().mkpath(m_dataDir);
    if (writeAtomically(m_dataDir, m_path, bytes, error))
        return true;
    const std::lock_guard lock(m_mutex);
    m_changed = true; // try again with the next save
    // Another thread may have recorded a newer stamp during the write, so the later of the two is
    // kept for the next wait.
    m_newestChange = std::max(m_newestChange, newest);
    return false;
}

bool InstallIndex::trusts(const QString& key, const FileStamp& stamp,
                          const QString& unpackedHash) const
{
    RawDigest expected;
    if (!rawDigestOf(unpackedHash, &expected))
        return false;
    const std::lock_guard lock(m_mutex);
    const auto found = m_entries.constFind(key);
    return found != m_entries.cend() && found->stamp == stamp && found->sha256 == expected;
}

bool InstallIndex::record(const QString& key, const FileStamp& stamp, const QString& unpackedHash,
                          const QVector<IndexChunk>& chunks)
{
    IndexEntry entry;
    if (!isKept() || key.isEmpty() || !rawDigestOf(unpackedHash, &entry.sha256))
        return false;
    entry.stamp = stamp;
    entry.chunks = chunks;
    const std::lock_guard lock(m_mutex);
    auto found = m_entries.find(key);
    // A chunk list describes content, so it survives a new stamp on the same bytes but not a new
    // digest.
    if (found != m_entries.end() && chunks.isEmpty() && found->sha256 == entry.sha256)
        entry.chunks = found->chunks;
    // An identical entry leaves m_changed alone, so confirming files that did not change causes no
    // write.
    if (found != m_entries.end() && *found == entry)
        return true;
    m_entries.insert(key, entry);
    m_changed = true;
    m_newestChange = std::max(m_newestChange, std::max(stamp.changedNs, stamp.modifiedNs));
    return true;
}

void InstallIndex::forgetChanged(const QString& key, const FileStamp& stamp,
                                 const QString& readHash)
{
    RawDigest read {};
    // A null `readHash` means the file was not read, and the stamp alone decides. Any other text
    // must parse and equal the recorded digest, or the entry goes.
    const bool wasRead = !readHash.isNull();
    const bool readable = wasRead && rawDigestOf(readHash, &read);
    const std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(key);
    if (found != m_entries.end()
        && (found->stamp != stamp || (wasRead && (!readable || found->sha256 != read)))) {
        m_entries.erase(found);
        m_changed = true;
    }
}

void InstallIndex::forgetGoneUnlisted(const QSet<QString>& listed)
{
    QStringList unlisted;
    {
        // The keys are gathered first because forget() and forgetChanged() take this same
        // non-recursive mutex, and erasing would upset the iteration.
        const std::lock_guard lock(m_mutex);
        for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
            if (!listed.contains(it.key()))
                unlisted.append(it.key());
        }
    }
    for (const QString& key : std::as_const(unlisted)) {
        struct stat status = {};
        const QByteArray path = QFile::encodeName(QDir(m_installDir).filePath(key));
        // lstat() describes a link itself, not its target. Any failure counts as gone, not just a
        // missing file.
        if (::lstat(path.constData(), &status) != 0)
            forget(key);
        else
            forgetChanged(key, FileStamp::of(status));
    }
}

void InstallIndex::forget(const QString& key)
{
    const std::lock_guard lock(m_mutex);
    if (m_entries.remove(key) > 0)
        m_changed = true;
}

std::optional<IndexEntry> InstallIndex::entry(const QString& key) const
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_entries.constFind(key);
    if (found == m_entries.cend())
        return std::nullopt;
    return *found;
}

int InstallIndex::size() const
{
    const std::lock_guard lock(m_mutex);
    return int(m_entries.size());
}

QHash<QString, IndexEntry> InstallIndex::entries() const
{
    const std::lock_guard lock(m_mutex);
    return m_entries;
}

QByteArray InstallIndex::encode(const QString& installDir,
                                const QHash<QString, IndexEntry>& entries)
{
    Writer out;
    out.raw(kMagic, sizeof kMagic);
    out.number<quint32>(kVersion);
    const QByteArray folder = folderKey(installDir).toUtf8();
    out.number<quint32>(quint32(folder.size()));
    out.raw(folder.constData(), folder.size());
    QStringList keys;
    keys.reserve(entries.size());
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        // The key length is stored in 16 bits, so a longer key is left out. The count is taken
        // after this filter, since decode() reads exactly that many entries.
        if (it.key().toUtf8().size() <= 0xffff)
            keys.append(it.key());
    }
    std::sort(keys.begin(), keys.end()); // the same entries give the same bytes
    out.number<quint64>(quint64(keys.size()));
    for (const QString& key : keys) {
        const IndexEntry& entry = *entries.constFind(key);
        const QByteArray name = key.toUtf8();
        out.number<quint16>(quint16(name.size()));
        out.raw(name.constData(), name.size());
        out.number<qint64>(entry.stamp.size);
        out.number<qint64>(entry.stamp.modifiedNs);
        out.number<qint64>(entry.stamp.changedNs);
        out.number<quint64>(entry.stamp.inode);
        out.number<quint64>(entry.stamp.device);
        out.raw(entry.sha256.data(), kDigestSize);
        out.number<quint32>(quint32(entry.chunks.size()));
        for (const IndexChunk& chunk : entry.chunks) {
            out.raw(chunk.sha256.data(), kDigestSize);
            out.number<quint32>(chunk.size);
        }
    }
    // The digest text is turned back into 32 raw bytes, the size Reader sets aside at the end of
    // the file.
    const QByteArray seal = QByteArray::fromHex(sha256Hex(out.bytes()).toLatin1());
    out.raw(seal.constData(), seal.size());
    return out.bytes();
}

bool InstallIndex::decode(const QString& path, const QString& installDir,
                          QHash<QString, IndexEntry>* entries)
{
    // Never a link, a FIFO or a file linked elsewhere: the index is only ever a file of ours.
    const int fd = OwnFile::open(path, O_RDONLY);
    QFile file;
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        // The descriptor passes to `file` only when its open succeeds; until then it is still ours
        // to close.
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // Reader subtracts the trailer from the file size, so a shorter file would give it a negative
    // body.
    if (file.size() < qint64(sizeof kMagic) + kDigestSize)
        return false;
    Reader in(file);
    char magic[sizeof kMagic];
    quint32 version = 0;
    quint32 folderSize = 0;
    if (!in.raw(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0
        || !in.number(&version) || version != kVersion || !in.number(&folderSize)
        || folderSize > in.remaining())
        return false;
    QByteArray folder(qsizetype(folderSize), Qt::Uninitialized);
    quint64 count = 0;
    // Every count is bounded by the bytes left: a damaged one cannot make us allocate much.
    if (!in.raw(folder.data(), folder.size()) || QString::fromUtf8(folder) != folderKey(installDir)
        || !in.number(&count) || count > quint64(in.remaining() / kEntryFixed))
        return false;
    QHash<QString, IndexEntry> read;
    // With 780 bytes left, the check above lets through at most 780 / 78 = 10 entries, so the
    // reservation stays in proportion to the file.
    read.reserve(qsizetype(count));
    QByteArray name;
    for (quint64 i = 0; i < count; ++i) {
        quint16 nameSize = 0;
        if (!in.number(&nameSize))
            return false;
        name.resize(nameSize);
        IndexEntry entry;
        quint32 chunks = 0;
        if (!in.raw(name.data(), nameSize) || !in.number(&entry.stamp.size)
            || !in.number(&entry.stamp.modifiedNs) || !in.number(&entry.stamp.changedNs)
            || !in.number(&entry.stamp.inode) || !in.number(&entry.stamp.device)
            || !in.raw(entry.sha256.data(), kDigestSize) || !in.number(&chunks)
            || chunks > quint64(in.remaining() / kChunkSize))
            return false;
        // Bounded the same way at 36 bytes a chunk: 360 bytes left allow ten.
        entry.chunks.resize(qsizetype(chunks));
        for (IndexChunk& chunk : entry.chunks) {
            if (!in.raw(chunk.sha256.data(), kDigestSize) || !in.number(&chunk.size))
                return false;
        }
        // A key that occurs twice keeps its last entry.
        read.insert(QString::fromUtf8(name), entry);
    }
    // Nothing parsed so far counts until the body is used up exactly and the trailer matches.
    // `entries` is assigned after that, so a failure leaves it as it was.
    if (!in.sealed())
        return false;
    *entries = std::move(read);
    return true;
}
