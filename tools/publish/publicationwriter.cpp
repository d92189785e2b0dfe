/*
 * Turns a publication record into the signed JSON that is published, and reads the number back out
 * of such JSON. The payload is serialized once; those bytes are signed and travel in the envelope
 * as base64, so whoever checks a signature works on the very bytes that were signed and need not
 * rebuild the JSON.
 */
#include "publicationwriter.h"

#include "signingkey.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QByteArray publicationPayloadJson(const PublicationRecord& record)
{
    QJsonObject documents;
    for (auto it = record.documents.constBegin(); it != record.documents.constEnd(); ++it)
        documents.insert(it.key(),
                         QJsonObject { { QStringLiteral("size"), it.value().size },
                                       { QStringLiteral("sha256"), it.value().sha256 } });
    const QJsonObject payload {
        { QStringLiteral("publication"), record.number },
        { QStringLiteral("expires"), record.expires.toUTC().toString(Qt::ISODate) },
        { QStringLiteral("documents"), documents },
    };
    return QJsonDocument(payload).toJson(QJsonDocument::Compact);
}

QByteArray signedPublicationJson(const QByteArray& payload, const QList<const SigningKey*>& keys)
{
    QJsonArray signatures;
    for (const SigningKey* key : keys) {
        // The signature covers the context followed by the raw payload bytes, not their base64
        // text.
        signatures.append(QJsonObject {
            { QStringLiteral("key"), QString::fromLatin1(key->publicKey().toBase64()) },
            { QStringLiteral("signature"),
              QString::fromLatin1(key->sign(kPublicationSigningContext + payload).toBase64()) },
        });
    }
    const QJsonObject envelope {
        { QStringLiteral("signed"), QString::fromLatin1(payload.toBase64()) },
        { QStringLiteral("signatures"), signatures },
    };
    return QJsonDocument(envelope).toJson(QJsonDocument::Indented);
}

qint64 publicationNumberIn(const QByteArray& record)
{
    // Bytes that are no JSON, or lack a field, become null values and empty strings here, so every
    // such case ends at the test of the number below.
    const QJsonValue signedPart = QJsonDocument::fromJson(record).object().value(u"signed");
    const QByteArray payload = QByteArray::fromBase64(signedPart.toString().toLatin1());
    const QJsonValue number = QJsonDocument::fromJson(payload).object().value(u"publication");
    // JSON numbers arrive as doubles. A text, 0 or a negative number gives -1.
    return number.isDouble() && number.toDouble() >= 1 ? qint64(number.toDouble()) : -1;
}
