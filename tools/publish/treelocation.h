#pragma once

#include <QString>
#include <QUrl>

// Where things live in a published tree, and the public locations that name them. Every
// location below the tree's "launcher/" folder is one the launcher maps onto its own CDN base.

inline const QString kMetadataPath = QStringLiteral("launcher/vanormetadata.json");
inline const QString kHintsPath = QStringLiteral("hints.json");
// The signed record, where launchers with trusted keys look for it (kPublicationPath).
inline const QString kRecordPath = QStringLiteral("launcher/publication.json");
inline const QString kPackedFolder = QStringLiteral("launcher/files");
// The chunk store (see chunkLocation()) and the suffix of chunk indexes beside documents.
inline const QString kChunkFolder = QStringLiteral("launcher/chunks");
inline const QString kChunkIndexSuffix = QStringLiteral(".chunks");
// Deltas (see deltaLocation()), the suffix of delta lists beside documents, and of the history
// of earlier versions that deltas are made from (read by the publisher only).
inline const QString kDeltaFolder = QStringLiteral("launcher/deltas");
inline const QString kDeltaListSuffix = QStringLiteral(".deltas");
inline const QString kHistorySuffix = QStringLiteral("-history.json");
// The images the launcher's built-in hints show, as "/images/hints/<name>" below the CDN base.
inline const QString kHintImagesFolder = QStringLiteral("images/hints");

// "launcher/files/ab/abcdef….lzma": named by the packed bytes' digest, so a name never
// changes its content and can be cached forever.
QString packedFilePath(const QString& packedhash);

// The public location of a tree path below `base` (no trailing slash).
QUrl publicUrl(const QString& base, const QString& treePath);

// The tree path an absolute location stands for ("launcher/…" from its first "/launcher/"
// on), or an empty text when it names nothing inside a tree.
QString treePathOfUrl(const QUrl& url);

// `target` as a relative reference from the folder of the document at `documentPath`.
QString relativeReference(const QString& documentPath, const QString& target);

// A folder name made of the safe characters of `text` ("linux-x86_64", "vanor").
QString folderName(const QString& text);
