#include "packedstore.h"

#include "failure.h"
#include "filedigest.h"
#include "launcher/digest.h"
#include "launcher/unpack.h"
#include "lzmaalonepack.h"
#include "treelocation.h"
#include "treestaging.h"

#include <QFile>
#include <QMutexLocker>

QString contentKey(const QString& unpackedhash, qint64 unpackedsize)
{
    return unpackedhash + u':' + QString::number(unpackedsize);
}

PackedStore::PackedStore(const TreeStaging& tree, int level)
    : m_tree(tree)
    , m_level(level)
{ }

void PackedStore::offer(const QString& unpackedhash, qint64 unpackedsize, const PackedFile& packed)
{
    QMutexLocker lock(&m_mutex);
    m_known.insert(contentKey(unpackedhash, unpackedsize), packed);
}

bool PackedStore::obtain(const SourceFile& source, const QString& unpackedhash, PackedFile* result,
                         bool* packedNew, QString* error)
{
    *packedNew = false;
    if (reuse(contentKey(unpackedhash, source.size), result))
        return true;
    *packedNew = true;
    return pack(source, unpackedhash, result, error);
}

bool PackedStore::reuse(const QString& key, PackedFile* result)
{
    PackedFile known;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_known.constFind(key);
        if (it == m_known.constEnd())
            return false;
        known = *it;
    }
    // Trust the bytes, not the document that named them.
    qint64 size = 0;
    if (fileSha256(m_tree.path(known.path), &size) != known.packedhash || size != known.packedsize)
        return false;
    const QString canonical = packedFilePath(known.packedhash);
    if (known.path != canonical && !QFile::exists(m_tree.path(canonical))
        && !m_tree.linkFile(known.path, canonical, nullptr))
        return false;
    *result = { canonical, known.packedhash, known.packedsize };
    return true;
}

bool PackedStore::pack(const SourceFile& source, const QString& unpackedhash, PackedFile* result,
                       QString* error)
{
    QFile file(source.path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error,
                    QStringLiteral("Cannot read %1: %2").arg(source.path, file.errorString()));
    const QByteArray bytes = file.readAll();
    if (bytes.size() != source.size || sha256Hex(bytes) != unpackedhash)
        return fail(error,
                    QStringLiteral("%1 changed while it was being published.").arg(source.path));

    LzmaAlonePackOptions options;
    options.level = m_level;
    const QByteArray packed = packLzmaAlone(bytes, options);
    // Every stream is checked with the launcher's own decoder before anyone can download it.
    QByteArray unpacked;
    if (packed.isEmpty() || !unpackLzmaAlone(packed, unpacked, nullptr) || unpacked != bytes)
        return fail(error, QStringLiteral("Packing %1 failed.").arg(source.path));

    const QString packedhash = sha256Hex(packed);
    const QString path = packedFilePath(packedhash);
    if (!m_tree.writeFile(path, packed, error))
        return false;
    *result = { path, packedhash, packed.size() };
    offer(unpackedhash, source.size, *result);
    return true;
}
