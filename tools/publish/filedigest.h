#pragma once

#include <QString>

// SHA-256 of a file through the launcher's own digest, as 64 lowercase hex digits; `size`
// receives the number of bytes hashed. Empty when the file cannot be opened.
QString fileSha256(const QString& path, qint64* size);
