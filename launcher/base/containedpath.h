#pragma once

#include <QString>

// `relative` joined to `dir` as QDir::filePath joins them, or an empty text when
// `relative` is absolute or leads out of `dir` once "." and ".." are resolved.
// Paths named by downloaded documents go through here before anything is written or run.
QString containedPath(const QString& dir, const QString& relative);

// Where an installer puts the file `localfile` of a document: containedPath's answer, or an empty
// text also when the name is one of the installer's own records in `dir` (however it is spelled,
// "./package.json" too), lies in the installer's staging folder, or holds a control character (a
// NUL would cut the name short on disk).
QString destinationPath(const QString& dir, const QString& localfile);

// Whether `path` exists and, with every symbolic link on the way followed, is `dir` or lies inside
// it (itself followed). What is read or started inside an installation goes through here: a link
// planted there may lead anywhere.
bool resolvesInside(const QString& dir, const QString& path);
