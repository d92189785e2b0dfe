#pragma once

#include <QByteArray>
#include <QString>

// Writes `data` through a temporary file that replaces `path` only once all of it is on disk,
// so a reader sees the old content or the new, never a part. On failure `reason` (when given)
// says why.
bool writeAtomically(const QString& path, const QByteArray& data, QString* reason = nullptr);

// Lets everyone execute `path`, keeping its other permissions.
void addExecutePermission(const QString& path);
