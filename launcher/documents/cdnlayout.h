#pragma once

#include <QString>
#include <QUrl>

// Where things live in a published tree, for the launcher that reads one and the publisher that
// writes one. A tree's paths all begin with its "launcher/" folder; a location on any server
// names a tree path from that folder on.

inline const QString kTreeFolder = QStringLiteral("launcher");
inline const QString kMetadataPath = QStringLiteral("launcher/vanormetadata.json");
inline const QString kHintsPath = QStringLiteral("hints.json");
// The signed record, where launchers with trusted keys look for it.
inline const QString kRecordPath = QStringLiteral("launcher/publication.json");
inline const QString kPackedFolder = QStringLiteral("launcher/files");
// The chunk store (see chunkLocation()) and the suffix of chunk indexes beside documents.
inline const QString kChunkFolder = QStringLiteral("launcher/chunks");
inline const QString kChunkIndexSuffix = QStringLiteral(".chunks");
// Per-file chunk lists (see chunkListLocation()) and the suffix of their tables beside documents.
inline const QString kChunkListFolder = QStringLiteral("launcher/chunks/lists");
inline const QString kChunkListTableSuffix = QStringLiteral(".chunklists");
// Deltas (see deltaLocation()) and the suffix of delta lists beside documents.
inline const QString kDeltaFolder = QStringLiteral("launcher/deltas");
inline const QString kDeltaListSuffix = QStringLiteral(".deltas");
// The images the launcher's built-in hints show, as "/images/hints/<name>" below the CDN base.
inline const QString kHintImagesFolder = QStringLiteral("images/hints");

// "launcher/files/ab/abcdef….lzma": named by the packed bytes' digest, so a name never
// changes its content and can be cached forever.
QString packedFilePath(const QString& packedhash);

// Where the tree's "launcher/" folder begins in the path of a location ("/cdn/launcher/…"): the
// first "/launcher/" followed by one of the tree's own entries, so neither a base that holds a
// folder of that name nor a package of that name inside the tree misleads it; without such an
// entry the first "/launcher/". -1 when there is none.
qsizetype treeFolderAt(const QString& urlPath);

// The tree path a location stands for ("launcher/…"), or an empty text when it names nothing
// inside a tree. The path is not checked for "..".
QString treePathOf(const QUrl& url);

// The base a tree's paths resolve against, from the location of one of its documents: the
// location up to its "launcher/" folder. Invalid when the location names no tree.
QUrl treeBaseOf(const QUrl& documentUrl);
