#include "httptestserver.h"
#include "launcher/textbrowserwithnetwork.h"
#include "logcapture.h"

#include <QBuffer>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

using namespace Qt::StringLiterals;
using shared::QTextBrowserWithNetwork;

namespace {

QByteArray png(QSize size)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(QColor(0x80, 0x40, 0x20));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QString img(const QUrl& url)
{
    return u"<img src=\""_s + url.toString() + u"\">"_s;
}

// Sets `html` again and again until `done` holds or five seconds have passed; returns how
// often it set it, or -1 when `done` never held.
template<typename Done>
int setUntil(QTextBrowserWithNetwork& browser, const QString& html, Done done)
{
    for (int sets = 0; sets < 100; ++sets) {
        if (done())
            return sets;
        browser.setHtml(html);
        QTest::qWait(50);
    }
    return done() ? 100 : -1;
}

} // namespace

class tst_TextBrowserWithNetwork : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameImageTwiceDownloadsOnce();
    void batchIsRenderedOnceAfterTheLast();
    void failedImageIsFetchedAgain_data();
    void failedImageIsFetchedAgain();
    void relativeSourceIsNeverRequested();
    void resourcesOutsideTheNetwork_data();
    void resourcesOutsideTheNetwork();
    void redirects();
};

void tst_TextBrowserWithNetwork::sameImageTwiceDownloadsOnce()
{
    HttpTestServer server;
    server.serveFiles({ { "/tall.png", png(QSize(40, 90)) } });
    QTextBrowserWithNetwork browser;
    browser.resize(400, 300);
    browser.show();
    const QString html = u"<p>"_s + img(server.url(u"/tall.png"_s)) + u" and "_s
        + img(server.url(u"/tall.png"_s)) + u"</p>"_s;
    browser.setHtml(html);
    QSignalSpy rendered(&browser, &QTextBrowserWithNetwork::textChanged);

    QTRY_COMPARE(rendered.count(), 1);
    QCOMPARE(server.requestCount("/tall.png"), 1);
    // Both places now lay out at the picture's real height.
    QVERIFY(browser.document()->size().height() >= 90);

    // Later layouts of the same content are answered from memory.
    browser.setHtml(html);
    QTest::qWait(100);
    QCOMPARE(server.requestCount("/tall.png"), 1);
    QCOMPARE(rendered.count(), 2);
}

void tst_TextBrowserWithNetwork::batchIsRenderedOnceAfterTheLast()
{
    // The answers come in at different moments, so the first two arrive alone.
    HttpTestServer server([](const HttpTestRequest& request) {
        const QByteArray path = request.path();
        HttpTestReply reply = HttpTestReply::ok(png(QSize(20, 30)));
        reply.delayMs = path == "/1.png" ? 0 : path == "/2.png" ? 60 : 120;
        return reply;
    });
    QTextBrowserWithNetwork browser;
    browser.resize(400, 300);
    browser.show();
    browser.setHtml(img(server.url(u"/1.png"_s)) + img(server.url(u"/2.png"_s))
                    + img(server.url(u"/3.png"_s)));
    QSignalSpy rendered(&browser, &QTextBrowserWithNetwork::textChanged);

    QTRY_COMPARE(rendered.count(), 1);
    QTest::qWait(200);
    QCOMPARE(rendered.count(), 1);
    QCOMPARE(server.requestCount("/1.png"), 1);
    QCOMPARE(server.requestCount("/2.png"), 1);
    QCOMPARE(server.requestCount("/3.png"), 1);
    QCOMPARE(server.requestCount(), 3);
}

void tst_TextBrowserWithNetwork::failedImageIsFetchedAgain_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("cutAfter");

    QTest::newRow("not found") << 404 << QByteArray("missing") << qint64(-1);
    QTest::newRow("server error") << 500 << QByteArray() << qint64(-1);
    QTest::newRow("empty body") << 200 << QByteArray() << qint64(-1);
    QTest::newRow("cut short") << 200 << png(QSize(8, 8)) << qint64(10);
}

void tst_TextBrowserWithNetwork::failedImageIsFetchedAgain()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(qint64, cutAfter);

    HttpTestServer server([&](const HttpTestRequest&) {
        HttpTestReply reply = HttpTestReply::withStatus(status, body);
        reply.cutAfter = cutAfter;
        return reply;
    });
    LogCapture log;
    QTextBrowserWithNetwork browser;
    browser.resize(300, 200);
    browser.show();
    const QString html = img(server.url(u"/broken.png"_s));
    QSignalSpy rendered(&browser, &QTextBrowserWithNetwork::textChanged);

    browser.setHtml(html);
    QTRY_COMPARE(server.requestCount("/broken.png"), 1);
    // Setting the content again asks the server again once the failure is in.
    const int sets
        = setUntil(browser, html, [&] { return server.requestCount("/broken.png") >= 2; });
    QVERIFY(sets >= 0);
    QTest::qWait(100);
    // Failures render nothing of their own and say nothing.
    QCOMPARE(rendered.count(), 1 + sets);
    QVERIFY2(log.warnings().isEmpty(), qPrintable(log.warnings().join(u'\n')));
}

void tst_TextBrowserWithNetwork::relativeSourceIsNeverRequested()
{
    HttpTestServer server;
    server.serveFiles({ { "/good.png", png(QSize(10, 10)) },
                        { "/relative.png", png(QSize(10, 10)) },
                        { "/rooted.png", png(QSize(10, 10)) } });
    QTextBrowserWithNetwork browser;
    browser.resize(300, 200);
    browser.show();
    QSignalSpy rendered(&browser, &QTextBrowserWithNetwork::textChanged);
    browser.setHtml(u"<img src=\"relative.png\"><img src=\"/rooted.png\">"_s
                    + img(server.url(u"/good.png"_s)));

    // The remote one arriving and rendering is the sign that the layout asked for all three.
    QTRY_COMPARE(rendered.count(), 2);
    QCOMPARE(server.requestCount(), 1);
    QCOMPARE(server.requests().first().path(), QByteArray("/good.png"));
}

void tst_TextBrowserWithNetwork::resourcesOutsideTheNetwork_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("decodes");

    QTest::newRow("qrc image") << int(QTextDocument::ImageResource)
                               << u"qrc:/images/launcher/Icon_Play.png"_s << QSize(34, 34);
    QTest::newRow("qrc image with capitals in the scheme")
        << int(QTextDocument::ImageResource) << u"QRC:/images/launcher/Icon_Play.png"_s
        << QSize(34, 34);
    QTest::newRow("style sheet over http")
        << int(QTextDocument::StyleSheetResource) << u"{server}/news.css"_s << QSize();
    QTest::newRow("html over http")
        << int(QTextDocument::HtmlResource) << u"{server}/news.html"_s << QSize();
    QTest::newRow("ftp image") << int(QTextDocument::ImageResource)
                               << u"ftp://127.0.0.1/picture.png"_s << QSize();
    QTest::newRow("relative image")
        << int(QTextDocument::ImageResource) << u"picture.png"_s << QSize();
}

void tst_TextBrowserWithNetwork::resourcesOutsideTheNetwork()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    QFETCH(QSize, decodes);

    HttpTestServer server([](const HttpTestRequest&) { return HttpTestReply::ok("a { }"); });
    QTextBrowserWithNetwork browser;
    const QUrl url(name.replace(u"{server}"_s, server.url().toString()));
    const QVariant result = browser.loadResource(type, url);
    if (decodes.isValid())
        QCOMPARE(QImage::fromData(result.toByteArray()).size(), decodes);
    else
        QVERIFY(!result.isValid() || result.toByteArray().isEmpty());
    QTest::qWait(100);
    QCOMPARE(server.requestCount(), 0);
}

void tst_TextBrowserWithNetwork::redirects()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TestCertificate certificate;
    QString why;
    QVERIFY2(certificate.create(dir.path(), &why), qPrintable(why));
    certificate.trustForThisProcess();

    HttpTestServer plain(
        [](const HttpTestRequest&) { return HttpTestReply::ok(png(QSize(5, 5))); });
    HttpTestServer tls;
    tls.useTls(certificate.certificate, certificate.key);
    tls.setHandler([&](const HttpTestRequest& request) {
        if (request.path() == "/moved.png")
            return HttpTestReply::redirect(tls.url(u"/final.png"_s));
        if (request.path() == "/final.png")
            return HttpTestReply::ok(png(QSize(6, 6)));
        return HttpTestReply::redirect(plain.url(u"/insecure.png"_s));
    });

    QTextBrowserWithNetwork browser;
    browser.resize(300, 200);
    browser.show();
    QSignalSpy rendered(&browser, &QTextBrowserWithNetwork::textChanged);
    browser.setHtml(img(tls.url(u"/moved.png"_s)) + img(tls.url(u"/down.png"_s)));
    QTRY_COMPARE(tls.requestCount("/final.png"), 1);
    QTRY_VERIFY(tls.requestCount("/down.png") >= 1);
    QTest::qWait(200);
    // https to https is followed, https down to http is not.
    QCOMPARE(plain.requestCount(), 0);
    QCOMPARE(QImage::fromData(
                 browser.loadResource(QTextDocument::ImageResource, tls.url(u"/moved.png"_s))
                     .toByteArray())
                 .size(),
             QSize(6, 6));
}

QTEST_MAIN(tst_TextBrowserWithNetwork)
#include "tst_textbrowserwithnetwork.moc"
