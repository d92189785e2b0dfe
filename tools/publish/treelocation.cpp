#include "treelocation.h"

#include "launcher/base/containedpath.h"

#include <QDir>
#include <QFileInfo>

QUrl publicUrl(const QString& base, const QString& treePath)
{
    return QUrl(base + u'/' + treePath, QUrl::StrictMode);
}

QString treePathOfUrl(const QUrl& url)
{
    const QString relative = treePathOf(url);
    if (relative.isEmpty())
        return {};
    // Only names that stay inside the tree: a document must not point us elsewhere.
    return containedPath(QStringLiteral("."), relative).isEmpty() ? QString()
                                                                  : QDir::cleanPath(relative);
}

QString relativeReference(const QString& documentPath, const QString& target)
{
    // Any absolute root works: only the two paths' relation matters.
    const QDir folder(u"/" + QFileInfo(documentPath).path());
    return folder.relativeFilePath(u"/" + target);
}

QString folderName(const QString& text)
{
    QString name;
    for (const QChar c : text) {
        const bool safe = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')
            || (c >= u'0' && c <= u'9') || c == u'.' || c == u'_' || c == u'-';
        name.append(safe ? c.toLower() : u'-');
    }
    // Never "", "." or "..": those would name no folder of its own.
    if (name.isEmpty() || name.startsWith(u'.'))
        name.prepend(u'-');
    return name;
}
