// PackageClient: documents read against the publication's signed record.
#include "package.h"
#include "transportfailure.h"

#include <memory>

// The keys live in m_publication. An empty list leaves checksPublications() false, and
// beginPublication() then returns without a request.
void PackageClient::setTrustedKeys(const QByteArrayList& keys)
{
    m_publication.setTrustedKeys(keys);
}

bool PackageClient::checksPublications() const
{
    return m_publication.enabled();
}

// Set once a pass is refused and kept until the next begin. A single document that merely failed
// to transfer leaves it empty.
QString PackageClient::publicationRefusal() const
{
    return m_publication.refusal();
}

// Every pass fetches the record anew: a restart must not act on what an earlier pass saw.
void PackageClient::beginPublication()
{
    if (!m_publication.enabled())
        return;
    // Cleared before the request goes out, so no document is read against the previous record
    // meanwhile. It also drops an old refusal, which refuse() would otherwise keep in place of
    // this pass's reason.
    m_publication.begin();
    const QUrl url(m_cdn + kPublicationPath, QUrl::TolerantMode);
    bool longer = false;
    QString transportError;
    const QByteArray record = getBounded(url, kPublicationRecordLimit, &longer, &transportError);
    acceptRecord(record, longer, transportError);
}

// `done` carries no result: the outcome is in publicationRefusal() by the time it runs.
void PackageClient::beginPublicationAsync(std::function<void()> done)
{
    if (!m_publication.enabled()) {
        later(std::move(done));
        return;
    }
    m_publication.begin();
    const QUrl url(m_cdn + kPublicationPath, QUrl::TolerantMode);
    getBoundedAsync(url, kPublicationRecordLimit,
                    [this, done = std::move(done)](const QByteArray& record, bool longer,
                                                   const QString& transportError) {
                        acceptRecord(record, longer, transportError);
                        done();
                    });
}

// Shared end of the blocking and the async pass. `longer` is tested first because an overrun
// arrives with an empty body and no transport error, and would otherwise be read as a damaged
// record.
void PackageClient::acceptRecord(const QByteArray& record, bool longer,
                                 const QString& transportError)
{
    if (longer)
        m_publication.refuse(QStringLiteral("The publication record on the CDN is too large."));
    else if (!transportError.isEmpty())
        m_publication.refuse(QStringLiteral("The publication on the CDN cannot be verified: ")
                             + transportError);
    else
        m_publication.accept(record, m_dataDir, nullptr);
}

// An empty return alone does not prove failure, since a signed size of 0 is allowed; `error` tells
// the two apart and is not cleared on success.
QByteArray PackageClient::getSigned(const QUrl& url, QString* error)
{
    const QString location = publicationLocation(url);
    SignedDocument document;
    // Asked before the request: a document the record does not list is never fetched, and the
    // signed size becomes the download limit. With a size of 1234, byte 1235 ends the transfer,
    // while a body of 1233 bytes gets as far as matches() and is refused there.
    if (!m_publication.expect(location, &document, error))
        return {};
    bool longer = false;
    QString transportError;
    const QByteArray body = getBounded(url, document.size, &longer, &transportError);
    if (longer) {
        m_publication.refuseLonger(location, error);
        return {};
    }
    // A transport failure fails this document only; the pass stays accepted and other documents
    // can still be read.
    if (!transportError.isEmpty()) {
        if (error)
            *error = transportError;
        return {};
    }
    if (!m_publication.matches(location, body, error))
        return {};
    return body;
}

// A GET whose body is never held beyond `limit`, however much the server sends or announces:
// the transfer fails at its first byte past it, and `longer` is set.
QByteArray PackageClient::getBounded(const QUrl& url, qint64 limit, bool* longer, QString* error)
{
    Transfer* transfer = issueGet(url, error, limit);
    if (!transfer)
        return {};
    bool over = false;
    // Connected before the wait, so that the overrun is noted as the transfer finishes and
    // `transfer` need not be touched after waitForBody().
    connect(transfer, &Transfer::finished, transfer,
            [&over, transfer] { over = transfer->overran(); });
    QString transportError;
    const QByteArray body = waitForBody(transfer, &transportError);
    // `longer` is only ever set to true here, so callers start it at false. `error` stays
    // untouched in this case.
    if (over) {
        *longer = true;
        return {};
    }
    if (!transportError.isEmpty() && error)
        *error = transportError;
    return body;
}

void PackageClient::getSignedAsync(const QUrl& url, GetCallback done)
{
    const QString location = publicationLocation(url);
    SignedDocument document;
    QString error;
    // Failures known at once still reach `done` through later(), as in getBoundedAsync().
    if (!m_publication.expect(location, &document, &error)) {
        later([error, done = std::move(done)] { done({}, error); });
        return;
    }
    // `location` is captured by value because the answer is checked after this call has returned.
    // matches() asks expect() again, so a pass refused or expired during the download yields no
    // body.
    getBoundedAsync(url, document.size,
                    [this, location, done = std::move(done)](const QByteArray& body, bool longer,
                                                             const QString& transportError) {
                        QString error;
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
    // With `this` as context, the connection ends with the client, and the callback cannot run on
    // a destroyed one.
    connect(transfer, &Transfer::finished, this, [transfer, done = std::move(done)] {
        // Deferred because the transfer is still emitting its signal and is read below.
        transfer->deleteLater();
        // Tested before failure(): an overrun also fails the transfer, and reported as a plain
        // transport error it would not refuse the pass.
        if (transfer->overran())
            return done({}, true, {});
        if (const auto& failure = transfer->failure()) {
            failure->log();
            return done({}, false, failure->text);
        }
        done(transfer->readAll(), false, {});
    });
}
