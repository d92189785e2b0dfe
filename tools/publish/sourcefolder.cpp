/*
 * Turns a folder tree into a sorted list of regular files, or refuses the whole tree at the first
 * entry that cannot be published. scanSourceFolder() resolves the root and link targets to
 * canonical paths, which lets isInsideFolder() compare them as plain text. The caller's list is
 * replaced only on success.
 */
#include "sourcefolder.h"

#include "failure.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

namespace {

bool canOpen(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly);
}

} // namespace

bool isInsideFolder(const QString& path, const QString& folder)
{
    // Appending a slash to the root would give "//", which no canonical path starts with.
    if (folder == u"/")
        return path.startsWith(u'/');
    // The added slash keeps /a/build2 from passing as part of /a/build.
    return path == folder || path.startsWith(folder + u'/');
}

bool scanSourceFolder(const QString& folder, const QString& what, QVector<SourceFile>* files,
                      QString* error)
{
    const QFileInfo rootInfo(folder);
    if (!rootInfo.isDir())
        return fail(
            error,
            QStringLiteral("The %1 %2 does not exist or is not a folder.").arg(what, folder));
    const QString root = rootInfo.canonicalFilePath();
    if (!QDir(root).isReadable())
        return fail(error, QStringLiteral("The %1 %2 cannot be read.").arg(what, folder));

    QVector<SourceFile> result;
    // System brings in broken links, sockets and FIFOs, which would otherwise be left out without
    // an error. Links to folders are not entered.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const QString relative = QDir(root).relativeFilePath(entry.filePath());
        if (entry.isSymLink()) {
            const QString target = entry.canonicalFilePath();
            if (target.isEmpty())
                return fail(
                    error,
                    QStringLiteral("%1 in the %2 is a broken symbolic link.").arg(relative, what));
            if (!isInsideFolder(target, root))
                return fail(error,
                            QStringLiteral("%1 in the %2 is a symbolic link that leads outside "
                                           "it (to %3).")
                                .arg(relative, what, target));
            if (QFileInfo(target).isDir())
                return fail(error,
                            QStringLiteral("%1 in the %2 is a symbolic link to a folder; "
                                           "publish the folder itself instead.")
                                .arg(relative, what));
        }
        // A link keeps its own name in `relative`, while size, mode and bytes come from its
        // target.
        const QFileInfo content(entry.isSymLink() ? entry.canonicalFilePath() : entry.filePath());
        if (content.isDir()) {
            // The iterator silently skips folders it cannot list.
            if (!QDir(content.filePath()).isReadable() || !content.isExecutable())
                return fail(
                    error,
                    QStringLiteral("The folder %1 in the %2 cannot be read.").arg(relative, what));
            // Folders get no record, so an empty one leaves no trace in the list.
            continue;
        }
        // Tested before canOpen(), because opening a FIFO would wait for a writer.
        if (!content.isFile())
            return fail(error,
                        QStringLiteral("%1 in the %2 is not a regular file.").arg(relative, what));
        if (!canOpen(content.filePath()))
            return fail(error, QStringLiteral("%1 in the %2 cannot be read.").arg(relative, what));
        result.append({ relative, content.filePath(), content.size(),
                        content.permissions().testFlag(QFileDevice::ExeOwner) });
    }
    // Directory order is arbitrary; this compares code units, so "a-b" sorts before "a/b" ('-' is
    // 0x2D, '/' is 0x2F).
    std::sort(result.begin(), result.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.localfile < b.localfile; });
    *files = result;
    return true;
}
