#pragma once

#include <QString>

// `relative` joined to `dir` as QDir::filePath joins them, or an empty text when
// `relative` is absolute or leads out of `dir` once "." and ".." are resolved.
// Paths named by downloaded documents go through here before anything is written or run.
QString containedPath(const QString& dir, const QString& relative);
