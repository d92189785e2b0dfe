#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>
#include <optional>

struct FileStamp;

// Binary deltas from an installed file to the next version of it: one zstd frame made in
// patch-from mode, the old file as its prefix. Stored below the CDN base at deltaLocation(), named
// by both files' digests, and listed in a delta list that a package or asset document names, like
// its chunk index: {"deltas": [{"from": <hex>, "to": <hex>, "size": n, "sha256": <hex>}]}.

// Files above this size never use deltas: the old file is mapped whole while the new one is
// written through a mapping of the same size.
inline constexpr qint64 kDeltaFileLimit = qint64(1) << 30;
// A delta is held whole in memory while it is fetched and applied: larger ones are not used.
inline constexpr qint64 kDeltaSizeLimit = qint64(32) << 20;

// Where a document finds its delta list: the key "deltas" of a package or asset document,
// {"url": <relative to the document>, "size": n, "sha256": <hex>}. Launchers that do not know it
// ignore the key.
struct DeltaListReference
{
    QString url;
    qint64 size = 0;
    QString sha256;

    bool isNull() const { return url.isEmpty(); }
};

// The reference in a package or asset document; a null one when it has none or a broken one.
DeltaListReference deltaListReference(const QByteArray& document);

struct DeltaRecord
{
    QByteArray from; // 32 raw bytes: the digest of the file it starts from
    QByteArray to; // 32 raw bytes: the digest of the file it makes
    qint64 size = 0; // of the delta
    QString sha256; // of the delta

    bool operator==(const DeltaRecord&) const = default;
};

// "launcher/deltas/ab/<from hex>-<to hex>.zst", below the CDN base.
QString deltaLocation(const QByteArray& from, const QByteArray& to);

// The bytes of a delta list holding `deltas` (sorted here, so equal lists are equal bytes).
QByteArray deltaListBytes(QVector<DeltaRecord> deltas);
// The records of a delta list, by from + to digests; false with `error` set when it is not one.
// A record with a broken field is left out.
bool readDeltaList(const QByteArray& bytes, QHash<QByteArray, DeltaRecord>* deltas, QString* error);
// The key of readDeltaList()'s map.
inline QByteArray deltaKey(const QByteArray& from, const QByteArray& to)
{
    return from + to;
}

// The delta from the file at `oldPath` to the file at `newPath`, at zstd `level`; false with
// `error` empty when it would not fit in `limit` bytes (then it is no use), with `error` set when
// a file cannot be read.
bool makeDelta(const QString& oldPath, const QString& newPath, int level, qint64 limit,
               QByteArray* delta, QString* error);

// How applying a delta ended.
struct DeltaOutcome
{
    bool ok = false;
    int writeError = 0; // errno of a failed write
    QString why; // why the delta gave no file, for the log
    QString digest; // of the bytes written, when ok
};

// Writes the file that `delta` makes of the installed file at `oldPath` to the empty staged file
// open at `staged` (written through that descriptor, never reopened by its name), exactly `size`
// bytes and never more: a delta that would decode to more fails.
// The installed file must have the digest `from` (raw): it is hashed as it is read unless its
// status is `trusted`, the stamp of a file the install index holds for those bytes. The old file
// is read through a mapping and the new one written through one, so memory does not grow with
// them; an installed file cut short meanwhile by another program is a failure, not a crash (see
// readMapped()). The caller checks the returned digest against the document's.
DeltaOutcome applyDelta(const QString& oldPath, const QByteArray& from,
                        const std::optional<FileStamp>& trusted, const QByteArray& delta,
                        qint64 size, int staged);
