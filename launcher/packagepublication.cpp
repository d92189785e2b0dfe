// PackageClient: documents read against the publication's signed record.
#include "package.h"

#include <memory>

void PackageClient::setTrustedKeys(const QByteArrayList& keys)
{
    m_publication.setTrustedKeys(keys);
}

bool PackageClient::checksPublications() const
{
    return m_publication.enabled();
}

QString PackageClient::publicationRefusal() const
{
    return m_publication.refusal();
}

// Every pass fetches the record anew: a restart must not act on what an earlier pass saw.
void PackageClient::beginPublication()
{
    if (!m_publication.enabled())
        return;
    m_publication.begin();
    const QUrl url(m_cdn + kPublicationPath, QUrl::TolerantMode);
    bool longer = false;
    QString transportError;
    const QByteArray record = getBounded(url, kPublicationRecordLimit, &longer, &transportError);
    if (longer)
        m_publication.refuse(QStringLiteral("The publication record on the CDN is too large."));
    else if (!transportError.isEmpty())
        m_publication.refuse(QStringLiteral("The publication on the CDN cannot be verified: ")
                             + transportError);
    else
        m_publication.accept(record, m_dataDir, nullptr);
}

QByteArray PackageClient::getSigned(const QUrl& url, QString* error)
{
    const QString location = publicationLocation(url);
    SignedDocument document;
    if (!m_publication.expect(location, &document, error))
        return {};
    bool longer = false;
    QString transportError;
    const QByteArray body = getBounded(url, document.size, &longer, &transportError);
    if (longer) {
        m_publication.refuseLonger(location, error);
        return {};
    }
    if (!transportError.isEmpty()) {
        if (error)
            *error = transportError;
        return {};
    }
    if (!m_publication.matches(location, body, error))
        return {};
    return body;
}

QByteArray PackageClient::getBounded(const QUrl& url, qint64 limit, bool* longer, QString* error)
{
    Transfer* transfer = issueGet(url, error);
    if (!transfer)
        return {};
    // The body is never held much beyond `limit`, however much the server sends or announces.
    const auto over = std::make_shared<bool>(false);
    connect(transfer, &Transfer::downloadProgress, transfer,
            [transfer, limit, over](qint64 received, qint64 announced) {
                if (*over || (received <= limit && announced <= limit))
                    return;
                *over = true;
                transfer->abort();
            });
    QString transportError;
    const QByteArray body = waitForBody(transfer, &transportError);
    if (*over) {
        *longer = true;
        return {};
    }
    if (!transportError.isEmpty() && error)
        *error = transportError;
    return body;
}
