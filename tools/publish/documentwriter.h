#pragma once

#include "launcher/documents/chunkindex.h"
#include "launcher/documents/documents.h"
#include "launcher/install/delta.h"

#include <QByteArray>

// The distribution documents as the launcher reads them, written from their records.
// Output is deterministic (sorted keys, fixed indentation): the same records give the same
// bytes, so an unchanged publication leaves every document untouched.
// A non-null `chunks` adds the key "chunks" that names the document's chunk index, a non-null
// `deltas` the key "deltas" that names its delta list.
QByteArray packageDocumentJson(const VelPackageDoc& doc, const ChunkIndexReference& chunks = {},
                               const DeltaListReference& deltas = {});
QByteArray assetDocumentJson(const QVector<VelFile>& files, const ChunkIndexReference& chunks = {},
                             const DeltaListReference& deltas = {});
QByteArray metadataJson(const VelMetadata& metadata);

// Identifies an asset set by what gets installed: a digest over the sorted (localfile, unpacked
// digest, size) triples, independent of how the files were packed.
QString assetSetVersion(const QVector<VelFile>& files);
