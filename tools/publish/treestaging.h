#pragma once

#include <QByteArray>
#include <QLockFile>
#include <QString>
#include <functional>
#include <memory>

// Builds the next version of a published tree beside it and switches it in at once, so the
// published path always holds a complete tree: the old one until commit(), the new one after.
// The next tree starts as hard links to the current one; every write replaces a file through
// a new inode, so the current tree is never modified in place.
class TreeStaging
{
public:
    explicit TreeStaging(const QString& publishedPath);
    ~TreeStaging(); // drops an uncommitted staging folder

    // Takes the lock beside the tree, clears leftovers of an interrupted run and fills the
    // staging folder with links to the published tree (if there is one).
    bool begin(QString* error);

    QString publishedRoot() const { return m_published; }
    QString path(const QString& relative) const;

    // Writes `bytes` to `relative` unless the file already holds exactly them (then it keeps its
    // inode and modification time). Safe to call from several threads for different files.
    bool writeFile(const QString& relative, const QByteArray& bytes, QString* error) const;
    // Gives piece `index` of a file's bytes; false, with `error` set, when it cannot.
    using Piece = std::function<bool(qsizetype index, QByteArray* piece, QString* error)>;
    // The same for a file too large to hold: the `count` pieces `piece` gives, adding up to
    // `size` bytes, are compared and written one at a time.
    bool writePieces(const QString& relative, qint64 size, qsizetype count, const Piece& piece,
                     QString* error) const;
    // Puts a second name on an existing file of the staging tree.
    bool linkFile(const QString& fromRelative, const QString& toRelative, QString* error) const;
    void removeFile(const QString& relative) const;

    // Switches the staging tree in and deletes the replaced one.
    bool commit(QString* error);

private:
    QString m_published;
    QString m_staging;
    QString m_retired;
    std::unique_ptr<QLockFile> m_lock;
    bool m_committed = false;
};
