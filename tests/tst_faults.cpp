// Server faults during an update, seen through the whole window: version 1 is installed, the
// CDN publishes version 2 and then misbehaves in one way. Every case checks what the player
// reads, that each file is its old or its new self, and that a run against the healed CDN
// completes the update.
#include "httptestserver.h"
#include "launcherfixture.h"
#include "logcapture.h"
#include "releasefixture.h"
#include "testcdn.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

using namespace Qt::StringLiterals;
using Access = LauncherWindowTestAccess;

namespace {

Release release(int number)
{
    const bool two = number == 2;
    Release r;
    r.version = QString::number(number);
    r.package = { { u"bin/vanor"_s, sampleContent(10 + number, 3000) },
                  { u"data/unchanged.txt"_s, sampleContent(5, 1200) } };
    r.package.append({ u"data/world.txt"_s, sampleContent(20 + number, 200000) });
    r.package.append(two ? TestFile { u"data/new-in-2.txt"_s, sampleContent(7, 900) }
                         : TestFile { u"data/removed-in-2.txt"_s, sampleContent(8, 700) });
    r.package.append({ u"data/maps/iron-coast.map"_s, sampleContent(30 + number, 80000) });
    r.assetsVersion = u"assets-%1"_s.arg(number);
    r.assets = { { u"assets/sky.png"_s, sampleContent(40 + number, 5000) },
                 { u"assets/sea.png"_s, sampleContent(50 + number, 6000) } };
    return r;
}

const Release& v1()
{
    return builtOnce<release>(1);
}
const Release& v2()
{
    return builtOnce<release>(2);
}

// Where the update stops, as the markers and files show it.
enum class Outcome
{
    Untouched, // nothing was installed: every file and marker as version 1 left them
    PackageStopped, // the package failed: partial marker, old version marker and local copy
    AssetsStopped, // the package is new, the asset installation failed: old stamp
    AssetsSkipped, // the package is new, the assets were silently left as they were
    Complete,
};

struct Place
{
    TestCdn& cdn;
    HttpTestServer* plain; // a second, plain-HTTP server, for redirects to it
    QHash<QString, QByteArray> oldPackedPaths; // version 1's packed files by their localfile
};

// The CDN as the fault leaves it: one or more paths answer differently.
struct Fault
{
    QList<std::pair<QByteArray, HttpTestReply>> overrides;
    QString status; // what the status label shows; "%url" is the CDN's address of `url`
    QString news; // what the news panel shows instead of a hint; empty: a hint
    QByteArray url; // path whose full address goes into the texts
    QString warning; // a warning the fault must log; empty: not checked
};

// The package entry that failed: those before it are new, it and those after are old.
int failingEntry(const Fault& fault, Place& p)
{
    for (qsizetype i = 0; i < v2().package.size(); ++i) {
        if (p.cdn.packedPath(v2().package.at(i).localfile) == fault.url)
            return int(i);
    }
    return -1;
}

using FaultMaker = std::function<Fault(Place&)>;

QString transferError(const char* reason)
{
    return u"Download failed: Error transferring %url - server replied: "_s + QLatin1String(reason);
}

Fault statusFault(const QByteArray& path, int code)
{
    Fault f;
    f.overrides = { { path, HttpTestReply::withStatus(code, "<h1>fault</h1>") } };
    f.url = path;
    f.status = transferError(code == 404 ? "Not Found" : "Internal Server Error");
    return f;
}

// The packed path of version 2's entry at `index`.
QByteArray packedPath(Place& p, int index)
{
    return p.cdn.packedPath(v2().package.at(index).localfile);
}

QByteArray flipBit(QByteArray bytes, qsizetype at)
{
    bytes[at] = char(bytes.at(at) ^ 0x01);
    return bytes;
}

qsizetype positionIn(const QByteArray& bytes, const char* where)
{
    if (qstrcmp(where, "start") == 0)
        return 0;
    return qstrcmp(where, "middle") == 0 ? bytes.size() / 2 : bytes.size() - 1;
}

// The package document with one entry's packed digest and size replaced.
QByteArray documentListing(Place& p, const QString& localfile, const QByteArray& packed)
{
    QJsonObject doc = QJsonDocument::fromJson(p.cdn.served(TestCdn::kPackagePath)).object();
    QJsonArray files = doc.value(u"files"_s).toArray();
    for (QJsonValueRef value : files) {
        QJsonObject entry = value.toObject();
        if (entry.value(u"localfile"_s).toString() != localfile)
            continue;
        entry.insert(u"packedhash"_s, PackageClient::sha256Hex(packed));
        entry.insert(u"packedsize"_s, double(packed.size()));
        value = entry;
    }
    doc.insert(u"files"_s, files);
    return QJsonDocument(doc).toJson();
}

const QString kMiddle = u"data/world.txt"_s;

} // namespace

Q_DECLARE_METATYPE(FaultMaker)
Q_DECLARE_METATYPE(Outcome)

class tst_Faults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void updateUnderFault_data();
    void updateUnderFault();

private:
    QString packageDir() const { return m_data->filePath(u"packages/Vanor"_s); }
    // Starts a window and clicks once unless it offers to play; returns it for inspection.

    QTemporaryDir m_settingsDir;
    QTemporaryDir m_certificateDir;
    TestCertificate m_certificate;
    bool m_haveCertificate = false;
    std::unique_ptr<QTemporaryDir> m_data;
};

void tst_Faults::initTestCase()
{
    isolateLauncherSettings(m_settingsDir.path());
    QString error;
    m_haveCertificate = m_certificate.create(m_certificateDir.path(), &error);
    if (m_haveCertificate)
        m_certificate.trustForThisProcess();
    else
        qWarning("no test certificate, https rows skip: %s", qPrintable(error));
}

void tst_Faults::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
    QSettings().setValue(u"eulaAccepted"_s, true);
}

void tst_Faults::updateUnderFault_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<FaultMaker>("make");
    QTest::addColumn<Outcome>("outcome");

    const auto row = [](const char* name, Outcome outcome, FaultMaker make, bool tls = false) {
        QTest::newRow(name) << tls << make << outcome;
    };

    // Documents. The metadata's failure shows in the status line, never as a hint, and stops
    // everything; the version texts' failures show nowhere.
    struct Document
    {
        const char* name;
        const char* path;
        Outcome outcome;
        bool shown; // its failure reaches the player as a text
    };
    const Document documents[] = {
        { "metadata", TestCdn::kMetadataPath, Outcome::Untouched, true },
        { "version text", TestCdn::kVersionPath, Outcome::Complete, false },
        { "package document", TestCdn::kPackagePath, Outcome::Untouched, true },
        // Every document is read before anything is installed: nothing changes.
        { "asset document", TestCdn::kAssetsPath, Outcome::Untouched, true },
        { "asset version text", TestCdn::kAssetsVersionPath, Outcome::AssetsSkipped, false },
    };
    for (const Document& d : documents) {
        for (const int code : { 404, 500 }) {
            const QByteArray name = QByteArray(d.name) + ' ' + QByteArray::number(code);
            row(name.constData(), d.outcome, [d, code](Place&) {
                Fault f = statusFault(d.path, code);
                if (!d.shown)
                    f.status.clear();
                return f;
            });
        }
    }

    // Packed files: the first, a middle and the last entry of the package, and an asset.
    for (const int index : { 0, 2, 4 }) {
        for (const int code : { 404, 500 }) {
            const QByteArray name = "package file " + QByteArray::number(index + 1) + " of 5, "
                + QByteArray::number(code);
            row(name.constData(), Outcome::PackageStopped,
                [index, code](Place& p) { return statusFault(packedPath(p, index), code); });
        }
    }
    row("asset file 500", Outcome::AssetsStopped,
        [](Place& p) { return statusFault(p.cdn.packedPath(v2().assets.at(1).localfile), 500); });

    // The transfer of the middle file breaks off.
    row("connection reset in the middle of a body", Outcome::PackageStopped, [](Place& p) {
        const QByteArray path = packedPath(p, 2);
        HttpTestReply reply = HttpTestReply::ok(p.cdn.served(path));
        reply.cutAfter = reply.body.size() / 2;
        reply.reset = true;
        return Fault { { { path, reply } }, u"Download failed: Connection closed"_s, {}, path, {} };
    });
    row("body cut short of its Content-Length", Outcome::PackageStopped, [](Place& p) {
        const QByteArray path = packedPath(p, 2);
        HttpTestReply reply = HttpTestReply::ok(p.cdn.served(path));
        reply.cutAfter = reply.body.size() - 100;
        return Fault { { { path, reply } }, u"Download failed: Connection closed"_s, {}, path, {} };
    });

    // Damaged bytes. The packed digest catches every flipped bit.
    for (const char* where : { "start", "middle", "end" }) {
        const QByteArray name = QByteArrayLiteral("one bit flipped at the ") + where;
        row(name.constData(), Outcome::PackageStopped, [where](Place& p) {
            const QByteArray path = packedPath(p, 2);
            const QByteArray served = p.cdn.served(path);
            const QByteArray damaged = flipBit(served, positionIn(served, where));
            return Fault { { { path, HttpTestReply::ok(damaged) } },
                           u"Download failed: "_s + kMiddle,
                           {},
                           path,
                           u"packed hash mismatch for %1 (%2 bytes)"_s.arg(kMiddle).arg(
                               damaged.size()) };
        });
    }
    row("more bytes than the document lists", Outcome::PackageStopped, [](Place& p) {
        const QByteArray path = packedPath(p, 2);
        const QByteArray longer = p.cdn.served(path) + QByteArray(64, '\0');
        // Nothing beyond the packed size is read.
        return Fault { { { path, HttpTestReply::ok(longer) } },
                       u"Download failed: The server sends more than the file holds"_s,
                       {},
                       path,
                       {} };
    });
    // A damaged file published with its own digest gets past the packed check: the unpacker
    // refuses it, since a flipped bit breaks the stream's properties, its data or the range
    // coder's final state.
    for (const char* where : { "start", "middle", "end" }) {
        const QByteArray name
            = QByteArrayLiteral("one bit flipped at the ") + where + ", published with its digest";
        row(name.constData(), Outcome::PackageStopped, [where](Place& p) {
            const QByteArray path = packedPath(p, 2);
            const QByteArray served = p.cdn.served(path);
            const QByteArray damaged = flipBit(served, positionIn(served, where));
            Fault f;
            f.overrides = { { path, HttpTestReply::ok(damaged) },
                            { TestCdn::kPackagePath,
                              HttpTestReply::ok(documentListing(p, kMiddle, damaged)) } };
            f.status = u"Failed to decompress file downloaded from files/"_s
                + QString::fromLatin1(path.mid(path.lastIndexOf('/') + 1));
            return f;
        });
    }
    // A stale mirror: version 1's packed file under version 2's name, listed with its packed
    // digest. It unpacks, and the unpacked digest refuses it.
    row("an old file under the new name and its packed digest", Outcome::PackageStopped,
        [](Place& p) {
            const QByteArray path = packedPath(p, 2);
            const QByteArray stale = p.cdn.served(p.oldPackedPaths.value(kMiddle));
            return Fault { { { path, HttpTestReply::ok(stale) },
                             { TestCdn::kPackagePath,
                               HttpTestReply::ok(documentListing(p, kMiddle, stale)) } },
                           u"Download failed: "_s + kMiddle,
                           {},
                           path,
                           {} };
        });

    // Redirects.
    row("redirect loop", Outcome::PackageStopped, [](Place& p) {
        const QByteArray path = packedPath(p, 2);
        return Fault {
            { { path, HttpTestReply::redirect(p.cdn.server().url(QString::fromLatin1(path))) } },
            u"Download failed: Too many redirects"_s,
            {},
            path,
            {}
        };
    });
    row(
        "https location redirected to plain http", Outcome::PackageStopped,
        [](Place& p) {
            const QByteArray path = packedPath(p, 2);
            p.plain->setHandler([served = p.cdn.served(path)](const HttpTestRequest&) {
                return HttpTestReply::ok(served);
            });
            return Fault { { { path,
                               HttpTestReply::redirect(p.plain->url(QString::fromLatin1(path))) } },
                           u"Download failed: Insecure redirect"_s,
                           {},
                           path,
                           {} };
        },
        true);
    row("a redirect within the CDN is followed", Outcome::Complete, [](Place& p) {
        const QByteArray path = packedPath(p, 2);
        const QByteArray moved = "/launcher/moved/world.lzma";
        return Fault {
            { { path, HttpTestReply::redirect(p.cdn.server().url(QString::fromLatin1(moved))) },
              { moved, HttpTestReply::ok(p.cdn.served(path)) } },
            {},
            {},
            path,
            {}
        };
    });
    row("a pause before the answer is waited out", Outcome::Complete, [](Place& p) {
        const QByteArray path = packedPath(p, 2);
        HttpTestReply reply = HttpTestReply::ok(p.cdn.served(path));
        reply.delayMs = 1500;
        return Fault { { { path, reply } }, {}, {}, path, {} };
    });
}

void tst_Faults::updateUnderFault()
{
    QFETCH(bool, tls);
    QFETCH(FaultMaker, make);
    QFETCH(Outcome, outcome);
    if (tls && !m_haveCertificate)
        QSKIP("the openssl tool could not make a test certificate");

    TestCdn cdn;
    HttpTestServer plain;
    if (tls)
        cdn.server().useTls(m_certificate.certificate, m_certificate.key);
    publishRelease(cdn, v1());
    {
        const auto first = runOnce(cdn, m_data->path());
        QVERIFY_NO_PROBLEMS(problemsComplete(packageDir(), v1(), v1()));
    }
    const QByteArray localCopy1 = readFile(QDir(packageDir()).filePath(kLocalCopy));
    Place place { cdn, &plain, {} };
    for (const TestFile& file : v1().package)
        place.oldPackedPaths.insert(file.localfile, cdn.packedPath(file.localfile));

    publishRelease(cdn, v2());
    const Fault fault = make(place);
    for (const auto& [path, reply] : fault.overrides)
        cdn.override(path, reply);
    const QString url = cdn.server().url(QString::fromLatin1(fault.url)).toString();

    {
        LogCapture log;
        const auto launcher = runOnce(cdn, m_data->path());
        QCOMPARE(launcher->status(), QString(fault.status).replace(u"%url"_s, url));
        if (fault.news.isEmpty())
            QVERIFY2(!launcher->news().contains(u"failed"_s), qPrintable(launcher->news()));
        else
            QCOMPARE(launcher->news(), QString(fault.news).replace(u"%url"_s, url));
        if (!fault.warning.isEmpty())
            QVERIFY2(log.warnings().contains(fault.warning),
                     qPrintable(log.warnings().join(u'\n')));
        QVERIFY(!Access::busy(*launcher->window));
    }

    const QString dir = packageDir();
    QVERIFY_NO_PROBLEMS(problemsBetween(dir, v1(), v2()));
    const QString dirVersion = QString::fromUtf8(readFile(QDir(dir).filePath(kVersionMarker)));
    const QString stamp = QString::fromUtf8(readFile(QDir(dir).filePath(kAssetStamp)));
    switch (outcome) {
    case Outcome::Untouched:
        QCOMPARE(filesNotAt(dir, v1().package), QStringList());
        QCOMPARE(readFile(QDir(dir).filePath(kLocalCopy)), localCopy1);
        QVERIFY(!QFile::exists(QDir(dir).filePath(kPartialMarker)));
        QCOMPARE(dirVersion, v1().version);
        QCOMPARE(stamp, v1().assetsVersion);
        break;
    case Outcome::PackageStopped:
        QCOMPARE(readFile(QDir(dir).filePath(kLocalCopy)), localCopy1);
        QCOMPARE(readFile(QDir(dir).filePath(kPartialMarker)), v2().version.toUtf8());
        QCOMPARE(dirVersion, v1().version);
        QCOMPARE(stamp, v1().assetsVersion);
        if (const int failed = failingEntry(fault, place); failed >= 0) {
            for (int i = 0; i < v2().package.size(); ++i) {
                const TestFile& file = v2().package.at(i);
                const QByteArray onDisk = readFile(QDir(dir).filePath(file.localfile));
                QByteArray old;
                for (const TestFile& before : v1().package)
                    old = before.localfile == file.localfile ? before.content : old;
                QVERIFY2(onDisk == (i < failed ? file.content : old), qPrintable(file.localfile));
            }
        }
        QVERIFY(!filesNotAt(dir, v2().package).isEmpty());
        break;
    case Outcome::AssetsStopped:
    case Outcome::AssetsSkipped:
        QVERIFY_NO_PROBLEMS(problemsComplete(dir, { v2().version, v2().package, {}, {} }, v1()));
        QCOMPARE(stamp, v1().assetsVersion);
        if (outcome == Outcome::AssetsSkipped)
            QCOMPARE(filesNotAt(dir, v1().assets), QStringList());
        break;
    case Outcome::Complete:
        QVERIFY_NO_PROBLEMS(problemsComplete(dir, v2(), v1()));
        break;
    }

    // The CDN heals; the next run completes the update and every file verifies.
    for (const auto& [path, reply] : fault.overrides)
        cdn.clearOverride(path);
    const auto rerun = runOnce(cdn, m_data->path());
    QCOMPARE(rerun->status(), QString());
    QCOMPARE(rerun->skin(), u"Green/Play"_s);
    QVERIFY_NO_PROBLEMS(problemsComplete(dir, v2(), v1()));
}

QTEST_MAIN(tst_Faults)
#include "tst_faults.moc"
