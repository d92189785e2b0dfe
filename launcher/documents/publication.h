#pragma once

#include "launcher/documents/publicationrecord.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

// Where a launcher keeps the highest publication number it has accepted.
inline const QString kPublicationNumberFile = QStringLiteral("publication.number");

// Ties one pass of the launcher to one signed publication. Without trusted keys it is off and
// the launcher reads the CDN unchecked. With keys, a pass starts by accepting a record; from
// then on a document is read only as the record lists it, and one that differs refuses the
// whole pass: the CDN, or the way to it, is not what was signed.
class PublicationCheck
{
public:
    void setTrustedKeys(const QByteArrayList& keys) { m_keys = keys; }
    bool enabled() const { return !m_keys.isEmpty(); }

    // Forgets the previous pass: until a record is accepted, no document may be read.
    void begin();
    // Takes the record's bytes for this pass: signed by a trusted key, not expired, and not older
    // than the highest publication accepted before (kept in `dataDir`, which a newer one
    // raises). Refuses the pass otherwise.
    bool accept(const QByteArray& bytes, const QString& dataDir, QString* error);
    // Ends the pass's trust in the CDN, with the reason shown to the player.
    void refuse(const QString& reason);
    // Why the pass was refused; empty while it holds (and always without keys).
    QString refusal() const { return m_refusal; }

    // The signed size and digest of the document at `location`. False, with the reason, when it
    // must not be read: a refused pass, an expired record, a document the record does not list.
    bool expect(const QString& location, SignedDocument* document, QString* error) const;
    // Whether `bytes` are the document at `location`; a document that differs refuses the pass.
    bool matches(const QString& location, const QByteArray& bytes, QString* error);
    // A download that went past the document's signed size refuses the pass.
    void refuseLonger(const QString& location, QString* error);

private:
    QByteArrayList m_keys;
    PublicationRecord m_record;
    bool m_accepted = false;
    QString m_refusal;
};
