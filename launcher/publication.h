#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QDateTime>
#include <QHash>
#include <QString>

// The signed record of a publication: which documents the CDN serves, byte for byte, which
// publication that is and until when it may be trusted. Old launchers never ask for it.
//
// publication.json is an envelope:
//   {"signed": "<base64 of the payload>",
//    "signatures": [{"key": "<base64 raw Ed25519 public key>", "signature": "<base64>"}]}
// and the payload is JSON:
//   {"publication": 7, "expires": "2025-01-31T12:00:00Z",
//    "documents": {"/launcher/vanormetadata.json": {"size": 1234, "sha256": "<hex>"}, ...}}
// Each signature covers kPublicationSigningContext followed by the payload's bytes.

// Below the CDN base, beside the main metadata.
inline const QString kPublicationPath = QStringLiteral("/launcher/publication.json");
// A record larger than this is refused unread: 1 MiB lists several thousand documents.
constexpr qint64 kPublicationRecordLimit = 1 << 20;
// Keeps a publication key's signature over anything else from reading as a record.
inline const QByteArray kPublicationSigningContext = QByteArrayLiteral("Zephyn publication 1\n");
// Where a launcher keeps the highest publication number it has accepted.
inline const QString kPublicationNumberFile = QStringLiteral("publication.number");

// One document of a publication as its record describes it.
struct SignedDocument
{
    qint64 size = 0;
    QString sha256; // lowercase hex
};

struct PublicationRecord
{
    qint64 number = 0; // grows with every publication
    QDateTime expires; // UTC
    // By location below the CDN base: "/launcher/…" or "/hints.json".
    QHash<QString, SignedDocument> documents;
};

// Whether `signature` is `key`'s Ed25519 signature of `message`. `key` is the raw 32 bytes.
bool ed25519Verifies(const QByteArray& key, const QByteArray& message, const QByteArray& signature);

// Reads a record and checks that one of `trustedKeys` (raw Ed25519 public keys) signed it.
// Neither its expiry nor its number is judged here.
bool readSignedPublication(const QByteArray& bytes, const QByteArrayList& trustedKeys,
                           PublicationRecord* record, QString* error);

// The raw keys of base64 texts; a text that is no 32-byte key is left out.
QByteArrayList publicationKeysFromBase64(const QStringList& texts);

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
