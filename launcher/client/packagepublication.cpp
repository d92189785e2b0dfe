// PackageClient: documents read against the publication's signed record.
#include "launcher/client/package.h"
#include "launcher/net/transportfailure.h"

#include <memory>

// Fetches documents over HTTP and lets through those that agree with the publication record held
// in m_publication. beginPublicationAsync() downloads the record and hands it to acceptRecord(),
// which has it accepted or refused; getSignedAsync() then asks that state what to expect at a
// location and compares the downloaded body with it. Both go through getBoundedAsync(), which caps
// the bytes taken and reports an overrun apart from a transport error.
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

void PackageClient::beginPublicationAsync(std::function<void()> done)
{
    // With checking off, no record is requested, but done still runs, through later().
    if (!m_publication.enabled()) {
        later(std::move(done));
        return;
    }
    m_publication.begin();
    const QUrl url(m_cdn + kPublicationPath, QUrl::TolerantMode);
    getBoundedAsync(url, kPublicationRecordLimit,
                    [this, done = std::move(done)](const QByteArray& record, bool longer,
                                                   const QString& transportError) {
                        // The verdict is stored before done runs, and done takes no argument: the
                        // outcome is read from m_publication, for example through
                        // publicationRefusal().
                        acceptRecord(record, longer, transportError);
                        done();
                    });
}

void PackageClient::acceptRecord(const QByteArray& record, bool longer,
                                 const QString& transportError)
{
    // An overrun arrives with an empty body and an empty error text, so it has to be tested first;
    // otherwise it would reach accept() as an empty record.
    if (longer)
        m_publication.refuse(QStringLiteral("The publication record on the CDN is too large."));
    else if (!transportError.isEmpty())
        m_publication.refuse(QStringLiteral("The publication on the CDN cannot be verified: ")
                             + transportError);
    else
        m_publication.accept(record, m_dataDir, nullptr);
}

void PackageClient::getSignedAsync(const QUrl& url, GetCallback done)
{
    const QString location = publicationLocation(url);
    SignedDocument document;
    QString error;
    // A location that expect() turns down costs no request: the caller gets an empty body and the
    // reason.
    if (!m_publication.expect(location, &document, &error)) {
        later([error, done = std::move(done)] { done({}, error); });
        return;
    }
    // The expected size is the download limit, so a body longer than expected shows up as an
    // overrun and never reaches matches().
    getBoundedAsync(url, document.size,
                    [this, location, done = std::move(done)](const QByteArray& body, bool longer,
                                                             const QString& transportError) {
                        QString error;
                        // An overrun is reported to the publication, while a transport error fails
                        // just this document. A matching body returns early, which leaves the last
                        // line to the failures.
                        if (longer)
                            m_publication.refuseLonger(location, &error);
                        else if (!transportError.isEmpty())
                            error = transportError;
                        else if (m_publication.matches(location, body, &error))
                            return done(body, {});
                        done({}, error);
                    });
}

void PackageClient::getBoundedAsync(const QUrl& url, qint64 limit, BoundedCallback done)
{
    QString refused;
    Transfer* transfer = issueGet(url, &refused, limit);
    if (!transfer) {
        later([refused, done = std::move(done)] { done({}, false, refused); });
        return;
    }
    // With this as context, Qt drops the connection when the client is destroyed, and done is then
    // not called.
    connect(transfer, &Transfer::finished, this, [transfer, done = std::move(done)] {
        // Deletion waits for the event loop, because the transfer is still emitting its signal and
        // is read below.
        transfer->deleteLater();
        if (transfer->overran())
            return done({}, true, {});
        if (const auto& failure = transfer->failure()) {
            failure->log();
            return done({}, false, failure->text);
        }
        done(transfer->readAll(), false, {});
    });
}
