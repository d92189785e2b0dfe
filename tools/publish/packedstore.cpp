/*
 * Finds or makes the packed form of a source file, named by the digest of its packed bytes.
 * obtain() first asks reuse(), which looks the content up in m_known and checks the file on disk;
 * if that yields nothing, pack() encodes the source into a temporary file, decodes the result
 * along the way, moves it to its final name and offers it for later calls. offer() should
 * therefore run for files of the current tree before obtain() needs them. The mutex guards m_known
 * only, never the file work.
 */
#include "packedstore.h"

#include "failure.h"
#include "launcher/base/digest.h"
#include "launcher/base/fileplacement.h"
#include "launcher/install/unpack.h"
#include "lzmaalonepack.h"
#include "treelocation.h"
#include "treestaging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRandomGenerator>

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
    // A second offer for the same content replaces the first, so reuse() tries only the latest
    // one.
    m_known.insert(contentKey(unpackedhash, unpackedsize), packed);
}

bool PackedStore::obtain(const SourceFile& source, const QString& unpackedhash, PackedFile* result,
                         bool* packedNew, const ReadObserver& sawBytes,
                         const PackedObserver& packedBytes, QString* error)
{
    *packedNew = false;
    // A failed reuse is no error: a missing or altered file, or a link that could not be made,
    // just leads to packing anew.
    if (reuse(contentKey(unpackedhash, source.size), result))
        return true;
    *packedNew = true;
    return pack(source, unpackedhash, result, sawBytes, packedBytes, error);
}

bool PackedStore::reuse(const QString& key, PackedFile* result)
{
    PackedFile known;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_known.constFind(key);
        if (it == m_known.constEnd())
            return false;
        // Copied out so that the lock is released before the file is hashed, which can take long.
        known = *it;
    }
    // Trust the bytes, not the document that named them.
    qint64 size = 0;
    if (sha256OfFile(m_tree.path(known.path), &size) != known.packedhash
        || size != known.packedsize)
        return false;
    // A file offered under another path is linked to the name its digest gives, so results use one
    // naming scheme. The link's error text is dropped because the caller falls back to packing.
    const QString canonical = packedFilePath(known.packedhash);
    if (known.path != canonical && !QFile::exists(m_tree.path(canonical))
        && !m_tree.linkFile(known.path, canonical, nullptr))
        return false;
    *result = { canonical, known.packedhash, known.packedsize };
    return true;
}

bool PackedStore::pack(const SourceFile& source, const QString& unpackedhash, PackedFile* result,
                       const ReadObserver& sawBytes, const PackedObserver& packedBytes,
                       QString* error)
{
    const auto changed = [&] {
        return fail(error,
                    QStringLiteral("%1 changed while it was being published.").arg(source.path));
    };
    const auto packingFailed = [&] {
        return fail(error, QStringLiteral("Packing %1 failed.").arg(source.path));
    };
    QFile in(source.path);
    if (!in.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("Cannot read %1: %2").arg(source.path, in.errorString()));

    // File to file through the encoder: memory stays the encoder's, whatever the file's size.
    // The packed bytes take their name from their digest, known only at the end.
    const QString folder = m_tree.path(kPackedFolder);
    QDir().mkpath(folder);
    StagedFile out;
    // The random 64-bit number, padded to 16 hex digits, keeps threads that pack at the same time
    // from sharing a temporary file.
    if (!out.create(folder
                    + QStringLiteral("/.packing-%1")
                          .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'))))
        return fail(error, QStringLiteral("Cannot write in %1: %2").arg(folder, out.errorString()));
    Sha256 readHash;
    Sha256 packedHash;
    qint64 read = 0;
    qint64 packedSize = 0;
    bool written = true;
    bool seen = true;
    // Every stream is checked with the launcher's own decoder, held to the size the document
    // will give, before anyone can download it: as it is made, which costs no pass of its own.
    LzmaAloneDecoder decoder = LzmaAloneDecoder::forDocument(quint64(source.size));
    Sha256 decodedHash;
    bool decodes = true;
    const LzmaAloneDecoder::Output decoded = [&decodedHash](const char* data, qsizetype n) {
        decodedHash.add(data, n);
        return true;
    };
    qint64 reported = 0;
    LzmaAlonePackOptions options;
    options.level = m_level;
    LzmaPackProgress progress;
    if (packedBytes) {
        // The encoder reports a running total, but the observer wants steps: totals of 5 and then
        // 12 are passed on as 5 and 7.
        progress = [&](quint64 packedInput) {
            packedBytes(qint64(packedInput) - reported);
            reported = qint64(packedInput);
        };
    }
    const bool packed = packLzmaAloneStream(
        quint64(source.size),
        [&](char* buffer, qint64 capacity) {
            // Never reads past the size the source was listed with: with size 10, 8 bytes read and
            // room for 4, it asks for 2. A file that has grown is noticed afterwards by atEnd().
            const qint64 n = in.read(buffer, qMin(capacity, source.size - read));
            if (n > 0) {
                readHash.add(buffer, n);
                read += n;
                seen = sawBytes(buffer, n);
            }
            // A negative count stops the encoder once the observer has refused; `seen` remembers
            // that this was the cause.
            return seen ? n : -1;
        },
        [&](const char* data, qint64 size) {
            packedHash.add(data, size);
            packedSize += size;
            // After the first decoding failure the decoder gets no more data. Encoding goes on,
            // and the failure is judged at the end.
            decodes = decodes && decoder.feed(data, size, decoded);
            written = out.write(data, size);
            return written;
        },
        options, progress);
    // Passes on what the last progress call left over, so the steps add up to the source size:
    // with size 20 and 12 reported, this adds 8.
    if (packedBytes && packed)
        packedBytes(source.size - reported);
    // The order of these checks picks the message. A refusing observer or a failed write also ends
    // the packing early, so both are ruled out before the source or the encoder is blamed.
    if (!seen)
        return fail(error, QString()); // the observer's failure, which it reports itself
    if (!written || !out.finish())
        return fail(error, QStringLiteral("Cannot write %1: %2").arg(folder, out.errorString()));
    // A short read means the source shrank, bytes left over that it grew, and another digest that
    // it was altered at the same length.
    if (read != source.size || !in.atEnd() || readHash.hex() != unpackedhash)
        return changed();
    // Decoding must end cleanly, give exactly the source's size and match its digest; a stream
    // that fails any of these never gets its final name.
    if (!packed || !decodes || !decoder.finish(decoded) || qint64(decoder.produced()) != source.size
        || decodedHash.hex() != unpackedhash)
        return packingFailed();

    const QString packedhash = packedHash.hex();
    const QString path = packedFilePath(packedhash);
    const QString target = m_tree.path(path);
    qint64 existingSize = 0;
    // A file of that name holds those bytes already unless someone broke it.
    if (sha256OfFile(target, &existingSize) != packedhash || existingSize != packedSize) {
        if (!out.commit(m_tree.path(QString()), target))
            return fail(error,
                        QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
    }
    *result = { path, packedhash, packedSize };
    // Later requests for the same content now find this file through reuse().
    offer(unpackedhash, source.size, *result);
    return true;
}
