#include "launcher/package.h"
#include "launcherfixture.h"
#include "launcherwindowaccess.h"
#include "zephyn/buildconfig.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <optional>

using namespace Qt::StringLiterals;
using Access = LauncherWindowTestAccess;

// Takes the compiled-in resources away for one scope, as if they had not been built in.
struct WithoutResources
{
    WithoutResources() { Q_CLEANUP_RESOURCE(launcher_assets); }
    ~WithoutResources() { Q_INIT_RESOURCE(launcher_assets); }
    WithoutResources(const WithoutResources&) = delete;
    WithoutResources& operator=(const WithoutResources&) = delete;
};

namespace {

struct Rule
{
    QString selector;
    QStringList declarations;
};

// Just enough of a style-sheet reader for our own files: rules without nesting or comments.
QList<Rule> rules(const QString& sheet)
{
    QList<Rule> result;
    const QStringList blocks = sheet.split(u'}');
    for (const QString& block : blocks) {
        const qsizetype open = block.indexOf(u'{');
        if (open < 0) {
            if (!block.trimmed().isEmpty())
                result.append({ u"<junk>"_s, { block.trimmed() } });
            continue;
        }
        Rule rule { block.left(open).simplified(), {} };
        const QStringList parts = block.mid(open + 1).split(u';');
        for (const QString& part : parts) {
            if (!part.trimmed().isEmpty())
                rule.declarations.append(part.simplified());
        }
        result.append(rule);
    }
    return result;
}

QString resourceText(const QString& path)
{
    return QString::fromUtf8(readFile(path));
}

QString style(const char* name)
{
    return resourceText(u":/styles/"_s + QLatin1String(name));
}

// The button skin spelled out by plain concatenation, independent of how the window builds it.
QString expectedSkin(const QString& color, const QString& icon)
{
    const QString image
        = icon.isEmpty() ? QString() : u"image: url(:/images/launcher/Icon_"_s + icon + u".png);"_s;
    return u"QPushButton { background-image: url(:/images/launcher/Button_"_s + color
        + u"_idle.png); "_s + image + u" border: none; }"_s
        + u"QPushButton:hover { background-image: url(:/images/launcher/Button_"_s + color
        + u"_hover.png); }"_s
        + u"QPushButton:pressed { background-image: url(:/images/launcher/Button_"_s + color
        + u"_pressed.png); padding-top: 1px; padding-left: 1px; padding-bottom: -1px; "
          "padding-right: -1px; }"_s
        + u"QPushButton:disabled { background-image: url(:/images/launcher/Button_"_s + color
        + u"_idle.png); }"_s;
}

template<typename T> T* child(const QObject& window, const QString& name)
{
    return window.findChild<T*>(name);
}

void verifyFixedSize(QWidget* widget, QSize size)
{
    QVERIFY(widget);
    QCOMPARE(widget->minimumSize(), size);
    QCOMPARE(widget->maximumSize(), size);
}

} // namespace

class tst_LauncherWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void firstRunShowsAgreementThenMainPage();
    void pageChoice_data();
    void pageChoice();
    void missingResourcesFallBack();
    void defaultClientWrittenOnToggle();
    void actionSkinText_data();
    void actionSkinText();
    void actionSkinLiteral();
    void busyStateAndWhatItLeaves();
    void fixedSizes();
    void styleSheetsApplied_data();
    void styleSheetsApplied();
    void windowStyleHoldsOneRule();
    void styleSheetSelectors_data();
    void styleSheetSelectors();
    void scrollBarRulesShared();
    void imageSizes_data();
    void imageSizes();
    void aboutBox();

private:
    QTemporaryDir m_settingsDir;
    PackageClient m_client;
};

void tst_LauncherWindow::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    isolateLauncherSettings(m_settingsDir.path());
    QVERIFY(QSettings().fileName().startsWith(m_settingsDir.path()));
}

void tst_LauncherWindow::init()
{
    QSettings settings;
    settings.clear();
    settings.sync();
}

void tst_LauncherWindow::firstRunShowsAgreementThenMainPage()
{
    {
        LauncherWindow window(&m_client);
        QCOMPARE(Access::page(window), 0);
        auto* eula = child<QTextEdit>(window, u"eula"_s);
        QVERIFY(eula);
        QVERIFY(eula->isReadOnly());
        // Rendered, not shown as source: the title is a heading and no markup is left.
        const QTextBlock first = eula->document()->firstBlock();
        QCOMPARE(first.blockFormat().headingLevel(), 1);
        QCOMPARE(first.text(), u"Vanor Terms of Service and Privacy Policy"_s);
        const QString plain = eula->toPlainText();
        QVERIFY(!plain.contains(u"**"_s));
        QVERIFY(!plain.contains(u"## "_s));
        QVERIFY(!plain.contains(u"\\@"_s));
        QVERIFY(plain.contains(u"Privacy Policy"_s));
        QVERIFY(child<QCheckBox>(window, u"defaultClient"_s)->isChecked());

        auto* accept = child<QPushButton>(window, u"accept"_s);
        QVERIFY(accept);
        QCOMPARE(accept->text(), u"Accept"_s);
        QTest::mouseClick(accept, Qt::LeftButton);
        QCOMPARE(Access::page(window), 1);
        QCOMPARE(QSettings().value(u"eulaAccepted"_s), QVariant(true));
    }
    LauncherWindow next(&m_client);
    QCOMPARE(Access::page(next), 1);
}

void tst_LauncherWindow::pageChoice_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("withAgreement");
    QTest::addColumn<int>("page");

    QTest::newRow("first run") << QVariant() << true << 0;
    QTest::newRow("declined earlier") << QVariant(false) << true << 0;
    QTest::newRow("accepted earlier") << QVariant(true) << true << 1;
    QTest::newRow("agreement missing on first run") << QVariant() << false << 1;
    QTest::newRow("agreement missing, stored false") << QVariant(false) << false << 1;
}

void tst_LauncherWindow::pageChoice()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, withAgreement);
    QFETCH(int, page);

    if (stored.isValid())
        QSettings().setValue(u"eulaAccepted"_s, stored);
    std::optional<WithoutResources> removed;
    if (!withAgreement)
        removed.emplace();
    LauncherWindow window(&m_client);
    QCOMPARE(Access::page(window), page);
    // Choosing a page writes nothing.
    QCOMPARE(QSettings().value(u"eulaAccepted"_s), stored);
}

void tst_LauncherWindow::missingResourcesFallBack()
{
    WithoutResources removed;
    LauncherWindow window(&m_client);

    verifyFixedSize(child<QPushButton>(window, u"action"_s), QSize(150, 37));
    auto* logo = child<QLabel>(window, u"logo"_s);
    verifyFixedSize(logo, QSize(256, 128));
    QCOMPARE(logo->text(), u"Zephyn"_s);

    // A missing state image leaves the label as it was.
    Access::setLogoState(window, LauncherWindow::Updating);
    verifyFixedSize(logo, QSize(256, 128));
    QCOMPARE(logo->text(), u"Zephyn"_s);

    auto* mark = child<QLabel>(window, u"mark"_s);
    QCOMPARE(mark->text(),
             u"<a href=\""_s + QStringLiteral(ZEPHYN_WEBSITE_URL) + u"\">Zephyn</a>"_s);
    QCOMPARE(mark->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));

    QVERIFY(window.styleSheet().isEmpty());
    QVERIFY(child<QProgressBar>(window, u"progress"_s)->styleSheet().isEmpty());
    QVERIFY(child<QTextEdit>(window, u"eula"_s)->toPlainText().isEmpty());
    QCOMPARE(Access::page(window), 1);
}

void tst_LauncherWindow::defaultClientWrittenOnToggle()
{
    QSettings().setValue(u"eulaAccepted"_s, true);
    {
        LauncherWindow window(&m_client);
        auto* box = child<QCheckBox>(window, u"defaultClient"_s);
        QVERIFY(box);
        QCOMPARE(box->text(), u"Default Client"_s);
        QVERIFY(box->isChecked());
        QVERIFY(!QSettings().contains(u"defaultClient"_s));

        box->setChecked(false);
        QCOMPARE(QSettings().value(u"defaultClient"_s), QVariant(false));
    }
    {
        LauncherWindow window(&m_client);
        auto* box = child<QCheckBox>(window, u"defaultClient"_s);
        QVERIFY(!box->isChecked());
        box->click();
        QCOMPARE(QSettings().value(u"defaultClient"_s), QVariant(true));
    }
}

void tst_LauncherWindow::actionSkinText_data()
{
    QTest::addColumn<QString>("color");
    QTest::addColumn<QString>("icon");

    QTest::newRow("green play") << u"Green"_s << u"Play"_s;
    QTest::newRow("orange update") << u"Orange"_s << u"Update"_s;
    QTest::newRow("blue without icon") << u"Blue"_s << QString();
    QTest::newRow("markers in values stay as they are") << u"Red%2"_s << u"%1"_s;
}

void tst_LauncherWindow::actionSkinText()
{
    QFETCH(QString, color);
    QFETCH(QString, icon);
    LauncherWindow window(&m_client);
    Access::setActionSkin(window, color, icon);
    QCOMPARE(child<QPushButton>(window, u"action"_s)->styleSheet(), expectedSkin(color, icon));
}

void tst_LauncherWindow::actionSkinLiteral()
{
    LauncherWindow window(&m_client);
    auto* action = child<QPushButton>(window, u"action"_s);
    QVERIFY(action->text().isEmpty());
    // Construction leaves the blue download skin.
    QCOMPARE(action->styleSheet(), expectedSkin(u"Blue"_s, u"Download"_s));

    Access::setActionSkin(window, u"Green"_s, u"Play"_s);
    QCOMPARE(
        action->styleSheet(),
        u"QPushButton { background-image: url(:/images/launcher/Button_Green_idle.png); "
        "image: url(:/images/launcher/Icon_Play.png); border: none; }"
        "QPushButton:hover { background-image: url(:/images/launcher/Button_Green_hover.png); }"
        "QPushButton:pressed { background-image: url(:/images/launcher/Button_Green_pressed.png); "
        "padding-top: 1px; padding-left: 1px; padding-bottom: -1px; padding-right: -1px; }"
        "QPushButton:disabled { background-image: url(:/images/launcher/Button_Green_idle.png); }"_s);
    Access::setActionSkin(window, u"Green"_s, QString());
    QVERIFY(action->styleSheet().startsWith(
        u"QPushButton { background-image: url(:/images/launcher/Button_Green_idle.png);  border: none; }"_s));
}

void tst_LauncherWindow::busyStateAndWhatItLeaves()
{
    QSettings().setValue(u"eulaAccepted"_s, true);
    LauncherWindow window(&m_client);
    auto* action = child<QPushButton>(window, u"action"_s);
    auto* progress = child<QProgressBar>(window, u"progress"_s);
    auto* status = child<QLabel>(window, u"status"_s);
    auto* logo = child<QLabel>(window, u"logo"_s);
    QVERIFY(progress->isHidden());
    QCOMPARE(progress->value(), 0);
    QCOMPARE(logo->pixmap().size(), QSize(240, 96));

    action->setText(u"stale"_s);
    Access::setBusy(window, true);
    QVERIFY(Access::busy(window));
    QVERIFY(!action->isEnabled());
    QVERIFY(!progress->isHidden());
    QVERIFY(action->text().isEmpty());
    QCOMPARE(action->styleSheet(), expectedSkin(u"Orange"_s, u"Update"_s));
    verifyFixedSize(logo, QSize(196, 152));
    QCOMPARE(logo->pixmap().size(), QSize(196, 152));

    progress->setValue(40);
    status->setText(u"ETA 00:00:01"_s);
    Access::setBusy(window, false);
    QVERIFY(!Access::busy(window));
    QVERIFY(action->isEnabled());
    QVERIFY(progress->isHidden());
    verifyFixedSize(logo, QSize(240, 96));
    // The skin waits for the next refresh; bar and text are left for the caller to clear.
    QCOMPARE(action->styleSheet(), expectedSkin(u"Orange"_s, u"Update"_s));
    QCOMPARE(progress->value(), 40);
    QCOMPARE(status->text(), u"ETA 00:00:01"_s);

    Access::setLogoState(window, LauncherWindow::Launching);
    verifyFixedSize(logo, QSize(196, 152));
}

void tst_LauncherWindow::fixedSizes()
{
    QSettings().setValue(u"eulaAccepted"_s, true);
    LauncherWindow window(&m_client);
    QCOMPARE(window.windowTitle(), u"Zephyn"_s);
    QCOMPARE(window.minimumWidth(), 800);
    QCOMPARE(window.maximumWidth(), 800);
    QCOMPARE(window.maximumHeight(), 600);

    auto* hintBox = child<QGroupBox>(window, u"hintBox"_s);
    QCOMPARE(hintBox->title(), u"Hint"_s);
    QCOMPARE(hintBox->minimumWidth(), 560);
    QCOMPARE(hintBox->maximumWidth(), 560);
    auto* news = child<QTextBrowser>(window, u"news"_s);
    verifyFixedSize(news, QSize(542, 110));
    QCOMPARE(news->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(news->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(news->toPlainText(), u"Loading launcher package configuration\u2026"_s);
    QVERIFY(!news->openLinks()); // links go to the desktop, the panel never follows one

    verifyFixedSize(child<QPushButton>(window, u"action"_s),
                    QImageReader(u":/images/launcher/Button_Blue_idle.png"_s).size());
    verifyFixedSize(child<QLabel>(window, u"logo"_s), QSize(240, 96));
    verifyFixedSize(child<QLabel>(window, u"mark"_s), QSize(168, 36));
    QCOMPARE(child<QTextEdit>(window, u"eula"_s)->minimumHeight(), 330);
    QCOMPARE(child<QTextEdit>(window, u"eula"_s)->maximumHeight(), 330);

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.width(), 800);
    QVERIFY(window.height() <= 600);
    window.resize(1000, 900);
    QCOMPARE(window.width(), 800);
    QVERIFY(window.height() <= 600);
}

void tst_LauncherWindow::styleSheetsApplied_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("sheet");

    QTest::newRow("progress bar") << u"progress"_s << u"progress.qss"_s;
    QTest::newRow("version") << u"version"_s << u"label-13.qss"_s;
    QTest::newRow("status") << u"status"_s << u"label-13.qss"_s;
    QTest::newRow("check box") << u"defaultClient"_s << u"checkbox.qss"_s;
    QTest::newRow("package frame") << u"packageBox"_s << u"package-group.qss"_s;
    QTest::newRow("hint frame") << u"hintBox"_s << u"hint-group.qss"_s;
    QTest::newRow("news panel") << u"news"_s << u"textbrowser.qss"_s;
    QTest::newRow("build label") << u"buildLabel"_s << u"label-11.qss"_s;
    QTest::newRow("about") << u"about"_s << u"label-11.qss"_s;
    QTest::newRow("agreement") << u"eula"_s << u"textedit.qss"_s;
    QTest::newRow("accept button has none") << u"accept"_s << QString();
}

void tst_LauncherWindow::styleSheetsApplied()
{
    QFETCH(QString, widget);
    QFETCH(QString, sheet);
    LauncherWindow window(&m_client);
    auto* target = child<QWidget>(window, widget);
    QVERIFY(target);
    const QString expected = sheet.isEmpty() ? QString() : resourceText(u":/styles/"_s + sheet);
    QVERIFY(sheet.isEmpty() || !expected.isEmpty());
    QCOMPARE(target->styleSheet(), expected);
    QCOMPARE(window.styleSheet(), style("window.qss"));
    QCOMPARE(child<QTextBrowser>(window, u"news"_s)->document()->defaultStyleSheet(),
             style("textbrowser-links.qss"));
}

void tst_LauncherWindow::windowStyleHoldsOneRule()
{
    const QList<Rule> sheet = rules(style("window.qss"));
    QCOMPARE(sheet.size(), 1);
    QCOMPARE(sheet.first().selector, u"QMainWindow"_s);
    QCOMPARE(
        sheet.first().declarations,
        QStringList({ u"border-image: url(:/images/launcher/BackgroundImage.jpg) 0 0 450 0"_s,
                      u"border-top: 0px transparent"_s, u"border-left: 0px transparent"_s,
                      u"border-bottom: 450px transparent"_s, u"border-right: 0px transparent"_s }));
}

void tst_LauncherWindow::styleSheetSelectors_data()
{
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<QStringList>("selectors");

    const QStringList scroll { u"QScrollBar::vertical"_s,
                               u"QScrollBar::handle:vertical"_s,
                               u"QScrollBar::add-line:vertical"_s,
                               u"QScrollBar::sub-line:vertical"_s,
                               u"QScrollBar::up-arrow:vertical"_s,
                               u"QScrollBar::up-arrow:vertical::pressed"_s,
                               u"QScrollBar::down-arrow:vertical::pressed"_s,
                               u"QScrollBar::down-arrow:vertical"_s,
                               u"QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical"_s };
    QTest::newRow("progress") << u"progress.qss"_s
                              << QStringList { u"QProgressBar"_s, u"QProgressBar::chunk"_s };
    QTest::newRow("label-13") << u"label-13.qss"_s << QStringList { u"QLabel"_s };
    QTest::newRow("label-11") << u"label-11.qss"_s << QStringList { u"QLabel"_s };
    QTest::newRow("checkbox") << u"checkbox.qss"_s
                              << QStringList { u"QCheckBox"_s, u"QCheckBox::indicator:unchecked"_s,
                                               u"QCheckBox::indicator:checked"_s };
    QTest::newRow("package-group") << u"package-group.qss"_s << QStringList { u"QGroupBox"_s };
    QTest::newRow("hint-group") << u"hint-group.qss"_s
                                << QStringList { u"QGroupBox"_s, u"QGroupBox::title"_s };
    QTest::newRow("textbrowser") << u"textbrowser.qss"_s
                                 << QStringList { u"QTextBrowser"_s } + scroll;
    QTest::newRow("textedit") << u"textedit.qss"_s << QStringList { u"QTextEdit"_s } + scroll;
    QTest::newRow("textbrowser-links") << u"textbrowser-links.qss"_s << QStringList { u"a"_s };
}

void tst_LauncherWindow::styleSheetSelectors()
{
    QFETCH(QString, sheet);
    QFETCH(QStringList, selectors);
    QStringList found;
    const QList<Rule> parsed = rules(resourceText(u":/styles/"_s + sheet));
    for (const Rule& rule : parsed)
        found.append(rule.selector);
    QCOMPARE(found, selectors);
}

void tst_LauncherWindow::scrollBarRulesShared()
{
    const QList<Rule> browser = rules(style("textbrowser.qss"));
    const QList<Rule> editor = rules(style("textedit.qss"));
    QCOMPARE(browser.size(), 10);
    QCOMPARE(editor.size(), 10);
    for (qsizetype i = 1; i < browser.size(); ++i) {
        QCOMPARE(browser.at(i).selector, editor.at(i).selector);
        QCOMPARE(browser.at(i).declarations, editor.at(i).declarations);
    }
    // The files agree byte for byte from the first scroll-bar rule on.
    const QString a = style("textbrowser.qss");
    const QString b = style("textedit.qss");
    QCOMPARE(a.mid(a.indexOf(u"QScrollBar"_s)), b.mid(b.indexOf(u"QScrollBar"_s)));

    // Links have the colour of the news text.
    QVERIFY(browser.first().declarations.contains(u"color: #c0c0c0"_s));
    QVERIFY(
        rules(style("textbrowser-links.qss")).first().declarations.contains(u"color: #c0c0c0"_s));
}

void tst_LauncherWindow::imageSizes_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<QSize>("size");

    QTest::newRow("background") << u"BackgroundImage.jpg"_s << QSize(800, 454);
    for (const auto color : { "Blue", "Green", "Orange" }) {
        for (const auto state : { "idle", "hover", "pressed" }) {
            const QString name
                = u"Button_%1_%2.png"_s.arg(QLatin1String(color), QLatin1String(state));
            QTest::newRow(qPrintable(name)) << name << QSize(98, 40);
        }
    }
    for (const auto icon : { "Download", "Update", "Play" }) {
        const QString name = u"Icon_%1.png"_s.arg(QLatin1String(icon));
        QTest::newRow(qPrintable(name)) << name << QSize(34, 34);
    }
    QTest::newRow("classic logo") << u"VanorLogo_Classic.png"_s << QSize(240, 96);
    QTest::newRow("updating logo") << u"VanorLogo_UpdatingLauncher.png"_s << QSize(196, 152);
    QTest::newRow("launching logo") << u"VanorLogo_LaunchingClient.png"_s << QSize(196, 152);
    QTest::newRow("maker logo") << u"OrlenixLogo.png"_s << QSize(168, 36);
    QTest::newRow("progress trough") << u"ProgressBar_BG.png"_s << QSize(106, 42);
    QTest::newRow("progress chunk") << u"ProgressBar.png"_s << QSize(1, 37);
    QTest::newRow("unchecked") << u"checkbox-unchecked.png"_s << QSize(12, 12);
    QTest::newRow("checked") << u"checkbox-checked.png"_s << QSize(12, 12);
    QTest::newRow("package frame") << u"clientpackage-background.png"_s << QSize(102, 102);
    QTest::newRow("hint frame") << u"hint-background.png"_s << QSize(104, 117);
    QTest::newRow("scroll track") << u"scrollbar-texture-vertical.png"_s << QSize(12, 96);
    QTest::newRow("scroll handle") << u"scrollbar-handle-vertical.png"_s << QSize(12, 44);
    for (const auto arrow :
         { "buttonup-up", "buttonup-down", "buttondown-up", "buttondown-down" }) {
        const QString name = u"scrollbar-%1.png"_s.arg(QLatin1String(arrow));
        QTest::newRow(qPrintable(name)) << name << QSize(12, 12);
    }
}

void tst_LauncherWindow::imageSizes()
{
    QFETCH(QString, image);
    QFETCH(QSize, size);
    const QImage loaded(u":/images/launcher/"_s + image);
    QVERIFY2(!loaded.isNull(), qPrintable(image));
    QCOMPARE(loaded.size(), size);
}

void tst_LauncherWindow::aboutBox()
{
    QSettings().setValue(u"eulaAccepted"_s, true);
    LauncherWindow window(&m_client);
    auto* about = child<QLabel>(window, u"about"_s);
    QVERIFY(about);
    QVERIFY(!about->openExternalLinks());

    QString title;
    QString text;
    QWidget* parent = nullptr;
    QTimer closer;
    closer.setInterval(10);
    connect(&closer, &QTimer::timeout, this, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            title = box->windowTitle();
            text = box->text();
            parent = box->parentWidget();
            box->accept();
        }
    });
    closer.start();
    Q_EMIT about->linkActivated(u"about"_s); // returns once the modal box is closed
    closer.stop();

    QCOMPARE(title, u"About"_s);
    QCOMPARE(
        text,
        u"Zephyn launcher\n\nSource code, including modifications, at the Zephyn repository."_s);
    QCOMPARE(parent, &window);
}

QTEST_MAIN(tst_LauncherWindow)
#include "tst_launcherwindow.moc"
