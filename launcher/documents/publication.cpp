/*
 * Holds one pass of the launcher to a single signed record. accept() has to succeed before
 * expect() or matches() lets a document through, and the first refusal then blocks the pass until
 * begin() or another accept() clears it. The highest number accepted is kept in a file, so that it
 * outlasts the process. Nothing here asks enabled(): without keys accept() refuses any record, so
 * a caller must ask first.
 */
#include "launcher/documents/publication.h"

#include "launcher/base/digest.h"
#include "launcher/base/fileplacement.h"

#include <QDir>

namespace {

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// Text that is not a number counts as 0, which is below any valid publication number.
qint64 highestSeen(const QString& dataDir)
{
    bool ok = false;
    const qint64 number = readRegularFile(QDir(dataDir).filePath(kPublicationNumberFile), 32)
                              .trimmed()
                              .toLongLong(&ok);
    return ok ? number : 0;
}

// A failed write is only logged and does not refuse the pass; later passes then compare with the
// old number.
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

} // namespace

void PublicationCheck::begin()
{
    m_accepted = false;
    m_refusal.clear();
    m_record = {};
}

bool PublicationCheck::accept(const QByteArray& bytes, const QString& dataDir, QString* error)
{
    begin();
    PublicationRecord record;
    QString reason;
    // The reason doubles as the result: it stays empty only when the signature, the expiry and the
    // number have all passed.
    if (readSignedPublication(bytes, m_keys, &record, &reason)) {
        // Without a data folder nothing is remembered, and the comparison with earlier numbers
        // falls away. With 7 stored, 6 is refused, 7 is accepted again and 8 is accepted and
        // stored.
        const qint64 seen = dataDir.isEmpty() ? 0 : highestSeen(dataDir);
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

// A failure here does not refuse the pass, so other documents can still be read. `document` is
// written only on success.
bool PublicationCheck::expect(const QString& location, SignedDocument* document,
                              QString* error) const
{
    // Tested before m_accepted, which refuse() clears too, so that the caller gets the real reason
    // and not the general one below.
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
    if (!expect(location, &document, error))
        return false;
    // The size is compared first, which spares hashing bytes of the wrong length.
    if (bytes.size() == document.size && sha256Hex(bytes) == document.sha256)
        return true;
    refuse(QStringLiteral("%1 on the CDN does not match the signed publication.").arg(location));
    return fail(error, m_refusal);
}

void PublicationCheck::refuseLonger(const QString& location, QString* error)
{
    refuse(
        QStringLiteral("%1 on the CDN is longer than the signed publication says.").arg(location));
    // This passes on the stored refusal, which is an earlier one if the pass had already been
    // refused.
    fail(error, m_refusal);
}
