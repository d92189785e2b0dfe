/*
 * Downloads hint documents from a local test server and checks the two forms the client offers: a
 * list of hints with title and rich text, and one joined plain text. Documents without usable
 * hints give an empty result and no error. A failed download gives an empty result with an error
 * and a logged warning, which the tests must announce beforehand.
 */
#include "httptestserver.h"
#include "waitingclient.h"

#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

class tst_PackageHints : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fetchHintList();
    void fetchHintListWithoutUsableEntries();
    void fetchHints_data();
    void fetchHints();
    void downloadFailures_data();
    void downloadFailures();
};

void tst_PackageHints::fetchHintList()
{
    HttpTestServer server;
    // Three entries give two hints: the object keeps its title, the bare string becomes rich text
    // without a title, and the number 7 is skipped.
    server.serveFiles(
        { { "/hints.json",
            R"({"hints":[{"title":"Waystones","richText":"<table><tr><td>W</td></tr></table>"},)"
            R"("Press M.",7]})" } });
    WaitingClient client;
    // Needed for the request to arrive here: the location below names another host, and its
    // hints.json is mapped onto this base.
    client.setCdnBase(server.url().toString());
    QString error = u"untouched"_s;
    const QVector<vanor::app::Hint> hints
        = client.fetchHintList(QUrl(u"https://elsewhere.example/static/hints.json"_s), &error);
    QCOMPARE(error, u"untouched"_s);
    QCOMPARE(hints.size(), 2);
    QCOMPARE(hints.at(0).title, u"Waystones"_s);
    QCOMPARE(hints.at(0).richText, u"<table><tr><td>W</td></tr></table>"_s);
    QCOMPARE(hints.at(1).title, QString());
    QCOMPARE(hints.at(1).richText, u"Press M."_s);
    QCOMPARE(server.requestCount("/hints.json"), 1);
}

void tst_PackageHints::fetchHintListWithoutUsableEntries()
{
    HttpTestServer server;
    // An empty body, and a "hints" value that is an object where a list is expected.
    server.serveFiles({ { "/empty", {} }, { "/object", R"({"hints":{"a":"b"}})" } });
    WaitingClient client;
    for (const QString& path : { u"/empty"_s, u"/object"_s }) {
        QString error;
        QVERIFY(client.fetchHintList(server.url(path), &error).isEmpty());
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
}

void tst_PackageHints::fetchHints_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");

    QTest::newRow("two texts, one blank line between")
        << QByteArray(R"([{"text":"Sell ore in Kharn."},{"text":"Craft at dusk."}])")
        << u"Sell ore in Kharn.\n\nCraft at dusk."_s;
    // The object with an empty "text" adds neither text nor separator, so "B" is followed directly
    // by the content of the next entries. The paragraph tags around C are dropped.
    QTest::newRow("object document, hints and strings")
        << QByteArray(R"({"hints":[{"hint":"A"},"B",{"richText":"<p>C</p>"},{"text":""},"C"]})")
        << u"A\n\nB\n\nC"_s;
    QTest::newRow("one text has no separator") << QByteArray(R"(["Only."])") << u"Only."_s;
    // Unlike an empty text in an object, an empty string is an entry of its own: three entries
    // joined by two blank lines.
    QTest::newRow("empty string entries count") << QByteArray(R"(["","x",""])") << u"\n\nx\n\n"_s;
    QTest::newRow("empty body") << QByteArray() << QString();
    // The array is never closed. Broken hints are passed over silently; the test expects no error
    // for this row either.
    QTest::newRow("invalid JSON") << QByteArray("[\"a\"") << QString();
}

void tst_PackageHints::fetchHints()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, text);
    HttpTestServer server([body](const HttpTestRequest&) { return HttpTestReply::ok(body); });
    WaitingClient client;
    QString error;
    QCOMPARE(client.fetchHints(server.url(u"/hints.json"_s), &error), text);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// A failed download yields nothing, with the transport's message, even when the server sent a
// hint document as its error page.
void tst_PackageHints::downloadFailures_data()
{
    QTest::addColumn<bool>("asList");
    QTest::newRow("fetchHintList") << true;
    QTest::newRow("fetchHints") << false;
}

void tst_PackageHints::downloadFailures()
{
    QFETCH(bool, asList);
    HttpTestServer server([](const HttpTestRequest&) {
        return HttpTestReply::withStatus(404, R"(["<table>not for you</table>"])");
    });
    WaitingClient client;
    const QUrl url = server.url(u"/hints.json"_s);
    // Has to be registered before the call, and the test fails if the message does not come. The
    // URL is escaped because its dots would otherwise match any character.
    QTest::ignoreMessage(
        QtWarningMsg,
        QRegularExpression(u"^Download failed: "_s + QRegularExpression::escape(url.toString())));
    QString error;
    if (asList)
        QVERIFY(client.fetchHintList(url, &error).isEmpty());
    else
        QVERIFY(client.fetchHints(url, &error).isEmpty());
    QVERIFY2(error.startsWith(u"Download failed: "_s), qPrintable(error));
    QVERIFY(error.size() > u"Download failed: "_s.size());

    // Null error pointers are allowed.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Download failed: "_s));
    // Each registration covers one message, and the two calls below log one each.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Download failed: "_s));
    QVERIFY(client.fetchHintList(url, nullptr).isEmpty());
    QVERIFY(client.fetchHints(url, nullptr).isEmpty());
}

QTEST_GUILESS_MAIN(tst_PackageHints)
#include "tst_packagehints.moc"
