/*
 * Runs the client's downloads against local test servers and checks which location is requested,
 * what body and error the caller gets, and what is logged. Locations are first mapped or resolved,
 * then fetched either by blocking calls that fill an error string or by callback forms that need
 * the event loop to run. In both forms an error begins with "Download failed: " and goes to the
 * log as a warning, which LogCapture counts. The servers also stall, cut, redirect and overrun
 * their answers, to show that a transfer ends by itself and ends cleanly.
 */
#include "httptestserver.h"
#include "installfixture.h"
#include "launcher/client/package.h"
#include "logcapture.h"
#include "packageclientaccess.h"
#include "waitingclient.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using Access = PackageClientTestAccess;

class tst_PackageTransport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void setCdnBase_data();
    void setCdnBase();
    void noQtWarnings_data();
    void noQtWarnings();
    void resolve_data();
    void resolve();
    void requestLocation_data();
    void requestLocation();
    void statusAndBody_data();
    void statusAndBody();
    void transportFailures_data();
    void transportFailures();
    void failureIsLoggedExactly();
    void passwordNeverLogged();
    void relativeWithoutCdnBaseFails();
    void httpsToHttpRedirectRefused();
    void fetchOperations();
    void fetchMetadataFailureKeepsDownloadMessage();
    void getAsyncReportsCurrentProgressState();
    void getAsyncWithoutProgressState();
    void getAsyncWithEmptyCallback();
    void getAsyncFailurePassesBody();
    void onlyWebLocationsAreFetched_data();
    void onlyWebLocationsAreFetched();
    void documentBodiesAreBounded_data();
    void documentBodiesAreBounded();
};

// Lets a row carry a whole prepared reply through addColumn and QFETCH.
Q_DECLARE_METATYPE(HttpTestReply)

namespace {

// How the server misbehaves in a case of noQtWarnings.
enum class Misbehaviour
{
    GoneDuringInstall, // stops in the middle of a packed file and is gone, its port closed
    SilentBeforeAnswer, // the start-up's first document: nothing, not even a status line
    SilentInBody, // the start-up's first document: its first bytes, then nothing
    CutInBody, // the start-up's first document: its first bytes, then the connection ends
};

// What Qt logs when it is used in a way it does not expect.
bool isQtComplaint(const QString& message)
{
    // Qt names the class in its own warnings, as in "QIODevice::read", so the class name is enough
    // to recognise one. The client's own messages must therefore not contain these words.
    return message.contains(u"QNetworkReply"_s) || message.contains(u"QIODevice"_s)
        || message.contains(u"Internal problem"_s);
}

} // namespace

Q_DECLARE_METATYPE(Misbehaviour)

void tst_PackageTransport::noQtWarnings_data()
{
    QTest::addColumn<Misbehaviour>("misbehaviour");
    QTest::newRow("server gone during an installation") << Misbehaviour::GoneDuringInstall;
    QTest::newRow("stalled start-up, before the answer") << Misbehaviour::SilentBeforeAnswer;
    QTest::newRow("stalled start-up, in the body") << Misbehaviour::SilentInBody;
    QTest::newRow("start-up cut in the body") << Misbehaviour::CutInBody;
}

// Failures of the network end in our own words only: nothing Qt says about being misused.
void tst_PackageTransport::noQtWarnings()
{
    QFETCH(Misbehaviour, misbehaviour);
    // Three files, so that the installation still has work open when f1, the one in the middle,
    // stops.
    QVector<PublishedFile> files;
    for (int i = 0; i < 3; ++i)
        files.append(publish(u"data/f%1.bin"_s.arg(i), u"files/f%1"_s.arg(i),
                             sampleContent(60 + i, 200000)));
    // The entry's relative "files/f1" resolved against /launcher/linux/package.json.
    const QByteArray stalled = "/launcher/linux/files/f1";
    // Held by pointer so that it can be destroyed in the middle of the installation. The handler
    // refers to files and misbehaviour, which are declared earlier and so outlive the server.
    auto server = std::make_unique<HttpTestServer>([&](const HttpTestRequest& request) {
        for (const PublishedFile& file : std::as_const(files)) {
            if (request.path().endsWith(file.entry.url.toUtf8()))
                return request.path() == stalled
                    ? HttpTestReply::stall(file.packed, file.packed.size() / 2)
                    : HttpTestReply::ok(file.packed);
        }
        // Fifty copies of 16 bytes make 800, so a cut after 10 bytes falls well inside the body.
        // The start-up cases do not get to read it whole.
        HttpTestReply reply = HttpTestReply::ok(QByteArray("{\"packages\": []}").repeated(50));
        switch (misbehaviour) {
        case Misbehaviour::GoneDuringInstall:
            break;
        case Misbehaviour::SilentBeforeAnswer:
            // Ten minutes, far beyond the 20 seconds the test waits, so only the client's own
            // stall limit can end this case.
            reply.delayMs = 600000;
            break;
        case Misbehaviour::SilentInBody:
            reply.cutAfter = 10;
            // Keeps the connection open after the 10 bytes. Without it the connection ends there,
            // which is the CutInBody case.
            reply.hold = true;
            break;
        case Misbehaviour::CutInBody:
            reply.cutAfter = 10;
            break;
        }
        return reply;
    });
    QTemporaryDir root;
    {
        // Created before the client and destroyed after it, so messages from the client's
        // destruction are captured too.
        LogCapture log;
        auto client = std::make_unique<WaitingClient>();
        client->setCdnBase(server->url().toString());
        TransferPolicy policy;
        // One second until a silent transfer counts as stalled, and 1 ms between tries, let the
        // retries run out well within the time allowed below.
        policy.stallSeconds = 1;
        policy.retries = 2;
        policy.backoffMs = 1;
        client->setTransferPolicy(policy);
        bool ended = false;
        QString error;
        if (misbehaviour == Misbehaviour::GoneDuringInstall) {
            VelPackageDoc doc;
            doc.version = u"1"_s;
            for (const PublishedFile& file : std::as_const(files))
                doc.files.append(file.entry);
            client->installPackageAsync(server->url(u"/launcher/linux/package.json"_s), doc,
                                        root.filePath(u"vanor"_s),
                                        [&](bool ok, const QString& text) {
                                            // A failing QVERIFY returns from this lambda only, not
                                            // from the test. ended then stays false and the wait
                                            // below runs into its limit.
                                            QVERIFY(!ok);
                                            error = text;
                                            ended = true;
                                        });
            // The server may go only once f1 has been requested; otherwise the test would cover a
            // refused connection and not a transfer broken in its body.
            QTRY_COMPARE(server->requestCount(stalled), 1);
            QTest::qWait(100); // its first half on the way
            server.reset(); // every connection dropped, and nothing listens any more
        } else {
            client->fetchMetadataAsync([&](const VelMetadata&, const QString& text) {
                error = text;
                ended = true;
            });
        }
        QTRY_VERIFY_WITH_TIMEOUT(ended, 20000);
        QVERIFY2(error.startsWith(u"Download failed: "_s), qPrintable(error));
        // Destroying the client and running the pending events before reading the log makes
        // complaints raised during cleanup count as well.
        client.reset();
        QCoreApplication::processEvents();
        const QStringList messages = log.all();
        for (const QString& message : messages)
            QVERIFY2(!isQtComplaint(message), qPrintable(message));
        // The failure is logged once, in our words, with the location.
        const QStringList warnings = log.warnings();
        // Exactly one line, however many times the transfer was tried.
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(u"Download failed: http://"_s),
                 qPrintable(warnings.first()));
    }
}

void tst_PackageTransport::setCdnBase_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("stored");
    // All trailing slashes go, so that a path starting with "/launcher/" can be appended without
    // doubling the slash.
    QTest::newRow("three slashes") << u"http://cdn.example///"_s << u"http://cdn.example"_s;
    QTest::newRow("path with slash")
        << u"http://cdn.example/root/"_s << u"http://cdn.example/root"_s;
    // The base is kept as text: a QUrl would have turned the scheme and host into lower case.
    QTest::newRow("untouched otherwise")
        << u"HTTP://Cdn.Example/a//b"_s << u"HTTP://Cdn.Example/a//b"_s;
    // Nothing is left, which equals having no CDN base at all.
    QTest::newRow("only slashes") << u"///"_s << QString();
}

void tst_PackageTransport::setCdnBase()
{
    QFETCH(QString, base);
    QFETCH(QString, stored);
    WaitingClient client;
    client.setCdnBase(base);
    QCOMPARE(client.cdnBase(), stored);
}

void tst_PackageTransport::resolve_data()
{
    QTest::addColumn<QString>("cdn");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("expected");

    const QString cdn = u"http://cdn.test"_s;
    // Everything before "/launcher/" is replaced by the CDN base, the "/mirror" folder included.
    QTest::newRow("launcher path mapped")
        << cdn << QString() << u"https://origin.example/mirror/launcher/linux/package.json"_s
        << u"http://cdn.test/launcher/linux/package.json"_s;
    // Cutting at the last occurrence would give /launcher/c.json and lose the folder b.
    QTest::newRow("first /launcher/ wins")
        << cdn << QString() << u"https://o.example/a/launcher/b/launcher/c.json"_s
        << u"http://cdn.test/launcher/b/launcher/c.json"_s;
    QTest::newRow("query and fragment dropped")
        << cdn << QString() << u"https://o.example/launcher/v.txt?sig=abc#top"_s
        << u"http://cdn.test/launcher/v.txt"_s;
    QTest::newRow("port and credentials dropped")
        << cdn << QString() << u"https://u:p@o.example:8443/launcher/v.txt"_s
        << u"http://cdn.test/launcher/v.txt"_s;
    // The base keeps its own path: "/game" followed by "/launcher/v.txt".
    QTest::newRow("cdn base with a path")
        << u"https://cdn.test/game"_s << QString() << u"https://o.example/launcher/v.txt"_s
        << u"https://cdn.test/game/launcher/v.txt"_s;
    // The path is decoded to "a b" and encoded once. Encoding the already encoded form again would
    // turn %20 into %2520 and ask for another file.
    QTest::newRow("encoded path decoded, then encoded again")
        << cdn << QString() << u"https://o.example/launcher/a%20b.json"_s
        << u"http://cdn.test/launcher/a%20b.json"_s;
    QTest::newRow("launcher compared case-sensitively")
        << cdn << QString() << u"https://o.example/Launcher/v.txt"_s
        << u"https://o.example/Launcher/v.txt"_s;
    // Only the file name counts for hints: the folders before it and the query are dropped, and
    // the document is expected directly below the CDN base.
    QTest::newRow("hints anywhere")
        << cdn << QString() << u"https://static.o.example/news/x/hints.json?v=3"_s
        << u"http://cdn.test/hints.json"_s;
    QTest::newRow("hints at the root")
        << cdn << QString() << u"https://o.example/hints.json"_s << u"http://cdn.test/hints.json"_s;
    QTest::newRow("hints followed by more is not mapped")
        << cdn << QString() << u"https://o.example/hints.json.bak"_s
        << u"https://o.example/hints.json.bak"_s;
    // A location that is not mapped keeps its query, in contrast to the mapped ones above.
    QTest::newRow("other absolute location unchanged")
        << cdn << QString() << u"https://o.example/files/a.lzma?x=1"_s
        << u"https://o.example/files/a.lzma?x=1"_s;
    QTest::newRow("empty cdn base keeps absolute")
        << QString() << QString() << u"https://o.example/launcher/v.txt"_s
        << u"https://o.example/launcher/v.txt"_s;
    // The result contains "/launcher/" and would be mapped if it were looked at again. Mapping
    // applies to the location as it was given, so a relative one stays on the host of its
    // document.
    QTest::newRow("relative resolved against base, not mapped")
        << cdn << u"https://o.example/launcher/linux/"_s << u"files/a.lzma"_s
        << u"https://o.example/launcher/linux/files/a.lzma"_s;
    QTest::newRow("relative with launcher not mapped")
        << cdn << u"https://o.example/x/"_s << u"launcher/a"_s
        << u"https://o.example/x/launcher/a"_s;
    // There is nothing to resolve against, and the location is returned as it came. Fetching it
    // then fails, as relativeWithoutCdnBaseFails shows.
    QTest::newRow("relative against empty base stays relative")
        << cdn << QString() << u"launcher/v.txt"_s << u"launcher/v.txt"_s;
}

void tst_PackageTransport::resolve()
{
    QFETCH(QString, cdn);
    QFETCH(QString, base);
    QFETCH(QString, location);
    QFETCH(QString, expected);
    WaitingClient client;
    client.setCdnBase(cdn);
    // The encoded form is compared because toString() would show %20 as a blank and hide an
    // encoding mistake.
    QCOMPARE(QString::fromUtf8(Access::resolve(client, QUrl(base), location).toEncoded()),
             expected);
}

void tst_PackageTransport::requestLocation_data()
{
    QTest::addColumn<QString>("cdnPath"); // path of the CDN base on the test server
    QTest::addColumn<QString>("location");
    QTest::addColumn<QByteArray>("requested");

    // The base is stored as "/game" without its slashes and the launcher path is appended to it.
    // The host in the location does not exist, so a request that was not mapped could not succeed.
    QTest::newRow("absolute mapped onto base path")
        << u"/game//"_s << u"https://elsewhere.invalid/m/launcher/v.txt?q=1"_s
        << QByteArray("/game/launcher/v.txt");
    // The stored base has lost its final slash, so "game" is the last segment and URL resolution
    // replaces it. A mapped location keeps "/game"; a relative one does not.
    QTest::newRow("relative replaces the last segment")
        << u"/game/"_s << u"launcher/v.txt"_s << QByteArray("/launcher/v.txt");
    QTest::newRow("relative below a base that is a folder")
        << u"/a/b"_s << u"c.txt"_s << QByteArray("/a/c.txt");
    // Starts with a slash, so nothing of the base path survives.
    QTest::newRow("root-relative replaces the whole path")
        << u"/game"_s << u"/other/v.txt"_s << QByteArray("/other/v.txt");
}

void tst_PackageTransport::requestLocation()
{
    QFETCH(QString, cdnPath);
    QFETCH(QString, location);
    QFETCH(QByteArray, requested);

    HttpTestServer server([](const HttpTestRequest&) { return HttpTestReply::ok("1.0"); });
    WaitingClient client;
    client.setCdnBase(server.url().toString() + cdnPath);
    QString error;
    QCOMPARE(client.fetchVersion(QUrl(location), &error), u"1.0"_s);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(server.requestCount(), 1);
    // The target is the raw request text including any query, so this also shows that "?q=1" was
    // not sent.
    QCOMPARE(server.requests().first().target, requested);
}

void tst_PackageTransport::statusAndBody_data()
{
    QTest::addColumn<HttpTestReply>("reply");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("fails");

    QTest::newRow("200 with body") << HttpTestReply::ok("hello") << QByteArray("hello") << false;
    // An empty answer with a success status is a valid result and not a failure, as is the 204
    // below.
    QTest::newRow("200 empty") << HttpTestReply::ok({}) << QByteArray() << false;
    QTest::newRow("204") << HttpTestReply::withStatus(204) << QByteArray() << false;
    // The error page must not reach a caller that would parse it as a document. The callback form
    // differs and hands it over, see getAsyncFailurePassesBody.
    QTest::newRow("404 with error page")
        << HttpTestReply::withStatus(404, "<h1>nope</h1>") << QByteArray() << true;
    QTest::newRow("403") << HttpTestReply::withStatus(403, "denied") << QByteArray() << true;
    QTest::newRow("500") << HttpTestReply::withStatus(500, "oops") << QByteArray() << true;
    QTest::newRow("503 empty") << HttpTestReply::withStatus(503) << QByteArray() << true;
}

void tst_PackageTransport::statusAndBody()
{
    QFETCH(HttpTestReply, reply);
    QFETCH(QByteArray, body);
    QFETCH(bool, fails);

    HttpTestServer server([reply](const HttpTestRequest&) { return reply; });
    WaitingClient client;
    LogCapture log;
    // Set beforehand because success has to leave the string as it was; callers can collect the
    // errors of several fetches in one string.
    QString error = u"earlier"_s;
    QCOMPARE(client.fetchDocument(server.url(u"/doc"_s), &error), body);
    if (fails) {
        QVERIFY2(error.startsWith(u"Download failed: "_s), qPrintable(error));
        QCOMPARE(log.warnings().size(), 1);
    } else {
        QCOMPARE(error, u"earlier"_s);
        QVERIFY(log.warnings().isEmpty());
    }
}

void tst_PackageTransport::transportFailures_data()
{
    QTest::addColumn<HttpTestReply>("reply");

    // The 5000 bytes that do arrive must not be returned as if they were the document.
    HttpTestReply cut = HttpTestReply::ok(QByteArray(100000, 'x'));
    cut.cutAfter = 5000;
    QTest::newRow("body cut short of Content-Length") << cut;
    // The row above already holds its own copy, so the same object can be changed for the next
    // one.
    cut.reset = true;
    QTest::newRow("connection reset mid-body") << cut;
    HttpTestReply announced = HttpTestReply::ok("short");
    // Five bytes are sent while 1000 are announced. The orderly close does not make the body
    // complete.
    announced.contentLength = 1000;
    QTest::newRow("closed before the announced length") << announced;
    // Points back to the path that the test requests, so only a limit on the number of redirects
    // can end it.
    QTest::newRow("redirect loop") << HttpTestReply::redirect(QUrl(u"/loop"_s));
}

void tst_PackageTransport::transportFailures()
{
    QFETCH(HttpTestReply, reply);
    HttpTestServer server([reply](const HttpTestRequest&) { return reply; });
    WaitingClient client;
    LogCapture log;
    QString error;
    QVERIFY(client.fetchDocument(server.url(u"/loop"_s), &error).isEmpty());
    QVERIFY2(error.startsWith(u"Download failed: "_s), qPrintable(error));
    QCOMPARE(log.warnings().size(), 1);
}

void tst_PackageTransport::failureIsLoggedExactly()
{
    HttpTestServer server([](const HttpTestRequest&) { return HttpTestReply::withStatus(404); });
    WaitingClient client;
    const QUrl url = server.url(u"/launcher/missing.json"_s);
    // Qt's own description, built from the URL and the reason phrase of the status.
    const QString description
        = u"Error transferring %1 - server replied: Not Found"_s.arg(url.toString());
    // A plain string has to match the whole line. The log puts the location in front of the
    // description, while the error given to the caller holds the description alone.
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(u"Download failed: %1 %2"_s.arg(url.toString(), description)));
    QString error;
    QVERIFY(client.fetchDocument(url, &error).isEmpty());
    QCOMPARE(error, u"Download failed: "_s + description);
}

void tst_PackageTransport::passwordNeverLogged()
{
    HttpTestServer server([](const HttpTestRequest&) { return HttpTestReply::withStatus(404); });
    QUrl url = server.url(u"/secret-doc"_s);
    // The password must appear neither in the error nor in the log. The user name may stay, and
    // the check on the warning expects it in front of the host.
    url.setUserName(u"player"_s);
    url.setPassword(u"hunter2"_s);

    WaitingClient client;
    LogCapture log;
    QString error;
    QVERIFY(client.fetchDocument(url, &error).isEmpty());
    QVERIFY(error.startsWith(u"Download failed: "_s));
    QVERIFY2(!error.contains(u"hunter2"_s), qPrintable(error));
    QCOMPARE(log.warnings().size(), 1);
    QVERIFY2(!log.warnings().first().contains(u"hunter2"_s), qPrintable(log.warnings().first()));
    QVERIFY(log.warnings().first().contains(u"player@127.0.0.1"_s));

    // The callback form logs the same way.
    QString asyncError;
    bool called = false;
    client.getAsync(url, [&](const QByteArray&, const QString& e) {
        asyncError = e;
        called = true;
    });
    QTRY_VERIFY(called);
    QVERIFY(!asyncError.contains(u"hunter2"_s));
    // The capture still holds the line of the blocking call, so the callback form has added
    // exactly one.
    QCOMPARE(log.warnings().size(), 2);
    QVERIFY(!log.warnings().last().contains(u"hunter2"_s));
}

void tst_PackageTransport::relativeWithoutCdnBaseFails()
{
    // No CDN base is set, so the relative location never gains a host. It has to end as an
    // ordinary download failure with one warning.
    WaitingClient client;
    LogCapture log;
    QString error;
    QVERIFY(client.fetchDocument(QUrl(u"launcher/vanormetadata.json"_s), &error).isEmpty());
    QVERIFY2(error.startsWith(u"Download failed: "_s), qPrintable(error));
    QCOMPARE(log.warnings().size(), 1);
}

void tst_PackageTransport::httpsToHttpRedirectRefused()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TestCertificate certificate;
    QString why;
    QVERIFY2(certificate.create(dir.path(), &why), qPrintable(why));
    // Without this trust both https fetches would fail in the handshake, and the refused redirect
    // further down would prove nothing.
    certificate.trustForThisProcess();

    // Declared before the TLS server because that server's handler refers to it.
    HttpTestServer plain([](const HttpTestRequest&) { return HttpTestReply::ok("plain"); });
    HttpTestServer tls;
    tls.useTls(certificate.certificate, certificate.key);
    // Set only now, since the handler needs tls.url() for its redirects and so the server has to
    // exist first.
    tls.setHandler([&](const HttpTestRequest& request) {
        if (request.path() == "/to-https")
            return HttpTestReply::redirect(tls.url(u"/final"_s));
        if (request.path() == "/final")
            return HttpTestReply::ok("secure");
        return HttpTestReply::redirect(plain.url(u"/doc"_s));
    });

    WaitingClient client;
    LogCapture log;
    QString error;
    // https to https is followed...
    QCOMPARE(client.fetchDocument(tls.url(u"/to-https"_s), &error), QByteArray("secure"));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // ...https to plain http is not.
    QVERIFY(client.fetchDocument(tls.url(u"/to-http"_s), &error).isEmpty());
    QVERIFY2(error.startsWith(u"Download failed: "_s), qPrintable(error));
    // No request at all: the redirect was refused before anything went out unencrypted, not after
    // the answer was read.
    QCOMPARE(plain.requestCount(), 0);
    QCOMPARE(log.warnings().size(), 1);

    // http to http redirects are followed.
    HttpTestServer hop(
        [&](const HttpTestRequest&) { return HttpTestReply::redirect(plain.url(u"/doc"_s), 301); });
    error.clear();
    QCOMPARE(client.fetchDocument(hop.url(u"/start"_s), &error), QByteArray("plain"));
    QVERIFY(error.isEmpty());
}

void tst_PackageTransport::fetchOperations()
{
    HttpTestServer server;
    // The version text has a leading blank and a line ending, and the expected "1.4.2" shows that
    // both are trimmed. Each list has a different length, so mixed-up documents would be noticed.
    server.serveFiles({
        { "/launcher/vanormetadata.json",
          R"({"packages":[{"name":"Vanor","builds":[{"os":"linux","architecture":"x86_64"}]}]})" },
        { "/launcher/linux/version.txt", " 1.4.2\r\n" },
        { "/launcher/linux/package.json", R"({"version":"1.4.2","files":[{"localfile":"a"}]})" },
        { "/launcher/linux/assets.json", R"({"files":[{"localfile":"a"},{"localfile":"b"}]})" },
    });
    WaitingClient client;
    // The extra slash must not show up in the request targets, which are looked up by exact path.
    client.setCdnBase(server.url().toString() + u"/"_s);
    QString error;
    QCOMPARE(client.fetchMetadata(&error).packages.value(0).name, u"Vanor"_s);
    // The three calls from here on cover the forms a location can take: absolute on another host
    // and mapped, relative, and starting with a slash. All of them have to end at this server.
    QCOMPARE(
        client.fetchVersion(QUrl(u"https://anywhere.example/launcher/linux/version.txt"_s), &error),
        u"1.4.2"_s);
    QCOMPARE(client.fetchPackage(QUrl(u"launcher/linux/package.json"_s), &error).files.size(), 1);
    QCOMPARE(client.fetchAssetFiles(QUrl(u"/launcher/linux/assets.json"_s), &error).size(), 2);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // One request for each call, with nothing fetched twice or in advance.
    QCOMPARE(server.requestCount(), 4);
    QCOMPARE(server.requests().first().target, QByteArray("/launcher/vanormetadata.json"));
    // No headers beyond what the network layer itself sends.
    QVERIFY(!server.requests().first().headers.contains("authorization"));
}

void tst_PackageTransport::fetchMetadataFailureKeepsDownloadMessage()
{
    HttpTestServer server([](const HttpTestRequest&) { return HttpTestReply::withStatus(500); });
    WaitingClient client;
    client.setCdnBase(server.url().toString());
    LogCapture log;
    QString error;
    // The failed download hands an empty body to the parser, which leaves the message alone. This
    // is the same rule that emptyBodyKeepsError tests on the parser side.
    QVERIFY(client.fetchMetadata(&error).packages.isEmpty());
    QVERIFY2(error.startsWith(u"Download failed: "_s), qPrintable(error));
    QVERIFY(client.fetchVersion(server.url(u"/v"_s), &error).isEmpty());
    QVERIFY(client.fetchPackage(server.url(u"/p"_s), &error).version.isEmpty());
    QVERIFY(error.startsWith(u"Download failed: "_s));
}

void tst_PackageTransport::getAsyncReportsCurrentProgressState()
{
    const QByteArray body(200000, 'a');
    HttpTestServer server([&](const HttpTestRequest&) {
        HttpTestReply reply = HttpTestReply::ok(body);
        reply.delayMs = 50;
        return reply;
    });
    WaitingClient client;
    QSignalSpy spy(&client, &PackageClient::progress);
    // These values must not appear in the last signal; they are replaced below before the event
    // loop has delivered anything.
    Access::setProgressState(client, true, 100, 1000, 1, 3);
    QByteArray received;
    // Tells a callback that reported no error from one that never ran.
    QString error = u"not called"_s;
    client.getAsync(server.url(u"/f"_s), [&](const QByteArray& b, const QString& e) {
        received = b;
        error = e;
    });
    // The installer moves on before the transfer reports: emissions use the values of the moment.
    Access::setProgressState(client, true, 700, 5000, 2, 4);
    QTRY_COMPARE(received.size(), body.size());
    QVERIFY(error.isEmpty());
    QVERIFY(!spy.isEmpty());
    const QList<QVariant> last = spy.last();
    // The bytes of this transfer are added to the count set by the second call: 700 + 200000 =
    // 200700. The total, index and file count pass through unchanged.
    QCOMPARE(last[0].toLongLong(), qint64(700 + body.size()));
    QCOMPARE(last[1].toLongLong(), qint64(5000));
    QCOMPARE(last[2].toInt(), 2);
    QCOMPARE(last[3].toInt(), 4);
}

void tst_PackageTransport::getAsyncWithoutProgressState()
{
    HttpTestServer server(
        [](const HttpTestRequest&) { return HttpTestReply::ok(QByteArray(100000, 'b')); });
    WaitingClient client;
    QSignalSpy spy(&client, &PackageClient::progress);
    bool done = false;
    client.getAsync(server.url(u"/f"_s), [&](const QByteArray&, const QString&) { done = true; });
    QTRY_VERIFY(done);
    // A body of 100000 bytes arrived without a single signal, so a plain document fetch does not
    // move a progress display.
    QVERIFY(spy.isEmpty());
}

void tst_PackageTransport::getAsyncWithEmptyCallback()
{
    HttpTestServer server([](const HttpTestRequest&) { return HttpTestReply::withStatus(404); });
    WaitingClient client;
    LogCapture log;
    // The client has to check for an empty callback before calling it. As nothing reports back,
    // the warning in the log is the only sign that the transfer has ended.
    client.getAsync(server.url(u"/gone"_s), {});
    QTRY_COMPARE(log.warnings().size(), 1);
    QCOMPARE(server.requestCount(), 1);
    // Waits because the reply may be deleted only after the warning was written. A reply left
    // behind would pile up as a child of the client for as long as the client lives.
    QTRY_VERIFY(client.findChildren<QNetworkReply*>().isEmpty()); // the reply was deleted
}

void tst_PackageTransport::getAsyncFailurePassesBody()
{
    HttpTestServer server(
        [](const HttpTestRequest&) { return HttpTestReply::withStatus(500, "error page"); });
    WaitingClient client;
    LogCapture log;
    QByteArray body;
    QString error;
    bool called = false;
    // Callers of this form must look at the error before using the body, since a non-empty body
    // does not mean success.
    client.getAsync(server.url(u"/x"_s), [&](const QByteArray& b, const QString& e) {
        body = b;
        error = e;
        called = true;
    });
    QTRY_VERIFY(called);
    QCOMPARE(body, QByteArray("error page"));
    QVERIFY(error.startsWith(u"Download failed: "_s));
}

void tst_PackageTransport::onlyWebLocationsAreFetched_data()
{
    // "{file}" is a local file whose content would show, "{server}" the test server, which
    // redirects "/to?<location>" there.
    QTest::addColumn<QString>("location");

    QTest::newRow("file: path") << u"file://{file}"_s;
    QTest::newRow("file: with a host") << u"file://localhost{file}"_s;
    // URL schemes ignore case, so a check on the raw text would let this one through.
    QTest::newRow("FILE: in capitals") << u"FILE://{file}"_s;
    // Carries its content in the location itself, the same "9.9.9" as the local file, so any row
    // that is read by mistake gives the same visible text.
    QTest::newRow("data:") << u"data:text/plain,9.9.9"_s;
    QTest::newRow("data: base64") << u"data:;base64,OS45Ljk="_s;
    QTest::newRow("qrc:") << u"qrc:/hints.json"_s;
    QTest::newRow("ftp:") << u"ftp://127.0.0.1/version.txt"_s;
    QTest::newRow("a desktop's own handler") << u"vanor://version.txt"_s;
    // The scheme is allowed, but there is no host to connect to, and it has to be refused with the
    // same message.
    QTest::newRow("http without a host") << u"http:/version.txt"_s;
    // The first location is harmless here; the check has to be applied again to the target of the
    // redirect.
    QTest::newRow("redirect to file:") << u"{server}/to?file://{file}"_s;
    QTest::newRow("redirect to data:") << u"{server}/to?data:text/plain,9.9.9"_s;
}

void tst_PackageTransport::onlyWebLocationsAreFetched()
{
    QFETCH(QString, location);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(u"version.txt"_s);
    QVERIFY(writeFile(file, "9.9.9"));
    // Redirects to whatever follows the question mark: "/to?data:text/plain,9.9.9" leads to
    // "data:text/plain,9.9.9". The decoding undoes any percent-encoding added on the way.
    HttpTestServer server([](const HttpTestRequest& request) {
        const QByteArray target = request.target;
        return HttpTestReply::redirect(QUrl::fromEncoded(
            QByteArray::fromPercentEncoding(target.mid(target.indexOf('?') + 1))));
    });
    const QUrl url(
        location.replace(u"{file}"_s, file).replace(u"{server}"_s, server.url().toString()),
        QUrl::TolerantMode);
    WaitingClient client;
    LogCapture log;

    // Blocking: documents and version texts.
    QString error;
    // A location that was read after all would return "9.9.9" here.
    QCOMPARE(client.fetchVersion(url, &error), QString());
    // A redirect there is told apart from an unknown scheme as a location in a document is.
    const QString refused = u"Only http and https locations are downloaded, not '"_s;
    QVERIFY2(error.startsWith(u"Download failed: "_s + refused), qPrintable(error));
    QCOMPARE(log.warnings().size(), 1);
    QVERIFY2(log.warnings().first().startsWith(u"Download failed: "_s),
             qPrintable(log.warnings().first()));
    QVERIFY2(log.warnings().first().contains(refused), qPrintable(log.warnings().first()));

    // The callback form fails the same way, later and once.
    int calls = 0;
    QString asyncError;
    QByteArray asyncBody;
    client.getAsync(url, [&](const QByteArray& body, const QString& e) {
        ++calls;
        asyncBody = body;
        asyncError = e;
    });
    // The callback must not run inside getAsync, even when the refusal is known at once. Callers
    // can therefore finish setting up their own state after the call.
    QCOMPARE(calls, 0);
    QTRY_COMPARE(calls, 1);
    QCOMPARE(asyncError, error);
    QVERIFY(!asyncBody.contains("9.9.9"));

    // A file entry at such a location fails its installation.
    VelFile entry;
    entry.url = url.toString();
    entry.localfile = u"got.txt"_s;
    // The length of "9.9.9", so the entry cannot fail merely because its size is wrong.
    entry.packedsize = 5;
    error.clear();
    QVERIFY(!Access::installFiles(client, QUrl(), { entry }, dir.filePath(u"install"_s), &error));
    QVERIFY2(error.startsWith(u"Download failed: "_s), qPrintable(error));
    QVERIFY(!QFile::exists(dir.filePath(u"install/got.txt"_s)));
    // Blocking fetch, callback form and installation have logged one warning each.
    QCOMPARE(log.warnings().size(), 3);
}

void tst_PackageTransport::documentBodiesAreBounded_data()
{
    // Without a signed publication nothing but a fixed bound keeps a CDN's endless answer from
    // taking all memory.
    QTest::addColumn<QString>("document"); // "metadata", "version", "package", "assets", "hints"
    QTest::addColumn<HttpTestReply>("reply");
    QTest::addColumn<QString>("error"); // empty: it is read

    const QString documentBound
        = u"Download failed: The document is larger than 64 MiB, far more than any real one"_s;
    const QString versionBound
        = u"Download failed: The document is larger than 64 KiB, far more than any real one"_s;
    // The beginning of a real metadata document, so the first bytes give no reason to stop; only
    // the amount received does.
    HttpTestReply endless = HttpTestReply::ok("{\"packages\": [");
    endless.endless = true;
    QTest::newRow("endless main metadata") << u"metadata"_s << endless << documentBound;
    QTest::newRow("endless package document") << u"package"_s << endless << documentBound;
    QTest::newRow("endless asset list") << u"assets"_s << endless << documentBound;
    QTest::newRow("endless hint document") << u"hints"_s << endless << documentBound;
    HttpTestReply announced = endless;
    // 1LL << 40 bytes is one tebibyte. The announced length must lead to the same message as a
    // body that simply goes on.
    announced.contentLength = 1LL << 40;
    QTest::newRow("main metadata announcing a terabyte")
        << u"metadata"_s << announced << documentBound;

    HttpTestReply endlessVersion = HttpTestReply::ok("2.0");
    endlessVersion.endless = true;
    QTest::newRow("endless version text") << u"version"_s << endlessVersion << versionBound;
    // Three characters plus kVersionTextLimit - 3 blanks make exactly the limit, which is still
    // accepted and trimmed to "2.0". The last row adds one blank and has to fail, so the bound
    // itself is allowed.
    const QByteArray atBound = "2.0" + QByteArray(kVersionTextLimit - 3, ' ');
    QTest::newRow("version text at the bound")
        << u"version"_s << HttpTestReply::ok(atBound) << QString();
    QTest::newRow("version text one byte beyond")
        << u"version"_s << HttpTestReply::ok(atBound + ' ') << versionBound;
}

void tst_PackageTransport::documentBodiesAreBounded()
{
    QFETCH(QString, document);
    QFETCH(HttpTestReply, reply);
    QFETCH(QString, error);

    HttpTestServer server([&](const HttpTestRequest&) { return reply; });
    // Created before the request because the connection may already close during the blocking call
    // below.
    QSignalSpy closed(&server, &HttpTestServer::connectionClosed);
    WaitingClient client;
    client.setCdnBase(server.url().toString());
    // Used by every kind of document except the metadata, whose location the client builds from
    // the CDN base itself. The expected log line below makes the same distinction.
    const QUrl url = server.url(u"/launcher/document"_s);
    LogCapture log;
    QString got;
    bool read = false;
    if (document == u"metadata")
        read = !client.fetchMetadata(&got).packages.isEmpty();
    else if (document == u"version")
        read = client.fetchVersion(url, &got) == u"2.0";
    else if (document == u"package")
        read = !client.fetchPackage(url, &got).version.isEmpty();
    else if (document == u"assets")
        read = !client.fetchAssetFiles(url, &got).isEmpty();
    else
        read = !client.fetchHintList(url, &got).isEmpty();

    // An answer over the bound is not asked for again, since a retry would only load as much once
    // more.
    QCOMPARE(server.requestCount(), 1);
    if (error.isEmpty()) {
        QVERIFY2(read, qPrintable(got));
        QCOMPARE(got, QString());
        return;
    }
    QVERIFY(!read);
    QCOMPARE(got, error);
    // One line for the operator: where and why.
    QVERIFY2(log.warnings().size() == 1, qPrintable(log.warnings().join(u'\n')));
    // The log line puts the location between prefix and reason. "Download failed: " has 17
    // characters, so mid(17) leaves just the reason.
    QCOMPARE(log.warnings().first(),
             u"Download failed: "_s + server.url().toString()
                 + (document == u"metadata" ? u"/launcher/vanormetadata.json"_s
                                            : u"/launcher/document"_s)
                 + u' ' + error.mid(17));
    // Only the launcher can end an endless answer: it let go.
    if (reply.endless)
        QTRY_VERIFY(closed.count() >= 1);
}

QTEST_GUILESS_MAIN(tst_PackageTransport)
#include "tst_packagetransport.moc"
