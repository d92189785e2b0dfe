#include "chunkassembly.h"

#include "chunkcodec.h"
#include "digest.h"

#include <QFile>

namespace {

QByteArray digestOf(const QByteArray& bytes)
{
    Sha256 hash;
    hash.add(bytes.constData(), bytes.size());
    return QByteArray::fromHex(hash.hex().toLatin1());
}

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

QString chunkName(const ChunkEntry& chunk)
{
    return QString::fromLatin1(chunk.digest.toHex());
}

} // namespace

ChunkAssembly::ChunkAssembly(QHash<QByteArray, LocalChunk> local, Fetch fetch)
    : m_local(std::move(local))
    , m_fetch(std::move(fetch))
{ }

bool ChunkAssembly::readLocal(const ChunkEntry& chunk, QByteArray* bytes) const
{
    const auto it = m_local.constFind(chunk.digest);
    if (it == m_local.constEnd())
        return false;
    QFile file(it->path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(it->offset))
        return false;
    *bytes = file.read(chunk.size);
    // A file changed since it was indexed is no source: its bytes must still be the chunk's.
    return bytes->size() == qsizetype(chunk.size) && digestOf(*bytes) == chunk.digest;
}

bool ChunkAssembly::fetchChunk(const ChunkEntry& chunk, QByteArray* bytes, QString* error) const
{
    QByteArray stored;
    if (!m_fetch || !m_fetch(chunk, &stored, error))
        return false;
    if (stored.size() != qsizetype(chunk.storedSize))
        return fail(error,
                    QStringLiteral("The chunk %1 has another size than its index says.")
                        .arg(chunkName(chunk)));
    if (!decompressChunk(stored, chunk.size, bytes) || digestOf(*bytes) != chunk.digest)
        return fail(error,
                    QStringLiteral("The chunk %1 does not hold the bytes its name says.")
                        .arg(chunkName(chunk)));
    return true;
}

QString ChunkAssembly::assemble(const QString& target, const QVector<ChunkEntry>& chunks,
                                AssemblyCounts* counts, QString* error)
{
    AssemblyCounts done;
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail(error, QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
        return {};
    }
    Sha256 hash;
    QByteArray bytes;
    for (const ChunkEntry& chunk : chunks) {
        if (readLocal(chunk, &bytes)) {
            ++done.local;
        } else if (fetchChunk(chunk, &bytes, error)) {
            ++done.fetched;
            done.fetchedBytes += chunk.storedSize;
        } else {
            return {};
        }
        if (out.write(bytes) != bytes.size()) {
            fail(error, QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
            return {};
        }
        hash.add(bytes.constData(), bytes.size());
        done.written += bytes.size();
    }
    if (!out.flush()) {
        fail(error, QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
        return {};
    }
    if (counts)
        *counts = done;
    return hash.hex();
}
