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

void PackageClient::fetchHintListAsync(const QUrl& hintsUrl, Read<QVector<vanor::app::Hint>> done)
{
    fetchDocumentAsync(hintsUrl,
                       [done = std::move(done)](const QByteArray& body, const QString& error) {
                           done(vanor::app::parseHints(body), error);
                       });
}
