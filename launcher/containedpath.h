#pragma once

#include <QString>

// `relative` joined to `dir` as QDir::filePath joins them, or an empty text when
// `relative` is absolute or leads out of `dir` once "." and ".." are resolved.
// Paths named by downloaded documents go through here before anything is written or run.
QString containedPath(const QString& dir, const QString& relative);

// Where the installer writes the file `localfile` of an installation in `dir`: its contained
// path, unless the name is the installer's own (its staging folder). Empty when it has none.
QString destinationPath(const QString& dir, const QString& localfile);
