#pragma once

#include "launcher/documents/cdnlayout.h"

#include <QString>
#include <QUrl>

// The publisher's side of the tree's layout (launcher/documents/cdnlayout.h has the paths
// themselves).

// The history of earlier versions that deltas are made from, beside a document (read by the
// publisher only).
inline const QString kHistorySuffix = QStringLiteral("-history.json");

// The public location of a tree path below `base` (no trailing slash).
QUrl publicUrl(const QString& base, const QString& treePath);

// The tree path an absolute location stands for ("launcher/…" from its first "/launcher/"
// on), or an empty text when it names nothing inside a tree.
QString treePathOfUrl(const QUrl& url);

// `target` as a relative reference from the folder of the document at `documentPath`.
QString relativeReference(const QString& documentPath, const QString& target);

// A folder name made of the safe characters of `text` ("linux-x86_64", "vanor").
QString folderName(const QString& text);
