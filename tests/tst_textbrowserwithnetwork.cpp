/*
 * Drives the text panel against local test servers and checks what it fetches, how often it
 * renders, and what it refuses to load or open. A typical test sets HTML with pictures, waits on
 * the server's request count or on textChanged, then asks loadResource what the panel holds for a
 * URL. The expected textChanged counts depend on where the spy is created: before the first
 * setHtml they include that call, after it they don't. Tests for things that must not happen wait
 * a little before they count, so that a late request or rendering would still be seen.
 */
#include "httptestserver.h"
#include "installfixture.h"
#include "launcher/ui/textbrowserwithnetwork.h"
#include "logcapture.h"
#include "openwatch.h"
#include "resourceanswer.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <sys/stat.h>

using namespace Qt::StringLiterals;
using shared::QTextBrowserWithNetwork;

namespace {

// The tests tell pictures apart by their size, which describeResource reports, so the colour
// matters only where red marks a leak.
QByteArray png(QSize size, QColor colour = QColor(0x80, 0x40, 0x20))
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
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

// Records the links handed to the desktop.
class LinkRecorder : public QObject
{
    Q_OBJECT

public:
    // Links in the order they were opened, so a link opened twice would show as well.
    QList<QUrl> opened;

public Q_SLOTS:
    // QDesktopServices finds this slot by the name "open", given as a string in
    // linksOpenOnlyOnTheWeb(), so renaming it breaks that test without a compile error.
    void open(const QUrl& url) { opened.append(url); }
};

// Sets `html` again and again until `done` holds or five seconds have passed; returns how
// often it set it, or -1 when `done` never held.
template<typename Done>
int setUntil(QTextBrowserWithNetwork& browser, const QString& html, Done done)
{
    // 100 rounds of 50 ms are the five seconds.
    for (int sets = 0; sets < 100; ++sets) {
        // Asked before setting, so the result is 0 when the condition holds from the start. The
        // caller adds this number to its expected renderings, so it has to be exact.
        if (done())
            return sets;
        browser.setHtml(html);
        // Runs the event loop, without which neither the browser nor the server in this process
        // would get anywhere.
        QTest::qWait(50);
    }
    // The last round's wait may have fulfilled the condition, so it is asked once more.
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
    void nothingLocalIsRead_data();
    void nothingLocalIsRead();
    void linksOpenOnlyOnTheWeb_data();
    void linksOpenOnlyOnTheWeb();
    void imageSizeIsBounded_data();
    void imageSizeIsBounded();
    void picturesKeptAreBounded_data();
    void picturesKeptAreBounded();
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
    // Created after setHtml, so the single signal awaited below is the rendering that follows the
    // download.
    QSignalSpy rendered(&browser, &QTextBrowserWithNetwork::textChanged);

    QTRY_COMPARE(rendered.count(), 1);
    QCOMPARE(server.requestCount("/tall.png"), 1);
    // Both places now lay out at the picture's real height.
    QVERIFY(browser.document()->size().height() >= 90);

    // Later layouts of the same content are answered from memory.
    browser.setHtml(html);
    // Time for a second download or another rendering to show up. The count may rise only by the
    // setHtml above, from 1 to 2.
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
        // Answers after 0, 60 and 120 ms. A panel that rendered for each arrival would signal
        // three times.
        reply.delayMs = path == "/1.png" ? 0 : path == "/2.png" ? 60 : 120;
        return reply;
    });
    QTextBrowserWithNetwork browser;
    browser.resize(400, 300);
    browser.show();
    browser.setHtml(img(server.url(u"/1.png"_s)) + img(server.url(u"/2.png"_s))
                    + img(server.url(u"/3.png"_s)));
    // Leaves out the signal of setHtml itself: the one rendering counted is that of the finished
    // batch.
    QSignalSpy rendered(&browser, &QTextBrowserWithNetwork::textChanged);

    QTRY_COMPARE(rendered.count(), 1);
    // Longer than the slowest answer takes, so a second rendering would be caught.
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
    // -1 stands in the rows whose answer is not cut; 0 cuts right after the headers, 10 inside the
    // picture's bytes.
    QTest::addColumn<qint64>("cutAfter");
    QTest::addColumn<bool>("stalls"); // at the cut, the connection stays open and silent

    QTest::newRow("not found") << 404 << QByteArray("missing") << qint64(-1) << false;
    QTest::newRow("server error") << 500 << QByteArray() << qint64(-1) << false;
    QTest::newRow("empty body") << 200 << QByteArray() << qint64(-1) << false;
    QTest::newRow("cut short") << 200 << png(QSize(8, 8)) << qint64(10) << false;
    QTest::newRow("stalled after the headers") << 200 << png(QSize(8, 8)) << qint64(0) << true;
    QTest::newRow("stalled in the middle") << 200 << png(QSize(8, 8)) << qint64(10) << true;
}

void tst_TextBrowserWithNetwork::failedImageIsFetchedAgain()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(qint64, cutAfter);
    QFETCH(bool, stalls);

    // The handler refers to the row's values by reference. They are declared before the server and
    // so outlive it.
    HttpTestServer server([&](const HttpTestRequest&) {
        HttpTestReply reply = HttpTestReply::withStatus(status, body);
        reply.cutAfter = cutAfter;
        reply.hold = stalls;
        return reply;
    });
    // The watchdog ends a silent picture after a second here, well within setUntil's time.
    qputenv("ZEPHYN_STALL_SECONDS", "1");
    // A failing QVERIFY or QCOMPARE returns from the test at once; the guard removes the variable
    // on that path too, so later tests run without it.
    const auto restore = qScopeGuard([] { qunsetenv("ZEPHYN_STALL_SECONDS"); });
    LogCapture log;
    QTextBrowserWithNetwork browser;
    browser.resize(300, 200);
    browser.show();
    const QString html = img(server.url(u"/broken.png"_s));
    // Created before the first setHtml, which therefore counts as one of the renderings expected
    // below.
    QSignalSpy rendered(&browser, &QTextBrowserWithNetwork::textChanged);

    browser.setHtml(html);
    // The first request has to be in before the repeats start, otherwise the threshold of two
    // below would not show a second attempt.
    QTRY_COMPARE(server.requestCount("/broken.png"), 1);
    // Setting the content again asks the server again once the failure is in.
    const int sets
        = setUntil(browser, html, [&] { return server.requestCount("/broken.png") >= 2; });
    // -1 means the picture was not asked for again within the five seconds.
    QVERIFY(sets >= 0);
    QTest::qWait(100);
    // Failures render nothing of their own and say nothing.
    QCOMPARE(rendered.count(), 1 + sets);
    QVERIFY2(log.warnings().isEmpty(), qPrintable(log.warnings().join(u'\n')));
}

void tst_TextBrowserWithNetwork::relativeSourceIsNeverRequested()
{
    HttpTestServer server;
    // The server has all three pictures, so a relative source resolved against it would be
    // requested and counted.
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
    // Both relative sources came before the remote one in the HTML, so requests for them would
    // have been counted by now.
    QCOMPARE(server.requestCount(), 1);
    QCOMPARE(server.requests().first().path(), QByteArray("/good.png"));
}

void tst_TextBrowserWithNetwork::resourcesOutsideTheNetwork_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("gives");

    const int image = QTextDocument::ImageResource;
    QTest::newRow("qrc image") << image << u"qrc:/images/launcher/Icon_Play.png"_s
                               << u"picture 34x34"_s;
    // QUrl turns the scheme into lower case, so this must give the same picture as the row above.
    QTest::newRow("qrc image with capitals in the scheme")
        << image << u"QRC:/images/launcher/Icon_Play.png"_s << u"picture 34x34"_s;
    QTest::newRow("qrc, not a picture")
        << image << u"qrc:/documents/vanor-eula.md"_s << u"nothing"_s;
    // Being built into the program is not enough: only pictures are given out, no other type of
    // resource.
    QTest::newRow("qrc style sheet") << int(QTextDocument::StyleSheetResource)
                                     << u"qrc:/styles/textbrowser-links.qss"_s << u"nothing"_s;
    QTest::newRow("style sheet over http")
        << int(QTextDocument::StyleSheetResource) << u"{server}/news.css"_s << u"nothing"_s;
    QTest::newRow("html over http")
        << int(QTextDocument::HtmlResource) << u"{server}/news.html"_s << u"nothing"_s;
    QTest::newRow("ftp image") << image << u"ftp://127.0.0.1/picture.png"_s << u"nothing"_s;
    QTest::newRow("relative image") << image << u"picture.png"_s << u"nothing"_s;
    // With a single slash the URL has the scheme http but an empty host, so checking the scheme
    // alone would let it through.
    QTest::newRow("http image without a host") << image << u"http:/picture.png"_s << u"nothing"_s;
}

void tst_TextBrowserWithNetwork::resourcesOutsideTheNetwork()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    QFETCH(QString, gives);

    // Answers any path with success, so "nothing" in the http rows comes from the panel's refusal
    // and not from a failed download.
    HttpTestServer server([](const HttpTestRequest&) { return HttpTestReply::ok("a { }"); });
    QTextBrowserWithNetwork browser;
    const QUrl url(name.replace(u"{server}"_s, server.url().toString()));
    QCOMPARE(describeResource(browser.loadResource(type, url)), gives);
    // A request would leave only once the event loop runs, so the count is taken after a wait.
    QTest::qWait(100);
    QCOMPARE(server.requestCount(), 0);
}

void tst_TextBrowserWithNetwork::nothingLocalIsRead_data()
{
    // "{dir}" is a folder holding "picture.png" (red), "style.css" (red text on red), a FIFO
    // "fifo" and a folder "sub"; it is the probe's working folder. "{file}" stands for the
    // picture where a picture is asked for and for the style sheet elsewhere.
    QTest::addColumn<QString>("name");

    QTest::newRow("absolute path") << u"{dir}/{file}"_s;
    QTest::newRow("file: URL") << u"file://{dir}/{file}"_s;
    QTest::newRow("file: URL with a host") << u"file://localhost{dir}/{file}"_s;
    QTest::newRow("relative") << u"{file}"_s;
    QTest::newRow("relative with dot segments") << u"./sub/../{file}"_s;
    // Opening a FIFO for reading blocks until someone writes to it, so a panel that tried would
    // hang.
    QTest::newRow("FIFO") << u"{dir}/fifo"_s;
    QTest::newRow("FIFO, relative") << u"fifo"_s;
    QTest::newRow("FIFO, file: URL") << u"file://{dir}/fifo"_s;
    // Reading this device never reaches an end. It lies outside the watched folder, so here it is
    // the probe's finishing and its report that count.
    QTest::newRow("/dev/zero") << u"/dev/zero"_s;
    QTest::newRow("/dev/zero, file: URL") << u"file:///dev/zero"_s;
    QTest::newRow("data: URL") << u"data:{data}"_s;
    QTest::newRow("a desktop's own scheme") << u"zephyn-test:{dir}/{file}"_s;
}

void tst_TextBrowserWithNetwork::nothingLocalIsRead()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray red = png(QSize(40, 40), Qt::red);
    // Red on red: if the style sheet were applied, the colour would show in what the probe
    // renders.
    const QByteArray css = "p, a, td, body { color: #ff0000; background-color: #ff0000; "
                           "font-size: 40px; }";
    QVERIFY(writeFile(dir.filePath(u"picture.png"_s), red));
    // The files are written before the watch below begins, so the test's own writes are not taken
    // for reads by the panel.
    QVERIFY(writeFile(dir.filePath(u"style.css"_s), css));
    QVERIFY(mkfifo(QFile::encodeName(dir.filePath(u"fifo"_s)).constData(), 0600) == 0);
    QVERIFY(QDir(dir.path()).mkdir(u"sub"_s));

    // Whatever opens a file in the folder shows up here.
    OpenWatch watch({ dir.path(), dir.filePath(u"sub"_s) });
    QVERIFY(watch.isValid());

    // Works on a copy of the row's name, as replace() changes its string and both arguments of the
    // probe start from the same pattern.
    const auto named = [&](const QString& file, const QByteArray& data) {
        return QString(name)
            .replace(u"{dir}"_s, dir.path())
            .replace(u"{file}"_s, file)
            .replace(u"{data}"_s, QString::fromLatin1(data));
    };
    // A process of its own can have the folder as its working directory, which the relative rows
    // need, and if it blocks on a FIFO, waitForFinished gives up after two minutes instead of the
    // whole test hanging.
    QProcess probe;
    probe.setWorkingDirectory(dir.path());
    probe.start(QStringLiteral(BROWSERPROBE),
                { named(u"picture.png"_s, "image/png;base64," + red.toBase64()),
                  named(u"style.css"_s, "text/css," + css.toPercentEncoding()) });
    QVERIFY(probe.waitForFinished(120000));
    const QByteArray report = probe.readAllStandardOutput();
    // A crash or an error exit would leave an empty report and no opened files, so this is checked
    // before either is judged.
    QVERIFY2(
        probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0,
        qPrintable(u"the probe ended with %1 (%2): %3"_s.arg(probe.exitCode())
                       .arg(probe.exitStatus() == QProcess::NormalExit ? u"exit"_s : u"killed"_s)
                       .arg(QString::fromLocal8Bit(probe.readAllStandardError()))));

    const QStringList opened = watch.opened();
    QVERIFY2(opened.isEmpty(), qPrintable(opened.join(u", ")));

    const QJsonObject shown = QJsonDocument::fromJson(report).object();
    const QJsonObject resources = shown.value(u"resources"_s).toObject();
    // A report that cannot be parsed becomes an empty object and the loop below would pass without
    // checking anything. Five entries prove that the probe did ask.
    QCOMPARE(resources.keys().size(), 5);
    for (const QString& type : resources.keys())
        QVERIFY2(resources.value(type).toString() == u"nothing",
                 qPrintable(type + u": "_s + resources.value(type).toString()));
    QVERIFY2(shown.value(u"red"_s).toArray().isEmpty(), report.constData());
}

void tst_TextBrowserWithNetwork::linksOpenOnlyOnTheWeb_data()
{
    QTest::addColumn<QString>("href");
    QTest::addColumn<bool>("opened");

    QTest::newRow("http") << u"http://vanor.example/news"_s << true;
    QTest::newRow("https") << u"https://vanor.example/news?a=1#b"_s << true;
    QTest::newRow("HTTPS in capitals") << u"HTTPS://vanor.example/"_s << true;
    QTest::newRow("file: URL") << u"file:///etc/passwd"_s << false;
    QTest::newRow("absolute path") << u"/etc/passwd"_s << false;
    QTest::newRow("relative") << u"page.html"_s << false;
    QTest::newRow("fragment") << u"#top"_s << false;
    QTest::newRow("mailto") << u"mailto:player@vanor.example"_s << false;
    QTest::newRow("javascript") << u"javascript:alert(1)"_s << false;
    QTest::newRow("a desktop's own handler") << u"steam://run/1"_s << false;
    QTest::newRow("data:") << u"data:text/html,<b>x</b>"_s << false;
    QTest::newRow("ftp") << u"ftp://vanor.example/file"_s << false;
    QTest::newRow("http without a host") << u"http:/news"_s << false;
}

void tst_TextBrowserWithNetwork::linksOpenOnlyOnTheWeb()
{
    QFETCH(QString, href);
    QFETCH(bool, opened);

    LinkRecorder desktop;
    // "file" is taken over for each row because a path without a scheme could be turned into a
    // file URL on its way to the desktop.
    QStringList schemes { u"http"_s, u"https"_s, u"file"_s };
    // QUrl gives the scheme in lower case, so the row with HTTPS in capitals finds "https" already
    // listed.
    const QString scheme = QUrl(href).scheme();
    if (!scheme.isEmpty() && !schemes.contains(scheme))
        schemes.append(scheme);
    // While the handlers are set, these schemes end up at the recorder and not in a real program
    // of the desktop.
    for (const QString& s : std::as_const(schemes))
        QDesktopServices::setUrlHandler(s, &desktop, "open");

    QTextBrowserWithNetwork browser;
    browser.resize(300, 100);
    // Escaped because the data: row contains angle brackets, which would otherwise be read as
    // markup.
    browser.setHtml(u"<p><a href=\"%1\">the link</a></p>"_s.arg(href.toHtmlEscaped()));
    browser.show();
    // The click needs a laid-out, visible window, as its place is computed from the text's
    // position.
    QVERIFY(QTest::qWaitForWindowExposed(&browser));
    const QString before = browser.toHtml();
    QSignalSpy clicked(&browser, &QTextBrowser::anchorClicked);
    QTextCursor cursor(browser.document());
    // Position 3 lies just behind "the" in "the link", well inside the anchor.
    cursor.setPosition(3);
    QTest::mouseClick(browser.viewport(), Qt::LeftButton, {}, browser.cursorRect(cursor).center());
    QTest::qWait(50);

    // Done before the comparisons, since a failing one returns at once and would leave handlers
    // pointing to the destroyed recorder.
    for (const QString& s : std::as_const(schemes))
        QDesktopServices::unsetUrlHandler(s);
    // Without this, a click that missed the text would pass each row that expects nothing to open.
    QCOMPARE(clicked.count(), 1); // the click reached the link
    QCOMPARE(desktop.opened, opened ? QList<QUrl> { QUrl(href) } : QList<QUrl>());
    // The panel itself stays where it was.
    QVERIFY(browser.source().isEmpty());
    // Following a link inside the panel would replace its content, so the same HTML shows that no
    // refused link was loaded in place.
    QCOMPARE(browser.toHtml(), before);
}

void tst_TextBrowserWithNetwork::imageSizeIsBounded_data()
{
    QTest::addColumn<HttpTestReply>("reply");
    QTest::addColumn<bool>("shown");

    // Taken from the class, so the rows at and beyond the limit move with it.
    const qint64 bound = QTextBrowserWithNetwork::kMaxImageBytes;
    const QByteArray picture = png(QSize(20, 60));
    // Bytes after a PNG's end do not change the picture.
    const auto paddedTo = [&](qint64 size) -> QByteArray {
        // The padding makes the download exactly `size` bytes long while it still decodes to
        // 20x60; `size` must not be below the picture's own length.
        return picture + QByteArray(size - picture.size(), 'p');
    };

    QTest::newRow("at the bound") << HttpTestReply::ok(paddedTo(bound)) << true;
    QTest::newRow("one byte beyond") << HttpTestReply::ok(paddedTo(bound + 1)) << false;
    // This answer does not end by itself and announces no length, so the panel has to count what
    // arrives.
    HttpTestReply endless = HttpTestReply::ok(picture);
    endless.endless = true;
    QTest::newRow("endless, no length announced") << endless << false;
    // 2 to the power of 40 bytes, announced up front: the length alone is enough to refuse it.
    endless.contentLength = 1LL << 40;
    QTest::newRow("endless, a terabyte announced") << endless << false;
    HttpTestReply announced = HttpTestReply::ok(picture);
    // The smallest announced length that is too large. The body goes on without end, so waiting
    // for it to finish would not work.
    announced.contentLength = bound + 1;
    announced.endless = true;
    QTest::newRow("announced one byte beyond") << announced << false;
}

void tst_TextBrowserWithNetwork::imageSizeIsBounded()
{
    QFETCH(HttpTestReply, reply);
    QFETCH(bool, shown);

    HttpTestServer server([&](const HttpTestRequest&) { return reply; });
    QSignalSpy closed(&server, &HttpTestServer::connectionClosed);
    QTextBrowserWithNetwork browser;
    browser.resize(300, 200);
    browser.show();
    const QUrl url = server.url(u"/picture.png"_s);
    const QString html = img(url);
    // Counts from the first setHtml on. The 2 expected below means that call and the picture's
    // arrival when it is shown, but two setHtml calls and no arrival when it is refused.
    QSignalSpy rendered(&browser, &QTextBrowserWithNetwork::textChanged);
    browser.setHtml(html);
    QTRY_COMPARE(server.requestCount(), 1);

    // Asked as soon as the server has the request. For refused pictures this must already be
    // nothing, and asking must not start a second download.
    const QString gives = describeResource(browser.loadResource(QTextDocument::ImageResource, url));
    if (shown) {
        QTRY_COMPARE(rendered.count(), 2);
        QCOMPARE(describeResource(browser.loadResource(QTextDocument::ImageResource, url)),
                 u"picture 20x60"_s);
        return;
    }
    // Only the browser can end these transfers: it let go beyond the bound, and for good.
    QTRY_VERIFY_WITH_TIMEOUT(closed.count() >= 1, 30000);
    QCOMPARE(gives, u"nothing"_s);
    // Contrast with failedImageIsFetchedAgain(): a failed picture is tried again when the content
    // is set again, a picture that is too large is not.
    browser.setHtml(html);
    QCOMPARE(describeResource(browser.loadResource(QTextDocument::ImageResource, url)),
             u"nothing"_s);
    QTest::qWait(100);
    QCOMPARE(server.requestCount(), 1);
    QCOMPARE(rendered.count(), 2);
}

void tst_TextBrowserWithNetwork::picturesKeptAreBounded_data()
{
    // Pictures a CDN may send that are small as bytes and large once decoded, or many large
    // ones: the panel keeps what fits its bounds and shows nothing for the rest, for good.
    QTest::addColumn<QList<QByteArray>>("pictures"); // served as /0.png, /1.png, ...
    QTest::addColumn<int>("shown");

    // Rows are built from the class's own limits, so they stay at the edge when those change.
    const int side = QTextBrowserWithNetwork::kMaxImageSide;
    QTest::newRow("as wide and high as allowed")
        << QList<QByteArray> { png(QSize(side, side)) } << 1;
    QTest::newRow("one pixel wider") << QList<QByteArray> { png(QSize(side + 1, 1)) } << 0;
    QTest::newRow("one pixel higher") << QList<QByteArray> { png(QSize(1, side + 1)) } << 0;
    QTest::newRow("bytes that are no picture") << QList<QByteArray> { "no picture" } << 0;
    // Four of these fill the budget of decoded pixels.
    const qint64 perPicture = qint64(side) * side;
    // Rounds down to whole pictures. The product is computed as qint64, so it cannot overflow an
    // int.
    const int fit = int(QTextBrowserWithNetwork::kMaxKeptPixels / perPicture);
    QTest::newRow("more pixels than the budget")
        << QList<QByteArray>(fit + 2, png(QSize(side, side))) << fit;
    // As bytes, four of these fit; the others are refused on the way or once they are in.
    const QByteArray large = png(QSize(20, 60)).leftJustified(7 * 1024 * 1024, 'p');
    // Each picture is padded to 7 MiB but decodes to only 20x60, so this row runs into the limit
    // on bytes long before the one on pixels.
    const int fitBytes = int(QTextBrowserWithNetwork::kMaxKeptBytes / large.size());
    // Two pictures more than fit, as in the pixel row. They have equal bytes but different URLs,
    // and each URL counts against the budget.
    QTest::newRow("more bytes than the budget")
        << QList<QByteArray>(fitBytes + 2, large) << fitBytes;
}

void tst_TextBrowserWithNetwork::picturesKeptAreBounded()
{
    QFETCH(QList<QByteArray>, pictures);
    QFETCH(int, shown);

    // Each connection ends with its picture, so the ends tell when every download is over.
    HttpTestServer server([&](const HttpTestRequest& request) {
        // The path carries the index: "/3.png" loses its slash, "3" is what stands before the dot,
        // and pictures[3] is served.
        HttpTestReply reply
            = HttpTestReply::ok(pictures.value(request.path().mid(1).split('.').value(0).toInt()));
        reply.headers.append({ QByteArray("Connection"), QByteArray("close") });
        return reply;
    });
    QSignalSpy closed(&server, &HttpTestServer::connectionClosed);
    QTextBrowserWithNetwork browser;
    browser.resize(300, 200);
    browser.show();
    QList<QUrl> urls;
    QString html;
    for (qsizetype i = 0; i < pictures.size(); ++i) {
        urls.append(server.url(u"/%1.png"_s.arg(i)));
        html += img(urls.last());
    }
    browser.setHtml(html);
    // Each picture is asked for once, those beyond the budget included, as their size is not known
    // before the answer.
    QTRY_COMPARE(server.requestCount(), int(pictures.size()));

    // Counts the URLs whose resource is described with the given beginning. It asks the panel
    // itself, so it also checks that refused pictures cause no new request.
    const auto count = [&](const QString& what) {
        int n = 0;
        for (const QUrl& url : std::as_const(urls))
            n += describeResource(browser.loadResource(QTextDocument::ImageResource, url))
                     .startsWith(what);
        return n;
    };
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), int(pictures.size()), 30000);
    // The server may see a connection close before the panel has dealt with the picture, so the
    // number is awaited and not read once.
    QTRY_COMPARE(count(u"picture"_s), shown);
    // Setting the content again must neither drop kept pictures nor give refused ones a second
    // chance.
    browser.setHtml(html);
    QTest::qWait(100);
    QCOMPARE(count(u"picture"_s), shown);
    // What was refused is not asked for again.
    QCOMPARE(server.requestCount(), int(pictures.size()));
}

void tst_TextBrowserWithNetwork::redirects()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TestCertificate certificate;
    QString why;
    QVERIFY2(certificate.create(dir.path(), &why), qPrintable(why));
    // Comes before the browser connects, since it would otherwise reject the test's own
    // certificate and no redirect would be reached.
    certificate.trustForThisProcess();

    HttpTestServer plain(
        [](const HttpTestRequest&) { return HttpTestReply::ok(png(QSize(5, 5))); });
    HttpTestServer tls;
    tls.useTls(certificate.certificate, certificate.key);
    // Set after construction because the handler needs the server's own URL for its first
    // redirect.
    tls.setHandler([&](const HttpTestRequest& request) {
        if (request.path() == "/moved.png")
            return HttpTestReply::redirect(tls.url(u"/final.png"_s));
        if (request.path() == "/final.png")
            return HttpTestReply::ok(png(QSize(6, 6)));
        // Any other path, here "/down.png", is sent to the server without TLS.
        return HttpTestReply::redirect(plain.url(u"/insecure.png"_s));
    });

    QTextBrowserWithNetwork browser;
    browser.resize(300, 200);
    browser.show();
    QSignalSpy rendered(&browser, &QTextBrowserWithNetwork::textChanged);
    browser.setHtml(img(tls.url(u"/moved.png"_s)) + img(tls.url(u"/down.png"_s)));
    QTRY_COMPARE(tls.requestCount("/final.png"), 1);
    QTRY_VERIFY(tls.requestCount("/down.png") >= 1);
    // Leaves time for a request to the plain server, which would arrive only after the redirect
    // has been handled.
    QTest::qWait(200);
    // https to https is followed, https down to http is not.
    QCOMPARE(plain.requestCount(), 0);
    // The picture is kept under the URL the HTML named, not the one it was redirected to. 6x6 is
    // the size served at "/final.png"; the plain server's would be 5x5.
    QCOMPARE(describeResource(
                 browser.loadResource(QTextDocument::ImageResource, tls.url(u"/moved.png"_s))),
             u"picture 6x6"_s);
}

// The panel is a widget, so the tests need the full application object that this macro creates
// when widgets are in use.
QTEST_MAIN(tst_TextBrowserWithNetwork)
#include "tst_textbrowserwithnetwork.moc"
