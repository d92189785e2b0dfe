// PackageClient: hint document downloads.
#include "launcher/client/package.h"

// The document is fetched and parsed in one step; `done` gets the parsed hints together with any
// download error.
void PackageClient::fetchHintListAsync(const QUrl& hintsUrl, Read<QVector<vanor::app::Hint>> done)
{
    fetchDocumentAsync(hintsUrl,
                       [done = std::move(done)](const QByteArray& body, const QString& error) {
                           done(vanor::app::parseHints(body), error);
                       });
}
