#pragma once

#include "launcher/documents/cdnlayout.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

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
inline const QString kPublicationPath = u'/' + kRecordPath;
// A record larger than this is refused unread: 1 MiB lists several thousand documents.
constexpr qint64 kPublicationRecordLimit = 1 << 20;
// Keeps a publication key's signature over anything else from reading as a record.
inline const QByteArray kPublicationSigningContext = QByteArrayLiteral("Zephyn publication 1\n");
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
