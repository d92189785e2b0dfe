#pragma once

#include <QString>

// Puts `message` into `error` (when one is given) and fails, for `return fail(error, ...)`.
inline bool fail(QString* error, const QString& message)
{
    if (error)
        *error = message;
    return false;
}
