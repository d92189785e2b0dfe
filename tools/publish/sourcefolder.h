#pragma once

#include <QString>
#include <QVector>

// One file of a folder to publish.
struct SourceFile
{
    QString localfile; // relative to the folder, "/"-separated
    QString path; // where its bytes are read from (a link's target inside the folder)
    qint64 size = 0;
    bool executable = false; // its owner may execute it
};

// Lists every file below `folder`, sorted by `localfile`. A symbolic link counts as the file it
// points to, provided that lies inside `folder`. Fails with a message naming the offending path
// for anything that cannot be published as a plain file: a link leading outside, a broken
// link, a link to a folder, a special file, and a file or folder that cannot be read. `what`
// names the folder in messages ("build folder").
bool scanSourceFolder(const QString& folder, const QString& what, QVector<SourceFile>* files,
                      QString* error);

// Whether `path` is `folder` itself or lies below it (both canonical).
bool isInsideFolder(const QString& path, const QString& folder);
