#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QVector>
#include <array>
#include <mutex>
#include <optional>

struct stat;

// What the file system says about a file, enough to notice any change a user can make: a write
// moves the modification time, and restoring that time moves the change time, which only root
// can set; replacing the file changes its inode.
struct FileStamp
{
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    quint64 inode = 0;
    quint64 device = 0;

    static FileStamp of(const struct stat& status);
    bool operator==(const FileStamp&) const = default;
};

using RawDigest = std::array<unsigned char, 32>;

// One content-defined piece of a file, for installers that fetch files in pieces.
struct IndexChunk
{
    RawDigest sha256 {};
    quint32 size = 0;
    bool operator==(const IndexChunk&) const = default;
};

// A file as it was when it was verified: its stamp, its unpacked digest and, when known, its
// pieces.
struct IndexEntry
{
    FileStamp stamp;
    RawDigest sha256 {};
    QVector<IndexChunk> chunks;
    bool operator==(const IndexEntry&) const = default;
};

// The files of one installation folder that were verified and put in place (or hashed and
// found right), kept in the data folder so that a check can accept a file whose stamp has not
// changed without reading it. Entries are keyed by the file's path inside the folder; each
// folder has a file of its own, which names the folder it describes. A missing or damaged file
// is an empty index: everything is hashed again, as without one.
//
// An entry is only added for a file that is on disk as it says (renamed into place after its
// bytes were flushed, or hashed with the same stamp before and after), so a crash loses entries
// at worst. Safe to use from several threads at once.
class InstallIndex
{
public:
    // The index of `installDir` kept in `dataDir`; with an empty data folder it keeps nothing.
    InstallIndex(const QString& dataDir, const QString& installDir);

    bool isKept() const { return !m_path.isEmpty(); }
    QString filePath() const { return m_path; }
    // The key of a document's `localfile`.
    static QString keyOf(const QString& localfile);

    // Reads the file; false (and an empty index) when there is none or it is damaged.
    bool load();
    // Writes the file when entries changed since it was read or written.
    bool save(QString* error = nullptr);

    // Whether the file at `key`, now with `stamp`, is the one an entry describes and that entry
    // holds `unpackedHash` (a digest text).
    bool trusts(const QString& key, const FileStamp& stamp, const QString& unpackedHash) const;
    // Records a verified file; false when `unpackedHash` is no digest text. Without `chunks`, an
    // entry of the same bytes keeps the chunk list it has.
    bool record(const QString& key, const FileStamp& stamp, const QString& unpackedHash,
                const QVector<IndexChunk>& chunks = {});
    void forget(const QString& key);
    // Forgets the entry at `key` unless it describes the file as it stands, with `stamp` and, when
    // the file was read, the digest `readHash`: an entry of other bytes than a document now
    // wants still tells where their chunks lie.
    void forgetChanged(const QString& key, const FileStamp& stamp, const QString& readHash = {});
    // Forgets the entries no key in `listed` names whose file is gone or changed since: no check
    // looks at them any more, and their chunks are no source.
    void forgetGoneUnlisted(const QSet<QString>& listed);
    std::optional<IndexEntry> entry(const QString& key) const;
    int size() const;
    // A copy of every entry, by key.
    QHash<QString, IndexEntry> entries() const;

    // The bytes of an index file for `installDir` holding `entries`, and their reading back: the
    // file format, in one place. Reading fails on anything but a whole, undamaged file of this
    // version for this folder.
    static QByteArray encode(const QString& installDir, const QHash<QString, IndexEntry>& entries);
    static bool decode(const QString& path, const QString& installDir,
                       QHash<QString, IndexEntry>* entries);

private:
    QString m_dataDir;
    QString m_installDir;
    QString m_path;
    mutable std::mutex m_mutex;
    QHash<QString, IndexEntry> m_entries;
    bool m_changed = false;
    qint64 m_newestChange = 0; // the newest time among the stamps recorded since the last save
};

// A digest text as raw bytes; false unless it is 64 lowercase hexadecimal digits.
bool rawDigestOf(const QString& hex, RawDigest* raw);
