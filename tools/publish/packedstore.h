#pragma once

#include "sourcefolder.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <functional>

class TreeStaging;

// A packed file in the tree.
struct PackedFile
{
    QString path; // tree path, see packedFilePath()
    QString packedhash;
    qint64 packedsize = 0;
};

// Equal contents share one key: "<unpackedhash>:<unpackedsize>".
QString contentKey(const QString& unpackedhash, qint64 unpackedsize);

// The packed files of a tree, found by the digest of their unpacked bytes: content published
// before is reused as it lies, anything new is packed once however many entries name it.
class PackedStore
{
public:
    PackedStore(const TreeStaging& tree, int level);

    // Offers a packed file the current tree already has for this content.
    void offer(const QString& unpackedhash, qint64 unpackedsize, const PackedFile& packed);

    // Sees the source's bytes as they are read for packing; false stops the packing.
    using ReadObserver = std::function<bool(const char* data, qint64 size)>;
    // Told how many more source bytes the encoder has packed: it reads many MiB ahead.
    using PackedObserver = std::function<void(qint64 bytes)>;

    // The packed form of `source`, whose unpacked digest is `unpackedhash`: a file published
    // before when one still checks out, otherwise a new one. `packedNew` tells which; only a
    // new one reads the source, through `sawBytes` and `packedBytes`. Thread-safe for different
    // contents.
    bool obtain(const SourceFile& source, const QString& unpackedhash, PackedFile* result,
                bool* packedNew, const ReadObserver& sawBytes, const PackedObserver& packedBytes,
                QString* error);

private:
    bool reuse(const QString& key, PackedFile* result);
    bool pack(const SourceFile& source, const QString& unpackedhash, PackedFile* result,
              const ReadObserver& sawBytes, const PackedObserver& packedBytes, QString* error);

    const TreeStaging& m_tree;
    int m_level;
    QMutex m_mutex;
    QHash<QString, PackedFile> m_known; // contentKey() -> packed file
};
