#pragma once

#include "launcher/documents.h"

#include <QByteArray>

// The distribution documents as the launcher reads them, written from their records.
// Output is deterministic (sorted keys, fixed indentation): the same records give the same
// bytes, so an unchanged publication leaves every document untouched.
QByteArray packageDocumentJson(const VelPackageDoc& doc);
QByteArray assetDocumentJson(const QVector<VelFile>& files);
QByteArray metadataJson(const VelMetadata& metadata);

// Identifies an asset set by what gets installed: a digest over the sorted (localfile, unpacked
// digest, size) triples, independent of how the files were packed.
QString assetSetVersion(const QVector<VelFile>& files);
