/*
 * Runs the launcher window against a test CDN and checks what its hint panel shows after the
 * start-up flow: a hint from the feed, a built-in one when the feed has no rich hint, or the
 * unchanged panel when neither has one or the flow fails. Each case sets up the CDN's replies
 * first, then makes the launcher, calls Access::start and reads the result from the widgets. A
 * fresh data folder and reset settings before every run keep the cases apart. The last case leaves
 * the panel and checks that markup in a version or file name is not rendered.
 */
#include "app/hints.h"
#include "launcherfixture.h"
#include "logcapture.h"
#include "openwatch.h"

#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

using namespace Qt::StringLiterals;
using Access = LauncherWindowTestAccess;

namespace {

// One feed entry as compact JSON. QJsonDocument escapes the quotes inside the markup; the caller
// adds the array brackets.
QByteArray tableHint(const QString& title, const QString& text)
{
    const QString richText
        = u"<table><tr><td><p><img src=\"/images/hints/x.png\" width=\"80\" height=\"80\"></p></td>"
          u"<td><p>"_s
        + text + u"</p></td></tr></table>"_s;
    return QJsonDocument(QJsonObject { { u"title"_s, title }, { u"richText"_s, richText } })
        .toJson(QJsonDocument::Compact);
}

} // namespace

class tst_HintPanel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cdnHintShown_data();
    void cdnHintShown();
    void builtInHintReplacesPoorFeed_data();
    void builtInHintReplacesPoorFeed();
    void nothingChangesWithoutAnyRichHint();
    void flowEndingEarlyNeverFillsThePanel();
    void cdnTextsShowAsText_data();
    void cdnTextsShowAsText();

private:
    // Found by object name, so the name here has to stay in step with the window's.
    QString captionOf(const Launcher& launcher) const
    {
        return launcher.window->findChild<QGroupBox*>(u"hintBox"_s)->title();
    }
    QString html(const Launcher& launcher) const
    {
        return launcher.window->findChild<QTextBrowser*>(u"news"_s)->toHtml();
    }

    // A member, because the redirected settings have to outlast every test function.
    QTemporaryDir m_settingsDir;
    std::unique_ptr<QTemporaryDir> m_data;
};

void tst_HintPanel::initTestCase()
{
    isolateLauncherSettings(m_settingsDir.path());
}

// QtTest calls this before each data row too, so the rows of one function do not share a data
// folder either.
void tst_HintPanel::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
    resetLauncherSettings();
}

void tst_HintPanel::cdnHintShown_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("caption");
    QTest::newRow("titled") << u"Mind the tide"_s << u"Mind the tide"_s;
    // Without a title the box falls back to its plain caption.
    QTest::newRow("untitled") << QString() << u"Hint"_s;
}

void tst_HintPanel::cdnHintShown()
{
    QFETCH(QString, title);
    QFETCH(QString, caption);
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, { { u"a.txt"_s, "a" } });
    // A feed of one entry leaves the random draw no choice, so caption and text can be compared
    // exactly.
    cdn.setHints("[" + tableHint(title, u"The Iron Coast floods at dusk."_s) + "]");
    Launcher launcher(cdn, m_data->path());

    // Shown on every pass of the start-up flow, each time downloaded anew.
    for (int pass = 1; pass <= 2; ++pass) {
        Access::start(*launcher.window);
        QCOMPARE(captionOf(launcher), caption);
        QVERIFY(launcher.news().contains(u"The Iron Coast floods at dusk."_s));
        // Its image is rebased onto the CDN base.
        QVERIFY2(html(launcher).contains(cdn.base() + u"/images/hints/x.png"_s),
                 qPrintable(html(launcher)));
        // One request after the first pass, two after the second: a feed kept from the first pass
        // would leave the count at 1.
        QCOMPARE(cdn.requestCount("/hints.json"), pass);
    }
}

// Feeds that offer no rich hint, each for another reason. All must end in the same fallback, so
// the rows carry no expected result.
void tst_HintPanel::builtInHintReplacesPoorFeed_data()
{
    QTest::addColumn<HttpTestReply>("reply");
    QTest::newRow("plain paragraphs only") << HttpTestReply::ok(
        "[{\"title\":\"Plain\",\"richText\":\"<p>No picture here.</p>\"},\"also plain\"]");
    QTest::newRow("missing") << HttpTestReply::withStatus(404);
    QTest::newRow("not a hint document") << HttpTestReply::ok("{\"hints\": 3}");
    QTest::newRow("empty") << HttpTestReply::ok({});
}

void tst_HintPanel::builtInHintReplacesPoorFeed()
{
    QFETCH(HttpTestReply, reply);
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, { { u"a.txt"_s, "a" } });
    cdn.override("/hints.json", reply);
    Launcher launcher(cdn, m_data->path());
    LogCapture log;
    Access::start(*launcher.window);

    // The draw is random, so the caption only has to be one of the built-in titles.
    QStringList builtInTitles;
    for (const vanor::app::Hint& hint : vanor::app::loadBundledHints())
        builtInTitles.append(hint.title);
    QVERIFY(builtInTitles.size() >= 200);
    QVERIFY2(builtInTitles.contains(captionOf(launcher)), qPrintable(captionOf(launcher)));
    QVERIFY(!launcher.news().contains(u"No picture here."_s));
    // Built-in hints name their images by root-relative paths too, and these get the same CDN
    // base.
    QVERIFY(html(launcher).contains(cdn.base() + u"/images/"_s));
}

void tst_HintPanel::nothingChangesWithoutAnyRichHint()
{
    TestCdn cdn;
    cdn.publishPackage(u"1.0"_s, { { u"a.txt"_s, "a" } });
    cdn.override("/hints.json", HttpTestReply::ok("[\"plain only\"]"));
    Launcher launcher(cdn, m_data->path());
    const QString before = launcher.news();

    Q_CLEANUP_RESOURCE(launcher_hints); // a build without the built-in document
    Access::start(*launcher.window);
    // Both values are read now but compared only once the resource is back: a failed QCOMPARE
    // returns at once and would leave later tests without the built-in hints.
    const QString after = launcher.news();
    const QString afterCaption = captionOf(launcher);
    Q_INIT_RESOURCE(launcher_hints);

    QCOMPARE(after, before);
    QCOMPARE(afterCaption, u"Hint"_s);
}

void tst_HintPanel::flowEndingEarlyNeverFillsThePanel()
{
    TestCdn cdn;
    // Fails the flow at the metadata, before the feed is asked for, as the request count of 0
    // confirms.
    cdn.override(TestCdn::kMetadataPath, HttpTestReply::withStatus(500));
    Launcher launcher(cdn, m_data->path());
    LogCapture log;
    Access::start(*launcher.window);
    QCOMPARE(cdn.requestCount("/hints.json"), 0);
    // The failure is the status line's, not the hint's.
    QVERIFY(launcher.status().startsWith(u"Download failed: "_s));
    QVERIFY(launcher.news().isEmpty());
    QCOMPARE(captionOf(launcher), u"Hint"_s);
}

// `where` says which CDN text carries the markup, `label` is the object name of the QLabel that
// ends up showing it.
void tst_HintPanel::cdnTextsShowAsText_data()
{
    QTest::addColumn<QString>("where"); // "version" or "file name"
    QTest::addColumn<QString>("label");
    QTest::newRow("published version") << u"version"_s << u"version"_s;
    QTest::newRow("file name in a failure") << u"file name"_s << u"status"_s;
}

void tst_HintPanel::cdnTextsShowAsText()
{
    // Texts from the CDN that look like rich text naming a local picture: a label that took them
    // as rich text would load the picture.
    QFETCH(QString, where);
    QFETCH(QString, label);
    QImage red(120, 40, QImage::Format_RGB32);
    red.fill(Qt::red);
    const QString pictures = m_data->filePath(u"pictures"_s);
    QVERIFY(QDir().mkpath(pictures));
    QVERIFY(red.save(pictures + u"/red.png"_s));
    const QString text = u"<img src=\"%1/red.png\" width=\"120\" height=\"40\">"_s.arg(pictures);

    TestCdn cdn;
    if (where == u"version") {
        cdn.publishPackage(text, { { u"a.txt"_s, "a" } });
    } else {
        // The file's name is the markup itself; the failed download brings it into the status
        // text.
        cdn.publishPackage(u"1.0"_s, { { text, "a" } });
        // As long as the packed bytes, so that their digest is what refuses them.
        const QByteArray path = cdn.packedPath(text);
        cdn.override(path, HttpTestReply::ok(QByteArray(cdn.served(path).size(), 'x')));
    }
    Launcher launcher(cdn, m_data->filePath(u"data"_s));
    LogCapture log;
    // Starts after the picture is saved, so the test's own write does not count, and before the
    // window is shown, so its first paint does.
    OpenWatch watch({ pictures });
    QVERIFY(watch.isValid());
    launcher.window->show();
    Access::start(*launcher.window);
    if (where == u"file name")
        launcher.click();
    // Forces a paint, by which a label showing rich text would have loaded the picture.
    launcher.window->grab();
    // A label too narrow for the text shows it whole in its tooltip.
    auto* shownIn = launcher.window->findChild<QLabel*>(label);
    if (!shownIn->toolTip().isEmpty()) {
        // QToolTip decides for itself whether a text is rich, so the tooltip is really shown while
        // the watch still runs.
        QToolTip::showText(shownIn->mapToGlobal(QPoint(1, 1)), shownIn->toolTip(), shownIn);
        QTRY_VERIFY(QToolTip::isVisible());
        QToolTip::hideText();
    }

    const QString shown = label == u"status" ? launcher.status() : launcher.version();
    // Only the end is compared, as a label may put words of its own before the text.
    QVERIFY2(shown.endsWith(text), qPrintable(shown));
    QCOMPARE(watch.opened(), QStringList());
}

QTEST_MAIN(tst_HintPanel)
#include "tst_hintpanel.moc"
