/*
 * Reads a signed publication record: a JSON envelope with a base64 payload and a list of Ed25519
 * signatures, checked with OpenSSL. readSignedPublication() decodes the payload, looks for one
 * valid signature by a trusted key, and only then has readPayload() parse the inner JSON. The
 * payload is signed as bytes, so it is verified exactly as decoded and never written out again. A
 * single bad entry rejects the whole record, and the caller's record is filled only on success.
 */
#include "launcher/documents/publicationrecord.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>
#include <openssl/evp.h>

namespace {

const QString kDamaged = QStringLiteral("The publication record on the CDN is damaged.");
// Covers a record without signatures, one with unknown keys only and one whose signature does not
// fit.
const QString kUntrusted
    = QStringLiteral("The publication on the CDN is not signed by a key this launcher trusts.");

constexpr qsizetype kKeySize = 32;
constexpr qsizetype kSignatureSize = 64;
// Integers above this do not survive a JSON number.
constexpr double kLargestExact = 9007199254740992.0;

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// Strict base64: a text with anything else in it decodes to nothing.
QByteArray fromBase64(const QJsonValue& value)
{
    if (!value.isString())
        return {};
    // Characters outside Latin-1 become "?", which is not base64 either, so they fail as well. A
    // failure looks the same as an empty text, and callers tell by the size.
    const auto decoded = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

// A non-negative integer that JSON carries exactly, or -1.
qint64 wholeNumber(const QJsonValue& value)
{
    if (!value.isDouble())
        return -1;
    const double d = value.toDouble();
    // Written as a negated range so that NaN fails too. The range is tested before the cast, which
    // is undefined for values that do not fit. 2.5 is cast to 2, differs from it and gives -1.
    if (!(d >= 0 && d <= kLargestExact) || d != double(qint64(d)))
        return -1;
    return qint64(d);
}

// Uppercase hex is refused because PublicationCheck::matches() compares this text with sha256Hex()
// character by character.
bool isDigest(const QString& text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

bool readPayload(const QByteArray& payload, PublicationRecord* record)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject root = doc.object();
    PublicationRecord read;
    read.number = wholeNumber(root.value(QLatin1String("publication")));
    const QJsonValue expires = root.value(QLatin1String("expires"));
    // Converted to UTC for display and comparison: 12:00+02:00 becomes 10:00. Qt takes a time
    // without an offset as local time, so the record should carry one to mean the same moment
    // everywhere.
    read.expires = QDateTime::fromString(expires.toString(), Qt::ISODate).toUTC();
    const QJsonValue documents = root.value(QLatin1String("documents"));
    if (read.number < 1 || !expires.isString() || !read.expires.isValid() || !documents.isObject())
        return false;
    const QJsonObject list = documents.toObject();
    for (auto it = list.constBegin(); it != list.constEnd(); ++it) {
        // An entry that is not an object becomes an empty one; its size then reads as -1 and the
        // record is refused.
        const QJsonObject entry = it.value().toObject();
        const SignedDocument document { wholeNumber(entry.value(QLatin1String("size"))),
                                        entry.value(QLatin1String("sha256")).toString() };
        if (!it.key().startsWith(u'/') || document.size < 0 || !isDigest(document.sha256))
            return false;
        read.documents.insert(it.key(), document);
    }
    *record = read;
    return true;
}

// Lets unique_ptr release the OpenSSL object on every way out of ed25519Verifies().
struct FreeKey
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeContext
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

// True only when OpenSSL returns exactly 1. It reports a wrong signature as 0 and some errors as
// negative numbers, so a plain truth test would take those errors for success.
bool ed25519Verifies(const QByteArray& key, const QByteArray& message, const QByteArray& signature)
{
    if (key.size() != kKeySize || signature.size() != kSignatureSize)
        return false;
    // A key OpenSSL cannot load gives null, which is tested before use, as is the context.
    const std::unique_ptr<EVP_PKEY, FreeKey> publicKey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
        size_t(key.size())));
    const std::unique_ptr<EVP_MD_CTX, FreeContext> ctx(EVP_MD_CTX_new());
    // Ed25519 hashes the message itself: no digest is named.
    return publicKey && ctx
        && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, publicKey.get()) == 1
        && EVP_DigestVerify(
               ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
               size_t(signature.size()),
               reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()))
        == 1;
}

bool readSignedPublication(const QByteArray& bytes, const QByteArrayList& trustedKeys,
                           PublicationRecord* record, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return fail(error, kDamaged);
    const QJsonObject envelope = doc.object();
    const QByteArray payload = fromBase64(envelope.value(QLatin1String("signed")));
    if (payload.isEmpty())
        return fail(error, kDamaged);

    // Nothing of the payload is read before a trusted key has vouched for it.
    const QByteArray message = kPublicationSigningContext + payload;
    // One valid signature by a trusted key is enough, so a record signed with two keys is accepted
    // by launchers that trust either. Entries that do not verify are passed over.
    bool trusted = false;
    for (const QJsonValue& entry : envelope.value(QLatin1String("signatures")).toArray()) {
        const QByteArray key = fromBase64(entry[QLatin1String("key")]);
        // The key in the envelope only says which trusted key to use; it earns no trust by being
        // there. Looking it up first also spares verifying signatures by unknown keys.
        if (trustedKeys.contains(key)
            && ed25519Verifies(key, message, fromBase64(entry[QLatin1String("signature")]))) {
            trusted = true;
            break;
        }
    }
    if (!trusted)
        return fail(error, kUntrusted);
    if (!readPayload(payload, record))
        return fail(error, kDamaged);
    return true;
}

// A text that does not decode to 32 bytes is left out without an error, so the result can be
// shorter than the input.
QByteArrayList publicationKeysFromBase64(const QStringList& texts)
{
    QByteArrayList keys;
    for (const QString& text : texts) {
        // Trimmed because the strict decoder would refuse a trailing line break.
        const QByteArray key = fromBase64(text.trimmed());
        if (key.size() == kKeySize)
            keys.append(key);
    }
    return keys;
}
