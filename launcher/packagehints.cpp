// PackageClient: hint document downloads.
#include "package.h"

QVector<vanor::app::Hint> PackageClient::fetchHintList(const QUrl& hintsUrl, QString* error)
{
    return vanor::app::parseHints(get(hintsUrl, error));
}

QString PackageClient::fetchHints(const QUrl& hintsUrl, QString* error)
{
    return vanor::app::hintTexts(get(hintsUrl, error)).join(QStringLiteral("\n\n"));
}
