/*
 * Turns package, asset and metadata records into indented JSON, and derives a version string for a
 * set of assets. The three document functions each build a root object, fill its arrays through
 * filesJson() or buildsJson(), let addChunkIndex() and addDeltaList() add optional references
 * where the document has them, and finish in text(). Optional keys are left out rather than
 * written empty, so a record without such a value gives the same bytes as if the key did not
 * exist. No state is kept between calls.
 */
#include "documentwriter.h"

#include "launcher/base/digest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace {

// The array keeps the order of the records, so two lists with the same files in another order give
// different bytes. Callers that want an unchanged document must pass a stable order.
QJsonArray filesJson(const QVector<VelFile>& files)
{
    QJsonArray array;
    for (const VelFile& file : files) {
        QJsonObject entry {
            { QStringLiteral("url"), file.url },
            { QStringLiteral("localfile"), file.localfile },
            { QStringLiteral("packedhash"), file.packedhash },
            { QStringLiteral("packedsize"), file.packedsize },
            { QStringLiteral("unpackedhash"), file.unpackedhash },
            { QStringLiteral("unpackedsize"), file.unpackedsize },
        };
        // Only programs carry the key: a document of plain files reads as before.
        if (file.executable)
            entry.insert(QStringLiteral("executable"), true);
        array.append(entry);
    }
    return array;
}

// Serves both the launcher's builds and those of each package, so a key added here shows up in
// both places of the metadata.
QJsonArray buildsJson(const QVector<VelBuild>& builds)
{
    QJsonArray array;
    for (const VelBuild& build : builds) {
        QJsonObject object {
            { QStringLiteral("os"), build.os },
            { QStringLiteral("architecture"), build.architecture },
            { QStringLiteral("url"), build.packageUrl.toString() },
            { QStringLiteral("versionurl"), build.versionUrl.toString() },
        };
        // A build without assets leaves both keys out.
        if (!build.assetsUrl.isEmpty())
            object.insert(QStringLiteral("assetsurl"), build.assetsUrl.toString());
        // Tested apart from assetsurl: a build with only one of the two addresses writes just that
        // one.
        if (!build.assetsVersionUrl.isEmpty())
            object.insert(QStringLiteral("assetsversionurl"), build.assetsVersionUrl.toString());
        array.append(object);
    }
    return array;
}

// Changes the caller's object in place, and leaves it as it was for a null reference.
void addChunkIndex(QJsonObject& object, const ChunkIndexReference& chunks)
{
    if (chunks.isNull())
        return;
    QJsonObject reference { { QStringLiteral("url"), chunks.url },
                            { QStringLiteral("size"), chunks.size },
                            { QStringLiteral("sha256"), chunks.sha256 } };
    // Written only when true, so a reader has to take a missing key as false.
    if (chunks.streams)
        reference.insert(QStringLiteral("streams"), true);
    if (!chunks.lists.isNull())
        reference.insert(QStringLiteral("lists"),
                         QJsonObject { { QStringLiteral("url"), chunks.lists.url },
                                       { QStringLiteral("size"), chunks.lists.size },
                                       { QStringLiteral("sha256"), chunks.lists.sha256 } });
    // insert() stores a copy of the value, so the optional keys must be in the reference before
    // this point.
    object.insert(QStringLiteral("chunks"), reference);
}

void addDeltaList(QJsonObject& object, const DeltaListReference& deltas)
{
    if (deltas.isNull())
        return;
    object.insert(QStringLiteral("deltas"),
                  QJsonObject { { QStringLiteral("url"), deltas.url },
                                { QStringLiteral("size"), deltas.size },
                                { QStringLiteral("sha256"), deltas.sha256 } });
}

QByteArray text(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

} // namespace

QByteArray packageDocumentJson(const VelPackageDoc& doc, const ChunkIndexReference& chunks,
                               const DeltaListReference& deltas)
{
    QJsonObject object {
        { QStringLiteral("version"), doc.version },
        { QStringLiteral("executable"), doc.executable },
        { QStringLiteral("files"), filesJson(doc.files) },
    };
    // An empty generation leaves the key out, while version and executable are written even when
    // empty.
    if (!doc.generation.isEmpty())
        object.insert(QStringLiteral("generation"), doc.generation);
    addChunkIndex(object, chunks);
    addDeltaList(object, deltas);
    return text(object);
}

QByteArray assetDocumentJson(const QVector<VelFile>& files, const ChunkIndexReference& chunks,
                             const DeltaListReference& deltas)
{
    QJsonObject object { { QStringLiteral("files"), filesJson(files) } };
    addChunkIndex(object, chunks);
    addDeltaList(object, deltas);
    return text(object);
}

QByteArray metadataJson(const VelMetadata& metadata)
{
    QJsonArray packages;
    for (const VelPackageInfo& package : metadata.packages) {
        packages.append(QJsonObject {
            { QStringLiteral("name"), package.name },
            { QStringLiteral("variant"), package.variant },
            { QStringLiteral("directoryname"), package.directoryname },
            { QStringLiteral("logolinktarget"), package.logolinktarget },
            { QStringLiteral("installautomatically"), package.installautomatically },
            { QStringLiteral("builds"), buildsJson(package.builds) },
        });
    }
    QJsonObject object {
        { QStringLiteral("launcher"),
          QJsonObject { { QStringLiteral("builds"), buildsJson(metadata.launcherBuilds) } } },
        { QStringLiteral("packages"), packages },
    };
    if (!metadata.hintsUrl.isEmpty())
        object.insert(QStringLiteral("hints"), metadata.hintsUrl.toString());
    return text(object);
}

QString assetSetVersion(const QVector<VelFile>& files)
{
    // Sorting pointers leaves the caller's list in its own order and copies no records. They point
    // into `files`, which outlives them here.
    QVector<const VelFile*> sorted;
    for (const VelFile& file : files)
        sorted.append(&file);
    // QString's operator< compares code units and ignores the locale, so each machine sorts alike:
    // "B.dat" comes before "a.dat" everywhere. A locale-aware order could give one asset set two
    // versions.
    std::sort(sorted.begin(), sorted.end(),
              [](const VelFile* a, const VelFile* b) { return a->localfile < b->localfile; });
    QByteArray listing;
    for (const VelFile* file : sorted) {
        // The separators keep neighbouring fields apart: without them, a name ending in "1" before
        // a digest starting with "2" would read like a name without the "1" before a digest
        // starting with "12". The zero byte ends the name and the digest, the newline ends the
        // record. Any change to this layout changes the version of every asset set.
        listing += file->localfile.toUtf8() + '\0' + file->unpackedhash.toLatin1() + '\0'
            + QByteArray::number(file->unpackedsize) + '\n';
    }
    return sha256Hex(listing);
}
