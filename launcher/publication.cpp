/*
 * Verifies a signed publication record and then holds downloaded documents to it. The record's
 * envelope is parsed, its signature checked over the decoded payload, and only then is the payload
 * read into a PublicationRecord. PublicationCheck keeps that record for one pass: accept() must
 * succeed before expect() gives out a size and digest, and matches() compares the received bytes
 * with them. A refusal is shared state that blocks every later read until begin() or accept()
 * starts a new pass. The highest accepted number is kept on disk, so it outlives the process.
 */
#include "publication.h"

#include "fileplacement.h"
#include "package.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>
#include <openssl/evp.h>

namespace {

const QString kDamaged = QStringLiteral("The publication record on the CDN is damaged.");
const QString kUntrusted
    = QStringLiteral("The publication on the CDN is not signed by a key this launcher trusts.");

constexpr qsizetype kKeySize = 32;
constexpr qsizetype kSignatureSize = 64;
// Integers above this do not survive a JSON number.
constexpr double kLargestExact = 9007199254740992.0;

// Lets a caller write the reason and return false in one statement; `error` may be null.
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// Strict base64: a text with anything else in it decodes to nothing.
QByteArray fromBase64(const QJsonValue& value)
{
    // Missing and non-string values end up as empty bytes, like undecodable text, so callers need
    // only one test.
    if (!value.isString())
        return {};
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
    // The range is tested before the cast, since converting a double outside qint64's range is
    // undefined. Written as a negation, it also rejects NaN. 1.5 fails the second test: it casts
    // to 1, and 1.0 differs from 1.5.
    if (!(d >= 0 && d <= kLargestExact) || d != double(qint64(d)))
        return -1;
    return qint64(d);
}

// Upper case is rejected because matches() compares the digest as text with sha256Hex().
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

// Fills a local record and copies it out at the end, so `record` is untouched on failure.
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
    read.expires = QDateTime::fromString(expires.toString(), Qt::ISODate).toUTC();
    const QJsonValue documents = root.value(QLatin1String("documents"));
    // Numbers start at 1, which leaves 0 free for highestSeen() to mean that none was seen.
    if (read.number < 1 || !expires.isString() || !read.expires.isValid() || !documents.isObject())
        return false;
    const QJsonObject list = documents.toObject();
    for (auto it = list.constBegin(); it != list.constEnd(); ++it) {
        const QJsonObject entry = it.value().toObject();
        const SignedDocument document { wholeNumber(entry.value(QLatin1String("size"))),
                                        entry.value(QLatin1String("sha256")).toString() };
        // One bad entry rejects the whole record. An entry that is no object becomes an empty one,
        // whose missing size reads as -1 and fails here.
        if (!it.key().startsWith(u'/') || document.size < 0 || !isDigest(document.sha256))
            return false;
        read.documents.insert(it.key(), document);
    }
    *record = read;
    return true;
}

// Text that does not parse as a number counts as 0, which every valid record exceeds.
qint64 highestSeen(const QString& dataDir)
{
    bool ok = false;
    const qint64 number = readRegularFile(QDir(dataDir).filePath(kPublicationNumberFile), 32)
                              .trimmed()
                              .toLongLong(&ok);
    return ok ? number : 0;
}

// A failed write is only logged and does not refuse the publication; the next pass compares with
// whatever the file then holds.
void rememberHighest(const QString& dataDir, qint64 number)
{
    QDir().mkpath(dataDir);
    // Placed as the installation's files are: a link standing at the name is replaced.
    QString reason;
    if (!writeAtomically(dataDir, QDir(dataDir).filePath(kPublicationNumberFile),
                         QByteArray::number(number), &reason))
        qWarning("Cannot keep the publication number in %s: %s", qUtf8Printable(dataDir),
                 qUtf8Printable(reason));
}

QString whenText(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'"));
}

// Deleters for unique_ptr, so that each return path of ed25519Verifies() frees the OpenSSL
// objects.
struct FreeKey
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeContext
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

bool ed25519Verifies(const QByteArray& key, const QByteArray& message, const QByteArray& signature)
{
    // The sizes are settled before any raw pointer reaches OpenSSL. This also turns away the empty
    // bytes that fromBase64() gives for a bad key or signature.
    if (key.size() != kKeySize || signature.size() != kSignatureSize)
        return false;
    const std::unique_ptr<EVP_PKEY, FreeKey> publicKey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
        size_t(key.size())));
    // Both results are compared with 1 because OpenSSL may report errors as negative values, which
    // would pass as true.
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
    bool trusted = false;
    // One valid signature by a trusted key is enough, so a record can carry signatures by keys
    // this launcher does not know; those entries are skipped. If "signatures" is missing or no
    // array, the loop does not run and the record counts as untrusted.
    for (const QJsonValue& entry : envelope.value(QLatin1String("signatures")).toArray()) {
        const QByteArray key = fromBase64(entry[QLatin1String("key")]);
        // The key named in the envelope only selects among the trusted ones. An unknown key is
        // dropped before any signature is computed.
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

QByteArrayList publicationKeysFromBase64(const QStringList& texts)
{
    QByteArrayList keys;
    for (const QString& text : texts) {
        // Trimmed first, because the strict decoding rejects a stray space or newline around the
        // key.
        const QByteArray key = fromBase64(text.trimmed());
        if (key.size() == kKeySize)
            keys.append(key);
    }
    return keys;
}

// The trusted keys stay; only what the last pass learned is dropped.
void PublicationCheck::begin()
{
    m_accepted = false;
    m_refusal.clear();
    m_record = {};
}

// An empty `reason` after the checks means acceptance, so every failure must set one. On failure
// the pass is refused as well as `error` filled, and a null `error` loses nothing that refusal()
// does not hold.
bool PublicationCheck::accept(const QByteArray& bytes, const QString& dataDir, QString* error)
{
    begin();
    PublicationRecord record;
    QString reason;
    if (readSignedPublication(bytes, m_keys, &record, &reason)) {
        // Without a data directory there is no number to compare with and none is stored.
        const qint64 seen = dataDir.isEmpty() ? 0 : highestSeen(dataDir);
        // With 7 seen, publication 6 is refused, 7 is accepted again without a write, and 8 is
        // accepted and stored. Expiry comes first in the chain, so an expired record never raises
        // the stored number.
        if (record.expires <= QDateTime::currentDateTimeUtc())
            reason = QStringLiteral("The publication on the CDN expired on %1.")
                         .arg(whenText(record.expires));
        else if (record.number < seen)
            reason = QStringLiteral("The CDN offers publication %1, older than publication %2, "
                                    "which this launcher has already seen.")
                         .arg(record.number)
                         .arg(seen);
        else if (record.number > seen && !dataDir.isEmpty())
            rememberHighest(dataDir, record.number);
    }
    if (!reason.isEmpty()) {
        refuse(reason);
        return fail(error, reason);
    }
    m_record = record;
    m_accepted = true;
    return true;
}

void PublicationCheck::refuse(const QString& reason)
{
    if (!m_refusal.isEmpty())
        return; // the first reason is the one that counts
    m_refusal = reason;
    m_accepted = false;
    qWarning("Publication refused: %s", qUtf8Printable(reason));
}

// Being const, it never refuses the pass: an unlisted location or a record that has run out fails
// this call alone. `document` is written only on success.
bool PublicationCheck::expect(const QString& location, SignedDocument* document,
                              QString* error) const
{
    if (!m_refusal.isEmpty())
        return fail(error, m_refusal);
    if (!m_accepted)
        return fail(error, QStringLiteral("The publication on the CDN has not been verified."));
    // A window left open for days reads nothing from a record that has run out meanwhile.
    if (m_record.expires <= QDateTime::currentDateTimeUtc())
        return fail(error,
                    QStringLiteral("The publication on the CDN expired on %1.")
                        .arg(whenText(m_record.expires)));
    const auto it = m_record.documents.constFind(location);
    if (location.isEmpty() || it == m_record.documents.constEnd())
        return fail(error,
                    QStringLiteral("%1 is not part of the signed publication.")
                        .arg(location.isEmpty() ? QStringLiteral("A document") : location));
    *document = it.value();
    return true;
}

bool PublicationCheck::matches(const QString& location, const QByteArray& bytes, QString* error)
{
    SignedDocument document;
    // Asked again after the download, because the pass may have been refused or the record may
    // have expired since the request.
    if (!expect(location, &document, error))
        return false;
    // The size is compared first, which spares hashing a body that cannot match.
    if (bytes.size() == document.size && PackageClient::sha256Hex(bytes) == document.sha256)
        return true;
    refuse(QStringLiteral("%1 on the CDN does not match the signed publication.").arg(location));
    return fail(error, m_refusal);
}

// Used when the download was cut off at the limit, so there is no body to hand to matches().
void PublicationCheck::refuseLonger(const QString& location, QString* error)
{
    refuse(
        QStringLiteral("%1 on the CDN is longer than the signed publication says.").arg(location));
    // Reports m_refusal rather than the new text: if another document had already refused the
    // pass, the caller gets that first reason.
    fail(error, m_refusal);
}
