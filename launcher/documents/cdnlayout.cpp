/*
 * Maps between locations on a server and paths inside a published tree. treePathOf() and
 * treeBaseOf() both split a location where treeFolderAt() finds the tree's folder: one keeps what
 * follows, the other what precedes.
 */
#include "launcher/documents/cdnlayout.h"

#include <QStringList>

QString packedFilePath(const QString& packedhash)
{
    return kPackedFolder + u'/' + packedhash.left(2) + u'/' + packedhash + u".lzma";
}

qsizetype treeFolderAt(const QString& urlPath)
{
    static const QStringList entries {
        QStringLiteral("vanormetadata.json"),
        QStringLiteral("publication.json"),
        QStringLiteral("packages/"),
        QStringLiteral("files/"),
        QStringLiteral("chunks/"),
        QStringLiteral("deltas/"),
    };
    const QString folder = u'/' + kTreeFolder + u'/';
    const qsizetype first = urlPath.indexOf(folder);
    // In "/launcher/cdn/launcher/files/ab" the match at 0 is followed by no entry, so 13 is
    // returned. Stepping by one finds matches that share a slash.
    for (qsizetype at = first; at >= 0; at = urlPath.indexOf(folder, at + 1)) {
        const QStringView rest = QStringView(urlPath).mid(at + folder.size());
        for (const QString& entry : entries) {
            if (rest.startsWith(entry))
                return at;
        }
    }
    return first;
}

QString treePathOf(const QUrl& url)
{
    const QString path = url.path(QUrl::FullyDecoded);
    const qsizetype at = treeFolderAt(path);
    return at < 0 ? QString() : path.mid(at + 1);
}

QUrl treeBaseOf(const QUrl& documentUrl)
{
    if (!documentUrl.isValid() || documentUrl.isRelative())
        return {};
    const QString path = documentUrl.path();
    const qsizetype at = treeFolderAt(path);
    if (at < 0)
        return {};
    QUrl base = documentUrl;
    // The final slash stays, or resolving a relative path would replace the last folder.
    base.setPath(path.left(at + 1));
    base.setQuery(QString());
    base.setFragment(QString());
    return base;
}
