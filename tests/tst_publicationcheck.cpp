// The signed publication record as launchers read it, and documents checked against it by the
// distribution client over a real HTTP server.
#include "httptestserver.h"
#include "installfixture.h"
#include "launcher/client/package.h"
#include "launcher/documents/chunkindex.h"
#include "launcher/documents/publication.h"
#include "logcapture.h"
#include "publicationwriter.h"
#include "signingkey.h"
#include "waitingclient.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

// These tests try the publication check at two levels: directly, by handing record bytes to a
// check object, and through a client that reads the record and then documents from an in-process
// HTTP server. Both levels share two key pairs made once at the start; checks trust the first,
// while the second signs validly but is not trusted. Rows start from a good signed record and
// usually spoil one thing, so the expected message shows which rule refused it. The last tests
// follow the kept publication number across passes, the fall back from chunks to whole files, and
// planted links.
Q_DECLARE_METATYPE(HttpTestReply)

namespace {

// Part of a message: the rows that use it are compared with contains, so the surrounding wording
// is free to differ.
const QString kUntrusted = u"not signed by a key this launcher trusts"_s;
const QString kDamaged = u"The publication record on the CDN is damaged."_s;

// Five bytes long. The rows about shorter, longer and altered replies are built around that
// length, so change them together.
const QByteArray kVersionText = "1.2.3";
const QByteArray kVersionPath = "/launcher/vanor/version.txt";
// A second signed document, read after the first to learn whether a failure ended the whole pass
// or just that one read.
const QByteArray kOtherPath = "/launcher/vanor/other.txt";

// Gives lowercase hex, the form records use; a row below puts the same digest in capitals and
// expects a refusal.
QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Negative days give a moment in the past, which is how the expired row is made.
QDateTime inDays(int days)
{
    return QDateTime::currentDateTimeUtc().addDays(days);
}

// Sizes and digests are computed from the given bytes, so the record describes exactly those:
// "1.2.3" is listed with size 5 and its SHA-256. Without documents the record is still well formed
// and can be accepted.
PublicationRecord recordOf(qint64 number, const QDateTime& expires,
                           const QHash<QByteArray, QByteArray>& documents = {})
{
    PublicationRecord record;
    record.number = number;
    record.expires = expires;
    for (auto it = documents.constBegin(); it != documents.constEnd(); ++it)
        record.documents.insert(QString::fromLatin1(it.key()),
                                { it.value().size(), sha256(it.value()) });
    return record;
}

// Opens the outer object, with the base64 payload under "signed" and the list under "signatures",
// so a row can alter one part and leave the other untouched.
QJsonObject envelopeOf(const QByteArray& signedRecord)
{
    return QJsonDocument::fromJson(signedRecord).object();
}

// Writing the envelope out again does not spoil a signature, because signatures cover the payload
// bytes held in base64 and not the layout of the JSON around them.
QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson();
}

} // namespace

class tst_PublicationCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void acceptsOnlyTrustedCurrentRecords_data();
    void acceptsOnlyTrustedCurrentRecords();
    void documentsMatchTheRecord_data();
    void documentsMatchTheRecord();
    void recordFailuresRefuseThePass_data();
    void recordFailuresRefuseThePass();
    void everyPassReadsTheRecordAgain();
    void chunkIndexIsSignedWithItsDocument_data();
    void chunkIndexIsSignedWithItsDocument();
    void installationReadsTheChunkIndexAsSigned_data();
    void installationReadsTheChunkIndexAsSigned();
    void numberIsKeptWithoutFollowingLinks_data();
    void numberIsKeptWithoutFollowingLinks();

private:
    // An empty key list gives an envelope that nobody signed. The keys are borrowed by pointer and
    // must outlive the call.
    QByteArray signedBy(const PublicationRecord& record, QList<const SigningKey*> keys) const
    {
        return signedPublicationJson(publicationPayloadJson(record), keys);
    }

    // Holds the private key files, and is removed together with them when the test object goes.
    QTemporaryDir m_keyDir;
    SigningKey m_trusted;
    // A real key whose signatures are valid; it is never passed to setTrustedKeys, so trust is all
    // it lacks.
    SigningKey m_other;
};

// Qt Test runs this before the data functions, which already sign with both keys while building
// their rows.
void tst_PublicationCheck::initTestCase()
{
    QVERIFY(m_keyDir.isValid());
    // Each key is written to disk and loaded back, so the later tests sign with what the file gave
    // and not with something left in memory.
    for (auto [key, name] : { std::pair { &m_trusted, "trusted" }, { &m_other, "other" } }) {
        const QString path = m_keyDir.filePath(QLatin1String(name));
        QString publicKey;
        QString error;
        QVERIFY2(SigningKey::generate(path, &publicKey, &error), qPrintable(error));
        QVERIFY2(key->load(path, &error), qPrintable(error));
        QCOMPARE(readFile(path + u".pub"_s).trimmed(), key->publicKey().toBase64());
        // The private key is its owner's alone.
        const QFileDevice::Permissions others = QFile::ReadGroup | QFile::WriteGroup
            | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        // One bit for group or others is enough to fail: mode 0600 passes, 0640 does not.
        QVERIFY(!(QFile::permissions(path) & others));
    }
}

void tst_PublicationCheck::acceptsOnlyTrustedCurrentRecords_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<qint64>("seen"); // highest number accepted before; 0: none
    QTest::addColumn<QString>("refusal"); // empty: accepted
    // What the number file holds afterwards. An accepted record leaves its own number there, a
    // refused one leaves the earlier value.
    QTest::addColumn<qint64>("seenAfter");

    // Number 7 is the pivot of the rows: with 0, 3 or 7 seen before it is accepted, with 8 it is a
    // rollback.
    const PublicationRecord current = recordOf(7, inDays(30), { { kVersionPath, kVersionText } });
    const QByteArray good = signedBy(current, { &m_trusted });
    QTest::newRow("signed by the trusted key") << good << qint64(0) << QString() << qint64(7);
    QTest::newRow("newer than the one seen") << good << qint64(3) << QString() << qint64(7);
    QTest::newRow("the one seen again") << good << qint64(7) << QString() << qint64(7);
    // One trusted signature is enough, and an unknown one beside it does no harm.
    QTest::newRow("trusted among others")
        << signedBy(current, { &m_other, &m_trusted }) << qint64(0) << QString() << qint64(7);

    QTest::newRow("signed by another key")
        << signedBy(current, { &m_other }) << qint64(0) << kUntrusted << qint64(0);
    QTest::newRow("not signed") << signedBy(current, {}) << qint64(0) << kUntrusted << qint64(0);
    QJsonObject changed = envelopeOf(good);
    // The new payload is well formed, unexpired and newer (8 after 7), so nothing but the
    // signature, still made over the old payload, can refuse it.
    changed[u"signed"_s] = QString::fromLatin1(
        publicationPayloadJson(recordOf(8, inDays(30), { { kVersionPath, "6.6.6" } })).toBase64());
    QTest::newRow("payload changed after signing")
        << json(changed) << qint64(0) << kUntrusted << qint64(0);
    // The signature comes from the other key but is labelled with the trusted one. Comparing key
    // names would let it through; verifying the signature with the named key does not.
    QJsonObject claimed = envelopeOf(signedBy(current, { &m_other }));
    QJsonArray signatures = claimed[u"signatures"_s].toArray();
    QJsonObject signature = signatures[0].toObject();
    signature[u"key"_s] = QString::fromLatin1(m_trusted.publicKey().toBase64());
    // Qt's JSON getters return copies, so the changed object has to be put back into the array,
    // and the array into the envelope.
    signatures[0] = signature;
    claimed[u"signatures"_s] = signatures;
    QTest::newRow("another key's signature under the trusted key")
        << json(claimed) << qint64(0) << kUntrusted << qint64(0);
    // The key signs nothing but records: its signature of the bare payload is no record's.
    const QByteArray payload = publicationPayloadJson(current);
    // Key, payload and label are all right here; the signature just lacks the context that goes in
    // front of the payload when a record is signed.
    const QJsonObject bare {
        { u"signed"_s, QString::fromLatin1(payload.toBase64()) },
        { u"signatures"_s,
          QJsonArray { QJsonObject {
              { u"key"_s, QString::fromLatin1(m_trusted.publicKey().toBase64()) },
              { u"signature"_s, QString::fromLatin1(m_trusted.sign(payload).toBase64()) } } } },
    };
    QTest::newRow("signature without the record's context")
        << json(bare) << qint64(0) << kUntrusted << qint64(0);

    // The signature is good and the date is a day past. The expected text stops before the date
    // because that changes with each run.
    QTest::newRow("expired") << signedBy(
        recordOf(7, inDays(-1), { { kVersionPath, kVersionText } }), { &m_trusted })
                             << qint64(0) << u"The publication on the CDN expired on "_s
                             << qint64(0);
    // The number seen stays 8: a refused record must not lower it, or a second try with the same
    // old record would succeed.
    QTest::newRow("older than the one seen")
        << good << qint64(8)
        << u"The CDN offers publication 7, older than publication 8, which this launcher has "
           "already seen."_s
        << qint64(8);

    QTest::newRow("not JSON") << QByteArray("<html>") << qint64(0) << kDamaged << qint64(0);
    QJsonObject notBase64 = envelopeOf(good);
    // Braces, quotes and spaces are not base64 characters. The row expects "damaged" and not "not
    // signed", so a payload that cannot be decoded is told apart from one with a wrong signature.
    notBase64[u"signed"_s] = u"{\"publication\": 9}"_s;
    QTest::newRow("payload not base64") << json(notBase64) << qint64(0) << kDamaged << qint64(0);
    // Signs any bytes with the trusted key and the proper context, so the rows using it get past
    // the signature and are refused for the payload's form alone.
    const auto signedPayload = [this](const QByteArray& bytes) {
        const QJsonObject envelope {
            { u"signed"_s, QString::fromLatin1(bytes.toBase64()) },
            { u"signatures"_s,
              QJsonArray { QJsonObject {
                  { u"key"_s, QString::fromLatin1(m_trusted.publicKey().toBase64()) },
                  { u"signature"_s,
                    QString::fromLatin1(
                        m_trusted.sign(kPublicationSigningContext + bytes).toBase64()) } } } },
        };
        return json(envelope);
    };
    // Thirty days ahead, so that expiry cannot be what refuses the payloads below.
    const QByteArray expires = inDays(30).toString(Qt::ISODate).toLatin1();
    QTest::newRow("signed payload without documents")
        << signedPayload(R"({"publication": 9, "expires": ")" + expires + R"("})") << qint64(0)
        << kDamaged << qint64(0);
    // A lenient conversion could turn 9.5 into 9; the record counts as damaged instead.
    QTest::newRow("signed payload with a fractional number") << signedPayload(
        R"({"publication": 9.5, "expires": ")" + expires + R"(", "documents": {}})")
                                                             << qint64(0) << kDamaged << qint64(0);
    QTest::newRow("signed payload with a digest in capitals")
        << signedPayload(R"({"publication": 9, "expires": ")" + expires
                         + R"(", "documents": {"/hints.json": {"size": 1, "sha256": ")"
                         + sha256("x").toUpper().toLatin1() + R"("}}})")
        << qint64(0) << kDamaged << qint64(0);
}

void tst_PublicationCheck::acceptsOnlyTrustedCurrentRecords()
{
    QFETCH(QByteArray, record);
    QFETCH(qint64, seen);
    QFETCH(QString, refusal);
    QFETCH(qint64, seenAfter);
    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString numberFile = data.filePath(kPublicationNumberFile);
    // The file is written only when a number was seen, so zero stands for a first run with no file
    // at all.
    if (seen > 0)
        QVERIFY(writeFile(numberFile, QByteArray::number(seen)));

    PublicationCheck check;
    check.setTrustedKeys({ m_trusted.publicKey() });
    check.begin();
    QString error;
    const bool accepted = check.accept(record, data.path(), &error);

    QCOMPARE(accepted, refusal.isEmpty());
    QVERIFY2(error.contains(refusal), qPrintable(error));
    // Must come before the call to expect, which is given the same error string and may replace
    // it.
    QCOMPARE(check.refusal(), error);
    // A missing file reads as empty bytes and converts to 0, which is what refused first runs
    // expect.
    QCOMPARE(readFile(numberFile).toLongLong(), seenAfter);
    SignedDocument document;
    // A refused record vouches for nothing: even a document it lists is not handed out.
    QCOMPARE(check.expect(QString::fromLatin1(kVersionPath), &document, &error), accepted);
    if (accepted)
        QCOMPARE(document.sha256, sha256(kVersionText));
}

void tst_PublicationCheck::documentsMatchTheRecord_data()
{
    QTest::addColumn<QByteArray>("path"); // what the client asks for
    QTest::addColumn<HttpTestReply>("reply");
    QTest::addColumn<QString>("error"); // empty: the document is read
    QTest::addColumn<bool>("refused"); // the rest of the pass reads nothing either

    const QByteArray v = kVersionPath;
    QTest::newRow("the signed bytes") << v << HttpTestReply::ok(kVersionText) << QString() << false;
    // Same length as the signed text, so the size check passes and the digest has to catch it.
    QTest::newRow("one byte differs") << v << HttpTestReply::ok("1.2.4")
                                      << u"/launcher/vanor/version.txt on the CDN does not match "
                                         "the signed publication."_s
                                      << true;
    QTest::newRow("shorter") << v << HttpTestReply::ok("1.2.")
                             << u"does not match the signed publication"_s << true;
    // Six bytes where five are signed.
    HttpTestReply announced = HttpTestReply::ok(kVersionText + "\n");
    QTest::newRow("longer, as announced")
        << v << announced
        << u"/launcher/vanor/version.txt on the CDN is longer than the signed publication says."_s
        << true;
    // Sends the signed bytes first and then goes on. With no length announced the client has to
    // count what arrives, and the row ends only because it stops reading by itself.
    HttpTestReply endless = HttpTestReply::ok(kVersionText);
    endless.endless = true;
    QTest::newRow("endless, announcing no length")
        << v << endless << u"is longer than the signed publication says"_s << true;
    // A failed download is no sign of tampering, so it costs this document alone and the pass goes
    // on.
    QTest::newRow("missing") << v << HttpTestReply::withStatus(404) << u"Download failed: "_s
                             << false;
    // Two of the five bytes arrive. The broken connection is reported as a failed download and not
    // as a mismatch, so the pass is not refused.
    HttpTestReply cut = HttpTestReply::ok(kVersionText);
    cut.cutAfter = 2;
    QTest::newRow("connection closed early") << v << cut << u"Download failed: "_s << false;
    // The server would answer with good bytes, but the test below expects that they are never
    // asked for.
    QTest::newRow("not in the record")
        << QByteArray("/launcher/vanor/unlisted.txt") << HttpTestReply::ok(kVersionText)
        << u"/launcher/vanor/unlisted.txt is not part of the signed publication."_s << false;
}

void tst_PublicationCheck::documentsMatchTheRecord()
{
    QFETCH(QByteArray, path);
    QFETCH(HttpTestReply, reply);
    QFETCH(QString, error);
    QFETCH(bool, refused);
    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QByteArray record = signedBy(
        recordOf(1, inDays(1), { { kVersionPath, kVersionText }, { kOtherPath, "other" } }),
        { &m_trusted });
    // The handler refers to the record, path and reply by reference; they are declared before the
    // server and so outlive it.
    HttpTestServer server([&](const HttpTestRequest& request) {
        if (request.path() == kPublicationPath.toLatin1())
            return HttpTestReply::ok(record);
        if (request.path() == kOtherPath)
            return HttpTestReply::ok("other");
        return request.path() == path ? reply : HttpTestReply::withStatus(404);
    });
    WaitingClient client;
    client.setCdnBase(server.url().toString());
    client.setDataDir(data.path());
    client.setTrustedKeys({ m_trusted.publicKey() });
    // Base address, data folder and keys are set first, because this call fetches the record and
    // judges it with them.
    client.beginPublication();
    QCOMPARE(client.publicationRefusal(), QString());

    // Named on another origin, as documents name each other; read from the CDN base.
    const QString origin = u"https://origin.vanor.invalid/mirror"_s;
    QString message;
    // The URL's path begins with /mirror, while the record, the server and the messages use
    // /launcher/vanor/version.txt. The client therefore has to drop that prefix as well as the
    // host, and a .invalid host can never answer by itself.
    const QString version = client.fetchVersion(QUrl(origin + QString::fromLatin1(path)), &message);
    QCOMPARE(version, error.isEmpty() ? QString::fromLatin1(kVersionText) : QString());
    // Every string contains the empty one, so the second half is what catches a message on a row
    // that expects none.
    QVERIFY2(message.contains(error) && message.isEmpty() == error.isEmpty(), qPrintable(message));
    QCOMPARE(client.publicationRefusal(), refused ? message : QString());
    if (error.contains(u"not part of"))
        QCOMPARE(server.requestCount(path), 0);

    // Cleared so that the comparison below sees only what the second read reports.
    message.clear();
    const QString other
        = client.fetchVersion(QUrl(origin + QString::fromLatin1(kOtherPath)), &message);
    QCOMPARE(other, refused ? QString() : u"other"_s);
    QCOMPARE(message, refused ? client.publicationRefusal() : QString());
    // After a refusal the second document is not even requested; after a plain failure it is read
    // as usual.
    QCOMPARE(server.requestCount(kOtherPath), refused ? 0 : 1);
}

void tst_PublicationCheck::recordFailuresRefuseThePass_data()
{
    QTest::addColumn<bool>("keys");
    QTest::addColumn<HttpTestReply>("record");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("no record")
        << true << HttpTestReply::withStatus(404)
        << u"The publication on the CDN cannot be verified: Download failed: "_s;
    // No signed size exists for the record itself, so the client needs a limit of its own.
    HttpTestReply endless = HttpTestReply::ok("{\"signed\": \"");
    endless.endless = true;
    QTest::newRow("endless record")
        << true << endless << u"The publication record on the CDN is too large."_s;
    // Valid JSON, but with neither payload nor signatures, which counts as damaged and not as
    // unsigned.
    QTest::newRow("damaged record") << true << HttpTestReply::ok("{}") << kDamaged;
    QTest::newRow("launcher without keys: no record read")
        << false << HttpTestReply::withStatus(404) << QString();
}

void tst_PublicationCheck::recordFailuresRefuseThePass()
{
    QFETCH(bool, keys);
    QFETCH(HttpTestReply, record);
    QFETCH(QString, refusal);
    HttpTestServer server([&](const HttpTestRequest& request) {
        if (request.path() == kPublicationPath.toLatin1())
            return record;
        return request.path() == kVersionPath ? HttpTestReply::ok("not what was signed")
                                              : HttpTestReply::withStatus(404);
    });
    // No data folder is set, since no row gets as far as an accepted record whose number would be
    // kept.
    WaitingClient client;
    client.setCdnBase(server.url().toString());
    if (keys)
        client.setTrustedKeys({ m_trusted.publicKey() });
    QCOMPARE(client.checksPublications(), keys);
    client.beginPublication();
    QVERIFY2(client.publicationRefusal().startsWith(refusal)
                 && client.publicationRefusal().isEmpty() == refusal.isEmpty(),
             qPrintable(client.publicationRefusal()));
    // One request with keys, so a failure is not retried within the pass; none without keys.
    QCOMPARE(server.requestCount(kPublicationPath.toLatin1()), keys ? 1 : 0);

    QString error;
    const QString version
        = client.fetchVersion(server.url(QString::fromLatin1(kVersionPath)), &error);
    // Without keys the client hands over whatever the CDN sends, here bytes that no record vouches
    // for.
    QCOMPARE(version, keys ? QString() : u"not what was signed"_s);
    QCOMPARE(error, client.publicationRefusal());
    QCOMPARE(server.requestCount(kVersionPath), keys ? 0 : 1);
}

void tst_PublicationCheck::everyPassReadsTheRecordAgain()
{
    // A restart during one run reads the record anew: a refusal does not stick, and a rollback
    // within the run is refused like one across runs.
    QTemporaryDir data;
    QVERIFY(data.isValid());
    // The handler reads this variable by reference, so each pass changes what the CDN offers;
    // empty means there is no record and the server answers 404.
    QByteArray record;
    HttpTestServer server([&](const HttpTestRequest& request) {
        if (request.path() == kPublicationPath.toLatin1() && !record.isEmpty())
            return HttpTestReply::ok(record);
        return request.path() == kVersionPath ? HttpTestReply::ok(kVersionText)
                                              : HttpTestReply::withStatus(404);
    });
    WaitingClient client;
    client.setCdnBase(server.url().toString());
    client.setDataDir(data.path());
    client.setTrustedKeys({ m_trusted.publicKey() });
    // Runs one whole pass and returns the version text, or the error when nothing was read, so
    // each step below is a single comparison.
    const auto pass = [&](qint64 number) {
        record = number > 0
            ? signedBy(recordOf(number, inDays(1), { { kVersionPath, kVersionText } }),
                       { &m_trusted })
            : QByteArray();
        client.beginPublication();
        QString error;
        const QString version
            = client.fetchVersion(server.url(QString::fromLatin1(kVersionPath)), &error);
        return version.isEmpty() ? error : version;
    };

    // The steps are 0, 2, 3, 2: the first fails for want of a record, the next two are accepted
    // and raise the kept number to 3, and the last is refused because 2 is below 3.
    QVERIFY(pass(0).startsWith(u"The publication on the CDN cannot be verified"_s));
    QCOMPARE(pass(2), u"1.2.3"_s);
    QCOMPARE(pass(3), u"1.2.3"_s);
    QVERIFY(pass(2).startsWith(u"The CDN offers publication 2, older than publication 3"_s));
    QCOMPARE(readFile(data.filePath(kPublicationNumberFile)), "3");
    // Four passes, four requests: neither a failure nor an accepted record is reused by the next
    // pass.
    QCOMPARE(server.requestCount(kPublicationPath.toLatin1()), 4);
}

namespace {

// A chunk index of one file in one chunk.
QByteArray smallChunkIndex()
{
    ChunkedFile file;
    file.digest = QCryptographicHash::hash("file", QCryptographicHash::Sha256);
    file.size = 100;
    // The chunk's 100 equals the file's size, so this one chunk covers the whole file. The digests
    // belong to no real data, because the tests using this index compare its bytes and fetch no
    // chunk.
    file.chunks.append({ QCryptographicHash::hash("chunk", QCryptographicHash::Sha256), 100, 60 });
    return chunkIndexBytes(ChunkSizes::forAverage(64 << 10), { file });
}

} // namespace

void tst_PublicationCheck::chunkIndexIsSignedWithItsDocument_data()
{
    QTest::addColumn<QByteArray>("served"); // the chunk index the CDN serves
    QTest::addColumn<QString>("refusal"); // empty: accepted

    const QByteArray index = smallChunkIndex();
    QByteArray tampered = index;
    // The length stays the same, so the digest must notice. The cast wraps at the end of the
    // range, which still gives a different byte.
    tampered[tampered.size() - 1] = char(tampered.back() + 1);
    QTest::newRow("the signed index") << index << QString();
    QTest::newRow("a tampered index")
        << tampered
        << u"/launcher/vanor/package-x.chunks on the CDN does not match the signed publication."_s;
}

void tst_PublicationCheck::chunkIndexIsSignedWithItsDocument()
{
    QFETCH(QByteArray, served);
    QFETCH(QString, refusal);
    // The record lists a chunk index beside the documents. Launchers that never read the index
    // accept the record as before; one that reads it checks it like any document.
    const QByteArray index = smallChunkIndex();
    const QByteArray indexPath = "/launcher/vanor/package-x.chunks";
    const QByteArray record
        = signedBy(recordOf(3, inDays(1), { { kVersionPath, kVersionText }, { indexPath, index } }),
                   { &m_trusted });
    QTemporaryDir data;
    QVERIFY(data.isValid());
    PublicationCheck check;
    check.setTrustedKeys({ m_trusted.publicKey() });
    QString error;
    QVERIFY2(check.accept(record, data.path(), &error), qPrintable(error));
    QVERIFY(check.matches(QString::fromLatin1(kVersionPath), kVersionText, &error));
    SignedDocument listed;
    QVERIFY(check.expect(QString::fromLatin1(indexPath), &listed, &error));
    QCOMPARE(listed.size, index.size());

    // Has to be announced before the call that logs it. Qt Test also fails the test if the message
    // never comes, so this checks that the refusal is logged.
    if (!refusal.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(u"Publication refused: "_s + refusal));
    const bool matches = check.matches(QString::fromLatin1(indexPath), served, &error);
    QCOMPARE(matches, refusal.isEmpty());
    QCOMPARE(check.refusal(), refusal);
}

void tst_PublicationCheck::installationReadsTheChunkIndexAsSigned_data()
{
    QTest::addColumn<QString>("index"); // how the record and the CDN have it
    QTest::addColumn<bool>("fromChunks");
    QTest::addColumn<QString>("warning"); // the one warning logged; empty: none
    QTest::addColumn<QString>("refusal");

    QTest::newRow("listed") << u"listed"_s << true << QString() << QString();
    // A publication signed before chunk indexes: its files come as they always did.
    QTest::newRow("not listed") << u"not listed"_s << false
                                << u"is not part of the signed publication."_s << QString();
    // The placeholder stands for the SHA-256 of the signed index, which is known only once the
    // test has built the release.
    const QString tampered = u"/launcher/linux/package-%1.chunks on the CDN does not match the "
                             u"signed publication."_s;
    // The index is refused and the pass with it, yet the installation still completes from whole
    // files.
    QTest::newRow("tampered") << u"tampered"_s << false << u"Publication refused: "_s << tampered;
}

void tst_PublicationCheck::installationReadsTheChunkIndexAsSigned()
{
    QFETCH(QString, index);
    QFETCH(bool, fromChunks);
    QFETCH(QString, warning);
    QFETCH(QString, refusal);
    ChunkedRelease release
        = chunkedRelease(u"1"_s, { { u"a.bin"_s, sampleContent(41, 300 << 10) } });
    QHash<QByteArray, QByteArray> documents { { kDocumentFolder + "package.json",
                                                release.document } };
    if (index != u"not listed")
        documents.insert(release.indexPath, release.index);
    if (index == u"tampered") {
        // The record already lists the digest of the true index; only the reply changes, by one
        // bit and with the length kept.
        QByteArray other = release.index;
        other[other.size() - 1] = char(other.back() ^ 1);
        release.replies.insert(release.indexPath, HttpTestReply::ok(other));
        refusal = refusal.arg(PackageClient::sha256Hex(release.index));
    }
    // Added last, when the list of documents is complete, and before the server is given the
    // replies.
    release.replies.insert(
        kPublicationPath.toLatin1(),
        HttpTestReply::ok(signedBy(recordOf(3, inDays(1), documents), { &m_trusted })));
    QTemporaryDir root;
    QVERIFY(root.isValid());
    HttpTestServer server(serving(release.replies));
    WaitingClient client;
    client.setCdnBase(server.url().toString());
    client.setDataDir(root.filePath(u"data"_s));
    client.setTrustedKeys({ m_trusted.publicKey() });
    // The chunk path, whatever the packed file costs.
    client.setChunksAlways(true);
    client.beginPublication();
    QString error;
    const QUrl packageUrl = server.url(QString::fromLatin1(kDocumentFolder) + u"package.json"_s);
    const VelPackageDoc doc = client.fetchPackage(packageUrl, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Capturing starts after the package document is read, so the warnings counted below come from
    // the installation alone.
    LogCapture logs;
    // The files themselves are judged by the signed document's digests, whichever way they come.
    QVERIFY2(client.installPackage(packageUrl, doc, root.filePath(u"vanor"_s), &error),
             qPrintable(error));
    QCOMPARE(readFile(root.filePath(u"vanor/a.bin"_s)), release.contents.value(u"a.bin"_s));
    QCOMPARE(countOf(server.requests(), "/launcher/chunks/") > 0, fromChunks);
    // The release has one file, so going without chunks means exactly one whole-file request, and
    // none when chunks are used.
    QCOMPARE(countOf(server.requests(), "/files/"), fromChunks ? 0 : 1);
    QCOMPARE(client.publicationRefusal(), refusal);
    const QStringList warnings = logs.warnings();
    if (warning.isEmpty()) {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
    } else {
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(warning), qPrintable(warnings.first()));
    }
}

void tst_PublicationCheck::numberIsKeptWithoutFollowingLinks_data()
{
    // What a careless local user left at the number's name; "victim.txt" lies outside the data
    // folder.
    QTest::addColumn<QString>("planted");
    QTest::newRow("a link to a file outside") << u"link"_s;
    QTest::newRow("a dangling link") << u"dangling link"_s;
    QTest::newRow("a FIFO") << u"fifo"_s; // and no waiting for a writer or a reader
}

void tst_PublicationCheck::numberIsKeptWithoutFollowingLinks()
{
    QFETCH(QString, planted);
    QTemporaryDir data;
    QTemporaryDir outside;
    QVERIFY(data.isValid() && outside.isValid());
    const QString numberFile = data.filePath(kPublicationNumberFile);
    const QString victim = outside.filePath(u"victim.txt"_s);
    // Only this row creates the target. The 99 is chosen to be above 7: were it read through the
    // link, the record would be refused as a rollback.
    if (planted == u"link")
        QVERIFY(writeFile(victim, "99"));
    // Opening a FIFO in the ordinary way blocks until the other end is opened, so a careless read
    // or write here would hang the test.
    if (planted == u"fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(numberFile).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(victim, numberFile));

    PublicationCheck check;
    check.setTrustedKeys({ m_trusted.publicKey() });
    check.begin();
    QString error;
    // The number behind a link is not read either: the record is taken as the first one seen.
    QVERIFY2(check.accept(signedBy(recordOf(7, inDays(30)), { &m_trusted }), data.path(), &error),
             qPrintable(error));

    QVERIFY(!QFileInfo(numberFile).isSymLink());
    // Checked besides the link test because isFile follows links, and because a FIFO is no link
    // but no regular file either.
    QVERIFY(QFileInfo(numberFile).isFile());
    QCOMPARE(readFile(numberFile), "7");
    // Writing through the link would have replaced the 99, and through the dangling one would have
    // created the file.
    if (planted == u"link")
        QCOMPARE(readFile(victim), "99");
    else
        QVERIFY(!QFileInfo::exists(victim));
}

// Gives the tests an event loop for their network traffic without needing a display.
QTEST_GUILESS_MAIN(tst_PublicationCheck)
#include "tst_publicationcheck.moc"
