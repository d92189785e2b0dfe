/*
 * Drives one LauncherWindow after another through Qt Test and checks what a player, a keyboard
 * user or a screen reader would meet. Each test stores the settings it needs, builds a window on
 * the shared PackageClient, finds its widgets by object name and compares text, size, style or
 * focus. LauncherWindowTestAccess puts the window into states such as busy or a given page without
 * a running download. Settings are the state carried from one window to the next, so they are
 * moved to a temporary folder once and emptied before each test row. The last tests compare the
 * window with files outside it: icons, desktop entry and metainfo.
 */
#include "launcher/client/package.h"
#include "launcherfixture.h"
#include "launcherwindowaccess.h"
#include "zephyn/buildconfig.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QXmlStreamReader>
#include <optional>

using namespace Qt::StringLiterals;
using Access = LauncherWindowTestAccess;

// Takes the compiled-in resources away for one scope, as if they had not been built in.
struct WithoutResources
{
    // The macros declare a function of the resource library, which has to be found at global
    // scope. That is why this struct stands outside the unnamed namespace below.
    WithoutResources() { Q_CLEANUP_RESOURCE(launcher_assets); }
    ~WithoutResources() { Q_INIT_RESOURCE(launcher_assets); }
    // A copy would register the resources again when it dies, while the first object still counts
    // on their absence.
    WithoutResources(const WithoutResources&) = delete;
    WithoutResources& operator=(const WithoutResources&) = delete;
};

namespace {

// One style rule, with white space evened out so that tests compare meaning and not line breaks.
struct Rule
{
    QString selector;
    // In file order and without the semicolons; tests compare the order too.
    QStringList declarations;
};

// Just enough of a style-sheet reader for our own files: rules without nesting or comments.
QList<Rule> rules(const QString& sheet)
{
    // Cutting at each closing brace leaves one rule per block: "QLabel { color: red; }" gives
    // "QLabel { color: red; " and an empty rest, which is skipped.
    QList<Rule> result;
    const QStringList blocks = sheet.split(u'}');
    for (const QString& block : blocks) {
        const qsizetype open = block.indexOf(u'{');
        if (open < 0) {
            // Text without an opening brace becomes a rule named "<junk>". A list of expected
            // selectors then fails to match, where dropping the text would hide the damage.
            if (!block.trimmed().isEmpty())
                result.append({ u"<junk>"_s, { block.trimmed() } });
            continue;
        }
        // simplified() turns line breaks into single spaces, so a selector list written over two
        // lines reads "QLabel#about, QLabel#mark" here.
        Rule rule { block.left(open).simplified(), {} };
        // The split knows nothing of quotes: a semicolon inside a value would make two
        // declarations of it. The empty part after the last semicolon is left out.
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

// Takes the bare file name, such as "window.qss", and reads it from the style folder of the
// compiled-in resources.
QString style(const char* name)
{
    return resourceText(u":/styles/"_s + QLatin1String(name));
}

// The button skin spelled out by plain concatenation, independent of how the window builds it.
QString expectedSkin(const QString& color, const QString& icon)
{
    // With no icon the image part vanishes but the spaces around it stay, so the text has two
    // spaces before "border: none". The comparison is by character, so they count.
    const QString image
        = icon.isEmpty() ? QString() : u"image: url(:/images/launcher/Icon_"_s + icon + u".png);"_s;
    // The disabled state names the idle picture again. Order and spacing of the five rules have to
    // equal the window's own text exactly.
    return u"QPushButton { background-image: url(:/images/launcher/Button_"_s + color
        + u"_idle.png); "_s + image + u" border: none; }"_s
        + u"QPushButton:hover { background-image: url(:/images/launcher/Button_"_s + color
        + u"_hover.png); }"_s
        + u"QPushButton:pressed { background-image: url(:/images/launcher/Button_"_s + color
        + u"_pressed.png); padding-top: 1px; padding-left: 1px; padding-bottom: -1px; "
          "padding-right: -1px; }"_s
        + u"QPushButton:disabled { background-image: url(:/images/launcher/Button_"_s + color
        + u"_idle.png); }"_s
        + u"QPushButton:focus { border: 1px solid #d8b060; border-radius: 4px; }"_s;
}

// Searches the whole tree below the object, by type and name together. A widget of another type
// under the same name gives null, just as a missing one does; asking for QWidget accepts any
// widget type.
template<typename T> T* child(const QObject& window, const QString& name)
{
    return window.findChild<T*>(name);
}

// Fixed means that minimum and maximum agree. A failed check leaves this helper alone and marks
// the test as failed; the calling test goes on with its next line.
void verifyFixedSize(QWidget* widget, QSize size)
{
    QVERIFY(widget);
    QCOMPARE(widget->minimumSize(), size);
    QCOMPARE(widget->maximumSize(), size);
}

// What assistive technology reads from a widget.
QString accessibleText(QWidget* widget, QAccessible::Text text)
{
    // Qt owns the interface, so it is not deleted here. The placeholder makes a failed comparison
    // readable and avoids calling through null.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(text) : u"<no interface>"_s;
}

// Lets the layouts place the widgets after their last changes.
void settleLayouts()
{
    // Pending layout requests go first, because carrying them out can post further events such as
    // resizes, which the second call then handles.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
}

// Sends Return or Enter the way the keyboard does: to the focused widget, from which a key
// it does not use travels up to the window.
void pressKey(QWidget* focused, Qt::Key key, Qt::KeyboardModifiers modifiers, bool autoRepeat)
{
    // Both events carry the same text and auto-repeat mark. sendEvent() delivers at once, so the
    // effects can be checked as soon as this returns. Unlike QTest::keyClick(), this can imitate a
    // key that is held down.
    const QString text = u"\r"_s;
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text, autoRepeat);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text, autoRepeat);
    QApplication::sendEvent(focused, &press);
    QApplication::sendEvent(focused, &release);
}

// The value of `key` in the [Desktop Entry] group of a desktop entry.
QString desktopEntryValue(const QByteArray& entry, const QByteArray& key)
{
    // Keys count only while this is true. Each line that starts with a bracket sets it anew, so a
    // later group with a key of the same name is not read.
    bool inGroup = false;
    for (const QByteArray& raw : entry.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('['))
            inGroup = line == "[Desktop Entry]";
        else if (inGroup && line.startsWith(QByteArray(key + '=')))
            return QString::fromUtf8(line.mid(key.size() + 1));
    }
    // No such key in the group: the empty text then fails the caller's comparison.
    return {};
}

} // namespace

// Stands in for the desktop's browser: records what it was asked to open.
class LinkRecorder : public QObject
{
    Q_OBJECT

public:
    // Keeps order and repeats, so a link that opens twice shows up as two entries.
    QList<QUrl> opened;

public Q_SLOTS:
    // QDesktopServices calls this by its name as text, so it has to stay a slot that takes one
    // QUrl.
    void open(const QUrl& url) { opened.append(url); }
};

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data fills
// the table for the test of the same name, which then runs once per row.
class tst_LauncherWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once, before the first test.
    void initTestCase();
    // Runs before each test and again before each row of a table, so no row sees the settings of
    // the one before.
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
    void accessibleControls_data();
    void accessibleControls();
    void actionNameFollowsState_data();
    void actionNameFollowsState();
    void accessiblePressIsAClick();
    void returnActsLikeAClick_data();
    void returnActsLikeAClick();
    void keysOpenTheFocusedLink_data();
    void keysOpenTheFocusedLink();
    void tabReachesEveryControl();
    void focusIsMarked_data();
    void focusIsMarked();
    void standingStillShowsWhyAndActsOnNothing();
    void returnAcceptsAgreement_data();
    void returnAcceptsAgreement();
    void statusTextNeverCut_data();
    void statusTextNeverCut();
    void constructionOpensNoWindow();
    void windowCarriesApplicationIcon();
    void desktopFilesMatchTheWindow();

private:
    // Holds the settings file during the whole run; the folder is deleted together with the test
    // object.
    QTemporaryDir m_settingsDir;
    // Shared by the windows of all tests. As a member it outlives them, since each window is a
    // local variable that keeps no longer than its test.
    PackageClient m_client;
};

void tst_LauncherWindow::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    isolateLauncherSettings(m_settingsDir.path());
    // The important check: init() clears whatever settings are in use, so without the redirection
    // it would wipe those of the person running the tests.
    QVERIFY(QSettings().fileName().startsWith(m_settingsDir.path()));
}

void tst_LauncherWindow::init()
{
    QSettings settings;
    // Clearing makes each test begin like a first run: agreement not accepted, no choice of client
    // stored.
    settings.clear();
    // Writes the cleared state out now and not at some later moment in the middle of a test.
    settings.sync();
}

// Page 0 is the agreement, page 1 the main page. The first window is gone before the second is
// built, so the second can know of the acceptance from the settings alone.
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
        // In Markdown a backslash before the at sign is an escape; if it is still there, the text
        // was not rendered.
        QVERIFY(!plain.contains(u"\\@"_s));
        QVERIFY(plain.contains(u"Privacy Policy"_s));
        // Nothing is stored yet, so this is the default of the box.
        QVERIFY(child<QCheckBox>(window, u"defaultClient"_s)->isChecked());

        auto* accept = child<QPushButton>(window, u"accept"_s);
        QVERIFY(accept);
        QCOMPARE(accept->text(), u"Accept"_s);
        // The click has to do two things: turn the page and store the acceptance. A fresh
        // QSettings object reads the value back.
        QTest::mouseClick(accept, Qt::LeftButton);
        QCOMPARE(Access::page(window), 1);
        QCOMPARE(QSettings().value(u"eulaAccepted"_s), QVariant(true));
    }
    LauncherWindow next(&m_client);
    QCOMPARE(Access::page(next), 1);
}

// An invalid `stored` stands for a key that was never written, which differs from a stored false.
// Both lead to the agreement as long as there is a text to show.
void tst_LauncherWindow::pageChoice_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("withAgreement");
    QTest::addColumn<int>("page");

    QTest::newRow("first run") << QVariant() << true << 0;
    QTest::newRow("declined earlier") << QVariant(false) << true << 0;
    QTest::newRow("accepted earlier") << QVariant(true) << true << 1;
    // Without a text there is nothing to agree to, so the window goes straight to the main page
    // instead of showing an empty one.
    QTest::newRow("agreement missing on first run") << QVariant() << false << 1;
    QTest::newRow("agreement missing, stored false") << QVariant(false) << false << 1;
}

void tst_LauncherWindow::pageChoice()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, withAgreement);
    QFETCH(int, page);

    // An invalid value is not written, since even that could create the key and spoil the
    // first-run rows.
    if (stored.isValid())
        QSettings().setValue(u"eulaAccepted"_s, stored);
    // The optional keeps the resources away until the end of the test. A plain object inside the
    // `if` would bring them back before the window is built.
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
    // Has to come before the window, which takes its images and styles while it is built. It also
    // dies after the window, so the resources return when nothing uses them.
    WithoutResources removed;
    LauncherWindow window(&m_client);

    // With no button picture to measure, the button takes this size instead of the picture's 98 by
    // 40.
    verifyFixedSize(child<QPushButton>(window, u"action"_s), QSize(150, 37));
    auto* logo = child<QLabel>(window, u"logo"_s);
    // The logo keeps room for its text in place of the 240 by 96 picture.
    verifyFixedSize(logo, QSize(256, 128));
    QCOMPARE(logo->text(), u"Zephyn"_s);

    // A missing state image leaves the label as it was.
    Access::setLogoState(window, LauncherWindow::Updating);
    verifyFixedSize(logo, QSize(256, 128));
    QCOMPARE(logo->text(), u"Zephyn"_s);

    auto* mark = child<QLabel>(window, u"mark"_s);
    // Without the picture the maker's link turns into a text link to the same address.
    QCOMPARE(mark->text(),
             u"<a href=\""_s + QStringLiteral(ZEPHYN_WEBSITE_URL) + u"\">Zephyn</a>"_s);
    // QWIDGETSIZE_MAX is Qt's value for "no limit": the text link is free to take the room it
    // needs.
    QCOMPARE(mark->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));

    QVERIFY(window.styleSheet().isEmpty());
    QVERIFY(child<QProgressBar>(window, u"progress"_s)->styleSheet().isEmpty());
    QVERIFY(child<QTextEdit>(window, u"eula"_s)->toPlainText().isEmpty());
    // Nothing is stored here either, so page 1 comes from the missing agreement.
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
        // Showing the default must not store it. The key appears when the box changes.
        QVERIFY(!QSettings().contains(u"defaultClient"_s));

        // setChecked() emits toggled() but not clicked(), so the value is stored only if the
        // window listens to the change itself. The second half uses click(), which covers the
        // player's way.
        box->setChecked(false);
        QCOMPARE(QSettings().value(u"defaultClient"_s), QVariant(false));
    }
    {
        LauncherWindow window(&m_client);
        auto* box = child<QCheckBox>(window, u"defaultClient"_s);
        // The stored false has to win over the default, which is checked.
        QVERIFY(!box->isChecked());
        box->click();
        QCOMPARE(QSettings().value(u"defaultClient"_s), QVariant(true));
    }
}

// Colour and icon are parts of picture names: "Green" and "Play" lead to Button_Green_idle.png and
// Icon_Play.png.
void tst_LauncherWindow::actionSkinText_data()
{
    QTest::addColumn<QString>("color");
    QTest::addColumn<QString>("icon");

    QTest::newRow("green play") << u"Green"_s << u"Play"_s;
    QTest::newRow("orange update") << u"Orange"_s << u"Update"_s;
    QTest::newRow("blue without icon") << u"Blue"_s << QString();
    // Catches a skin filled in by chained arg() calls. There "Red%2" would go in first, and the
    // next call would replace its "%2" with the icon's name. Both values have to come out
    // unchanged.
    QTest::newRow("markers in values stay as they are") << u"Red%2"_s << u"%1"_s;
}

void tst_LauncherWindow::actionSkinText()
{
    QFETCH(QString, color);
    QFETCH(QString, icon);
    LauncherWindow window(&m_client);
    Access::setActionSkin(window, color, icon);
    // Compares the whole sheet, so a missing state rule or a changed space fails as well.
    QCOMPARE(child<QPushButton>(window, u"action"_s)->styleSheet(), expectedSkin(color, icon));
}

// Writes the sheet out in full once. The other tests compare with expectedSkin(), and this one
// also catches a mistake made alike in that helper and in the window.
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
        "QPushButton:disabled { background-image: url(:/images/launcher/Button_Green_idle.png); }"
        "QPushButton:focus { border: 1px solid #d8b060; border-radius: 4px; }"_s);
    // Going from a skin with an icon to one without must drop the old image; the two spaces mark
    // the place where it stood.
    Access::setActionSkin(window, u"Green"_s, QString());
    QVERIFY(action->styleSheet().startsWith(
        u"QPushButton { background-image: url(:/images/launcher/Button_Green_idle.png);  border: none; }"_s));
}

// Follows the window into the busy state and out again. Leaving it restores the button, the bar's
// visibility and the logo, but not the skin or the progress texts.
void tst_LauncherWindow::busyStateAndWhatItLeaves()
{
    QSettings().setValue(u"eulaAccepted"_s, true);
    LauncherWindow window(&m_client);
    auto* action = child<QPushButton>(window, u"action"_s);
    auto* progress = child<QProgressBar>(window, u"progress"_s);
    auto* status = child<QLabel>(window, u"status"_s);
    auto* logo = child<QLabel>(window, u"logo"_s);
    // isHidden() tells whether the widget itself was hidden. isVisible() would be false in any
    // case, as this window is never shown.
    QVERIFY(progress->isHidden());
    QCOMPARE(progress->value(), 0);
    QCOMPARE(logo->pixmap().size(), QSize(240, 96));

    // A leftover text, so that the check below proves that going busy wipes it.
    action->setText(u"stale"_s);
    Access::setBusy(window, true);
    QVERIFY(Access::busy(window));
    QVERIFY(!action->isEnabled());
    QVERIFY(!progress->isHidden());
    QVERIFY(action->text().isEmpty());
    QCOMPARE(action->styleSheet(), expectedSkin(u"Orange"_s, u"Update"_s));
    // The updating logo is larger than the classic one, so the label's fixed size has to change
    // along with its picture.
    verifyFixedSize(logo, QSize(196, 152));
    QCOMPARE(logo->pixmap().size(), QSize(196, 152));

    // Values other than the defaults; a reset on leaving the busy state would otherwise go unseen.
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
    // The launching and the updating logo are both 196 by 152. The size shows that the classic
    // logo was replaced, not which of the two is on.
    verifyFixedSize(logo, QSize(196, 152));
}

// The width is fixed at 800 while the height has just an upper limit of 600, so the content
// decides the height below that.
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
    // What the panel says until the configuration has arrived.
    QCOMPARE(news->toPlainText(), u"Loading launcher package configuration\u2026"_s);
    QVERIFY(!news->openLinks()); // links go to the desktop, the panel never follows one

    // Measured from the picture and not written as a number, so a redrawn button needs no change
    // here.
    verifyFixedSize(child<QPushButton>(window, u"action"_s),
                    QImageReader(u":/images/launcher/Button_Blue_idle.png"_s).size());
    verifyFixedSize(child<QLabel>(window, u"logo"_s), QSize(240, 96));
    verifyFixedSize(child<QLabel>(window, u"mark"_s), QSize(168, 36));
    QCOMPARE(child<QTextEdit>(window, u"eula"_s)->minimumHeight(), 330);
    QCOMPARE(child<QTextEdit>(window, u"eula"_s)->maximumHeight(), 330);

    // The layouts give the window its real height when it is shown, so the limit is checked again
    // from here on.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.width(), 800);
    QVERIFY(window.height() <= 600);
    // Larger than allowed both ways: the width has to stay at 800 and the height within 600.
    window.resize(1000, 900);
    QCOMPARE(window.width(), 800);
    QVERIFY(window.height() <= 600);
}

// Pairs a widget's object name with its sheet. An empty sheet means that the widget must have no
// style of its own.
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
    QTest::newRow("maker's link") << u"mark"_s << u"label-11.qss"_s;
    QTest::newRow("agreement") << u"eula"_s << u"textedit.qss"_s;
    QTest::newRow("accept button has none") << u"accept"_s << QString();
}

void tst_LauncherWindow::styleSheetsApplied()
{
    QFETCH(QString, widget);
    QFETCH(QString, sheet);
    LauncherWindow window(&m_client);
    // Asks for a plain QWidget because the rows name labels, frames, text panels and buttons
    // alike.
    auto* target = child<QWidget>(window, widget);
    QVERIFY(target);
    const QString expected = sheet.isEmpty() ? QString() : resourceText(u":/styles/"_s + sheet);
    // Without this a missing file would pass, because an empty expected sheet equals that of a
    // widget left without style.
    QVERIFY(sheet.isEmpty() || !expected.isEmpty());
    QCOMPARE(target->styleSheet(), expected);
    QCOMPARE(window.styleSheet(), style("window.qss"));
    // Links inside HTML follow the document's own default sheet, which is separate from the sheet
    // of the widget around it.
    QCOMPARE(child<QTextBrowser>(window, u"news"_s)->document()->defaultStyleSheet(),
             style("textbrowser-links.qss"));
}

// A sheet set on a window also applies to the widgets inside it. One rule for QMainWindow keeps
// the background from reaching them.
void tst_LauncherWindow::windowStyleHoldsOneRule()
{
    const QList<Rule> sheet = rules(style("window.qss"));
    QCOMPARE(sheet.size(), 1);
    QCOMPARE(sheet.first().selector, u"QMainWindow"_s);
    // The two 450s belong together: the lowest 450 pixel rows of the picture are drawn into a
    // bottom border of 450 pixels, so they keep their height. Changing one number alone would
    // stretch or squeeze them.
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

    // The nine scroll-bar rules that both text sheets have in common. Order matters: of two rules
    // that fit equally well, the later one wins.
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
    QTest::newRow("label-11") << u"label-11.qss"_s
                              << QStringList { u"QLabel"_s, u"QLabel#about, QLabel#mark"_s,
                                               u"QLabel#about:focus, QLabel#mark:focus"_s };
    QTest::newRow("checkbox") << u"checkbox.qss"_s
                              << QStringList { u"QCheckBox"_s, u"QCheckBox::indicator:unchecked"_s,
                                               u"QCheckBox::indicator:checked"_s,
                                               u"QCheckBox:focus"_s };
    QTest::newRow("package-group") << u"package-group.qss"_s << QStringList { u"QGroupBox"_s };
    QTest::newRow("hint-group") << u"hint-group.qss"_s
                                << QStringList { u"QGroupBox"_s, u"QGroupBox::title"_s };
    // One rule for the panel, nine for the scroll bar and one for the focus mark: eleven in all.
    // The editor's sheet lacks the last and has ten.
    QTest::newRow("textbrowser") << u"textbrowser.qss"_s
                                 << QStringList { u"QTextBrowser"_s } + scroll
            + QStringList { u"QTextBrowser:focus"_s };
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
    // Compares the full list in order, so an added, lost, moved or "<junk>" rule fails.
    QCOMPARE(found, selectors);
}

void tst_LauncherWindow::scrollBarRulesShared()
{
    const QList<Rule> browser = rules(style("textbrowser.qss"));
    const QList<Rule> editor = rules(style("textedit.qss"));
    // The browser's last rule is its focus mark.
    QCOMPARE(browser.size(), 11);
    QCOMPARE(editor.size(), 10);
    // Rule 0 styles the widget itself and differs between the sheets. Rules 1 to 9 are compared;
    // the browser's rule 10, the focus mark, has no partner.
    for (qsizetype i = 1; i < editor.size(); ++i) {
        QCOMPARE(browser.at(i).selector, editor.at(i).selector);
        QCOMPARE(browser.at(i).declarations, editor.at(i).declarations);
    }
    // The files agree byte for byte from the first scroll-bar rule on.
    QString a = style("textbrowser.qss");
    // The line break right before the focus rule is cut off with it. What is left has to match the
    // end of the other file, final line break included.
    a.truncate(a.indexOf(u"\nQTextBrowser:focus"_s));
    const QString b = style("textedit.qss");
    // The comparison by rules overlooks white space; this one does not, so an edit to one file has
    // to be copied exactly to the other.
    QCOMPARE(a.mid(a.indexOf(u"QScrollBar"_s)), b.mid(b.indexOf(u"QScrollBar"_s)));

    // Links have the colour of the news text.
    QVERIFY(browser.first().declarations.contains(u"color: #c0c0c0"_s));
    QVERIFY(
        rules(style("textbrowser-links.qss")).first().declarations.contains(u"color: #c0c0c0"_s));
}

// Pins the size of each picture, as the window takes fixed sizes from some of them, for instance
// 98 by 40 for the action button.
void tst_LauncherWindow::imageSizes_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<QSize>("size");

    QTest::newRow("background") << u"BackgroundImage.jpg"_s << QSize(800, 454);
    for (const auto color : { "Blue", "Green", "Orange" }) {
        for (const auto state : { "idle", "hover", "pressed" }) {
            const QString name
                = u"Button_%1_%2.png"_s.arg(QLatin1String(color), QLatin1String(state));
            // Three colours in three states make nine rows. The row's name is copied by newRow(),
            // so the temporary text behind qPrintable() may end with the statement.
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
    // The first part names the button, the second its state: "buttonup-down" gives
    // scrollbar-buttonup-down.png.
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
    // Loads the whole picture and not just its header, so a damaged file is found too. A missing
    // or unreadable one gives a null image.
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
    // The label must not hand its link to the desktop; the window answers it with a box of its
    // own.
    QVERIFY(!about->openExternalLinks());

    QString title;
    QString text;
    QWidget* parent = nullptr;
    QTimer closer;
    closer.setInterval(10);
    // Looks every 10 ms for an open modal box, notes what it says and closes it. This works
    // whether the box blocks in an event loop of its own or returns at once.
    connect(&closer, &QTimer::timeout, this, [&] {
        if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            title = box->windowTitle();
            text = child<QLabel>(*box, u"aboutText"_s)->text();
            parent = box->parentWidget();
            box->accept();
        }
    });
    // Must run before the link is activated: if the box blocks, no line after the signal is
    // reached until the timer has closed it.
    closer.start();
    // Emitting the signal spares the test from finding the link's place on the label.
    Q_EMIT about->linkActivated(u"about"_s);
    // Runs the event loop until the timer has seen the box, or fails after the time limit.
    QTRY_VERIFY(!title.isEmpty());
    closer.stop();

    QCOMPARE(title, u"About"_s);
    QCOMPARE(
        text,
        u"Zephyn launcher\n\nSource code, including modifications, at the Zephyn repository."_s);
    // The box belongs to the window, which places it there and blocks the window while it is open.
    QCOMPARE(parent, &window);
}

// What a screen reader finds: page, widget, name and role. Where the exact name is left open, some
// name still has to be there.
void tst_LauncherWindow::accessibleControls_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("name"); // empty: any name but an empty one
    QTest::addColumn<QAccessible::Role>("role");

    QTest::newRow("action button")
        << 1 << u"action"_s << u"Download Vanor"_s << QAccessible::Button;
    QTest::newRow("check box") << 1 << u"defaultClient"_s << u"Default Client"_s
                               << QAccessible::CheckBox;
    QTest::newRow("progress bar") << 1 << u"progress"_s << QString() << QAccessible::ProgressBar;
    QTest::newRow("news panel") << 1 << u"news"_s << QString() << QAccessible::StaticText;
    QTest::newRow("hint frame") << 1 << u"hintBox"_s << u"Hint"_s << QAccessible::Grouping;
    QTest::newRow("maker logo link") << 1 << u"mark"_s << QString() << QAccessible::StaticText;
    QTest::newRow("about link") << 1 << u"about"_s << u"About"_s << QAccessible::StaticText;
    QTest::newRow("logo") << 1 << u"logo"_s << u"Vanor"_s << QAccessible::Graphic;
    QTest::newRow("agreement") << 0 << u"eula"_s << QString() << QAccessible::EditableText;
    QTest::newRow("accept button") << 0 << u"accept"_s << u"Accept"_s << QAccessible::Button;
}

void tst_LauncherWindow::accessibleControls()
{
    QFETCH(int, page);
    QFETCH(QString, widget);
    QFETCH(QString, name);
    QFETCH(QAccessible::Role, role);
    LauncherWindow window(&m_client);
    // Setting the page directly spares the main-page rows a stored acceptance and lets both pages
    // share one test.
    Access::setPage(window, page);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QWidget* control = child<QWidget>(window, widget);
    QVERIFY(control);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control);
    QVERIFY(face);
    QCOMPARE(face->role(), role);
    const QString shownName = face->text(QAccessible::Name);
    // An empty `name` demands any text; otherwise the text has to be equal. The message shows what
    // was found.
    QVERIFY2(name.isEmpty() ? !shownName.isEmpty() : shownName == name, qPrintable(shownName));
    // Required in each row, also where the name already says a lot.
    QVERIFY(!face->text(QAccessible::Description).isEmpty());
}

// The button shows an icon and no text, so its name has to change along with the skin, or a screen
// reader would announce the wrong action.
void tst_LauncherWindow::actionNameFollowsState_data()
{
    QTest::addColumn<QString>("color"); // empty: the busy state
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("name");

    QTest::newRow("download") << u"Blue"_s << u"Download"_s << u"Download Vanor"_s;
    QTest::newRow("update") << u"Orange"_s << u"Update"_s << u"Update Vanor"_s;
    QTest::newRow("play") << u"Green"_s << u"Play"_s << u"Play Vanor"_s;
    QTest::newRow("busy") << QString() << QString() << u"Updating Vanor"_s;
}

void tst_LauncherWindow::actionNameFollowsState()
{
    QFETCH(QString, color);
    QFETCH(QString, icon);
    QFETCH(QString, name);
    QSettings().setValue(u"eulaAccepted"_s, true);
    LauncherWindow window(&m_client);
    auto* action = child<QPushButton>(window, u"action"_s);
    action->setEnabled(true); // as the start-up leaves it
    // Taken in the download state that construction leaves, to compare with the description after
    // the change.
    const QString before = accessibleText(action, QAccessible::Description);
    if (color.isEmpty())
        Access::setBusy(window, true);
    else
        Access::setActionSkin(window, color, icon);

    QCOMPARE(accessibleText(action, QAccessible::Name), name);
    QCOMPARE(action->toolTip(), name);
    const QString description = accessibleText(action, QAccessible::Description);
    QVERIFY(!description.isEmpty());
    // Both sides have to agree: the description stays the same in the download row and differs in
    // the update, play and busy rows. A state that forgot to set its own description fails here.
    QCOMPARE(description == before, name == u"Download Vanor");
    // The disabled state is reported for the busy row alone, which is why the button was enabled
    // first.
    QCOMPARE(QAccessible::queryAccessibleInterface(action)->state().disabled, color.isEmpty());
    QVERIFY(action->text().isEmpty()); // the face stays the icon alone

    // Out of the busy state the button says what its skin shows until the next refresh.
    Access::setBusy(window, false);
    // Busy leaves the orange update skin behind, so "Updating Vanor" becomes "Update Vanor". In
    // the other rows setBusy(false) changes nothing and the name has to stay.
    QCOMPARE(accessibleText(action, QAccessible::Name), color.isEmpty() ? u"Update Vanor"_s : name);
    QCOMPARE(action->toolTip(), accessibleText(action, QAccessible::Name));
}

void tst_LauncherWindow::accessiblePressIsAClick()
{
    QSettings().setValue(u"eulaAccepted"_s, true);
    LauncherWindow window(&m_client);
    auto* action = child<QPushButton>(window, u"action"_s);
    action->setEnabled(true); // as the start-up leaves it
    QSignalSpy clicked(action, &QPushButton::clicked);
    QAccessibleActionInterface* actions
        = QAccessible::queryAccessibleInterface(action)->actionInterface();
    // Without an action interface a screen reader could name the button but not press it.
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
    // The press is animated, so the click comes a moment after doAction() returns and has to be
    // waited for.
    QTRY_COMPARE(clicked.count(), 1);
}

// Focus by key: the focused control takes Return and Space; Return presses the action button
// only while it has the focus, as it has from the start.
void tst_LauncherWindow::returnActsLikeAClick_data()
{
    // Each row gives a key, where it goes, the window's state and the two results: how often the
    // action button is clicked, and what else happens.
    QTest::addColumn<Qt::Key>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<bool>("autoRepeat");
    QTest::addColumn<QString>("focus"); // the focused widget; empty: as the window starts
    QTest::addColumn<QString>("state"); // "idle", "busy" or "starting" (button disabled)
    QTest::addColumn<int>("clicks");
    QTest::addColumn<QString>("effect"); // "toggled", "about" or nothing else

    const Qt::KeyboardModifiers none = Qt::NoModifier;
    QTest::newRow("Return") << Qt::Key_Return << none << false << QString() << u"idle"_s << 1
                            << QString();
    // Enter on the keypad comes with the keypad modifier. A check for "no modifiers at all" would
    // miss it.
    QTest::newRow("Enter on the keypad")
        << Qt::Key_Enter << Qt::KeyboardModifiers(Qt::KeypadModifier) << false << QString()
        << u"idle"_s << 1 << QString();
    QTest::newRow("Space on the button")
        << Qt::Key_Space << none << false << u"action"_s << u"idle"_s << 1 << QString();
    QTest::newRow("Return on the check box")
        << Qt::Key_Return << none << false << u"defaultClient"_s << u"idle"_s << 0 << u"toggled"_s;
    QTest::newRow("Space on the check box")
        << Qt::Key_Space << none << false << u"defaultClient"_s << u"idle"_s << 0 << u"toggled"_s;
    // No link is chosen in the panel, so the key neither opens anything nor reaches the action
    // button.
    QTest::newRow("Return on the news panel")
        << Qt::Key_Return << none << false << u"news"_s << u"idle"_s << 0 << QString();
    QTest::newRow("Return on About")
        << Qt::Key_Return << none << false << u"about"_s << u"idle"_s << 0 << u"about"_s;
    QTest::newRow("Space on About")
        << Qt::Key_Space << none << false << u"about"_s << u"idle"_s << 0 << u"about"_s;
    QTest::newRow("while busy") << Qt::Key_Return << none << false << QString() << u"busy"_s << 0
                                << QString();
    QTest::newRow("while the game starts")
        << Qt::Key_Return << none << false << QString() << u"starting"_s << 0 << QString();
    // A held key repeats. Acting on repeats would press the button again and again.
    QTest::newRow("held down") << Qt::Key_Return << none << true << QString() << u"idle"_s << 0
                               << QString();
    QTest::newRow("with Ctrl") << Qt::Key_Return << Qt::KeyboardModifiers(Qt::ControlModifier)
                               << false << QString() << u"idle"_s << 0 << QString();
}

void tst_LauncherWindow::returnActsLikeAClick()
{
    QFETCH(Qt::Key, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(bool, autoRepeat);
    QFETCH(QString, focus);
    QFETCH(QString, state);
    QFETCH(int, clicks);
    QFETCH(QString, effect);
    QSettings().setValue(u"eulaAccepted"_s, true);
    LauncherWindow window(&m_client);
    window.show();
    // Focus needs an active window; a window that is merely visible may not receive it.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto* action = child<QPushButton>(window, u"action"_s);
    Access::setActionEnabled(window, true); // as the start-up leaves it
    if (state == u"busy")
        Access::setBusy(window, true);
    else if (state == u"starting")
        Access::setActionEnabled(window, false);
    // Read after the state was set, so that the check at the end sees only what the key changed.
    const QString skin = action->styleSheet();
    // The button has the focus from the start; disabled, it hands it on to no other control.
    QWidget* target = focus.isEmpty()
        ? (action->isEnabled() ? static_cast<QWidget*>(action) : &window)
        : child<QWidget>(window, focus);
    QVERIFY(target);
    // While the button is disabled nothing takes its place: the key goes to the window, which
    // needs no focus set.
    if (target != &window) {
        target->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(window.focusWidget(), target);
    }
    auto* box = child<QCheckBox>(window, u"defaultClient"_s);
    const bool checked = box->isChecked();
    // Whatever clicks: do nothing more than count, the window has no CDN behind it.
    action->disconnect(&window);
    QSignalSpy clicked(action, &QPushButton::clicked);

    // keyClick() cannot mark an event as a repeat, so that row uses pressKey().
    if (autoRepeat)
        pressKey(target, key, modifiers, autoRepeat);
    else
        QTest::keyClick(target, key, modifiers);
    QCOMPARE(clicked.count(), clicks);
    // True on both sides or false on both sides: the box has to change in the "toggled" rows and
    // must not in the others.
    QCOMPARE(box->isChecked() != checked, effect == u"toggled");
    // Found as a child of the window right after the key, so opening the box does not block.
    auto* about = window.findChild<QDialog*>(u"aboutBox"_s);
    QCOMPARE(about != nullptr, effect == u"about");
    if (about)
        about->close();
    QCOMPARE(action->styleSheet(), skin);
    // Guards against a button left pressed when a key press and its release are treated
    // differently.
    QVERIFY(!action->isDown());
}

// Links chosen with the keyboard open as when clicked; the action button is not pressed.
// (Return and Space on the other controls: returnActsLikeAClick.)
void tst_LauncherWindow::keysOpenTheFocusedLink_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<Qt::Key>("key");

    // Two targets with three keys each make six rows. "mark" is an object name, while "news link"
    // is a word of this test for a link inside the news panel.
    for (const char* focus : { "mark", "news link" }) {
        QTest::addRow("%s, Return", focus) << QString::fromLatin1(focus) << Qt::Key_Return;
        QTest::addRow("%s, Enter", focus) << QString::fromLatin1(focus) << Qt::Key_Enter;
        QTest::addRow("%s, Space", focus) << QString::fromLatin1(focus) << Qt::Key_Space;
    }
}

void tst_LauncherWindow::keysOpenTheFocusedLink()
{
    QFETCH(QString, focus);
    QFETCH(Qt::Key, key);
    QSettings().setValue(u"eulaAccepted"_s, true);
    LauncherWindow window(&m_client);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto* action = child<QPushButton>(window, u"action"_s);
    Access::setActionEnabled(window, true); // as the start-up leaves it
    action->disconnect(&window); // no CDN behind it: only count
    QSignalSpy clicked(action, &QPushButton::clicked);
    auto* news = child<QTextBrowser>(window, u"news"_s);
    const QUrl hint(u"https://127.0.0.1/hint"_s);
    // Gives the panel exactly one link, so that a single Tab has one clear choice.
    news->setHtml(u"<p>Read <a href=\"%1\">the hint</a>.</p>"_s.arg(hint.toString()));

    // Has to be declared before the guard. Locals die in reverse order, so the handler is unset
    // while the recorder still exists.
    LinkRecorder browser;
    // From here on https links go to the recorder instead of a real browser. A link with another
    // scheme would pass it by.
    QDesktopServices::setUrlHandler(u"https"_s, &browser, "open");
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(u"https"_s); });

    QWidget* target = nullptr;
    if (focus == u"news link") {
        target = news;
        news->setFocus(Qt::TabFocusReason);
        QTest::keyClick(news, Qt::Key_Tab); // chooses the panel's first link
        // Makes sure that the link is chosen; otherwise a failure further down could mean a wrong
        // Tab as well as a wrong key.
        QCOMPARE(news->textCursor().selectedText(), u"the hint"_s);
    } else {
        target = child<QWidget>(window, focus);
        QVERIFY(target);
        target->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(target->hasFocus());
    }
    QTest::keyClick(target, key);

    const QUrl expected = focus == u"mark" ? QUrl(QStringLiteral(ZEPHYN_WEBSITE_URL)) : hint;
    // Exactly one entry: the link opened, and it did not open twice.
    QCOMPARE(browser.opened, QList<QUrl> { expected });
    QCOMPARE(clicked.count(), 0);
}

// Checks the order of the stops too, not just that each can be reached. The action button is not
// enabled here, unlike in the tests above, and is not among them.
void tst_LauncherWindow::tabReachesEveryControl()
{
    QSettings().setValue(u"eulaAccepted"_s, true);
    LauncherWindow window(&m_client);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // The button may hold the focus from the start; without it the walk begins at the first
    // control.
    if (QWidget* focused = QApplication::focusWidget())
        focused->clearFocus();
    QStringList reached;
    for (int i = 0; i < 4; ++i) {
        QWidget* focused = QApplication::focusWidget();
        // With nothing focused the key goes to the window, which then chooses the first stop.
        QTest::keyClick(focused ? focused : &window, Qt::Key_Tab);
        // An empty name records a step on which no widget got the focus, so the comparison shows
        // where the walk broke off.
        reached.append(QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                                   : QString());
    }
    QCOMPARE(reached, QStringList({ u"defaultClient"_s, u"news"_s, u"mark"_s, u"about"_s }));
}

void tst_LauncherWindow::focusIsMarked_data()
{
    QTest::addColumn<QString>("widget");
    QTest::newRow("About") << u"about"_s;
    QTest::newRow("maker's link") << u"mark"_s;
    QTest::newRow("hint panel") << u"news"_s;
    QTest::newRow("check box") << u"defaultClient"_s;
}

void tst_LauncherWindow::focusIsMarked()
{
    QFETCH(QString, widget);
    QSettings().setValue(u"eulaAccepted"_s, true);
    LauncherWindow window(&m_client);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto* target = child<QWidget>(window, widget);
    QVERIFY(target);
    // The test sets the focus itself, which would also work on a widget that Tab skips.
    QVERIFY(target->focusPolicy() & Qt::TabFocus); // Tab reaches it
    // Otherwise the first picture could already contain the mark and the two would be equal.
    if (QWidget* focused = QApplication::focusWidget())
        focused->clearFocus();
    // grab() draws the widget alone, so nothing else in the window can influence the comparison.
    const QImage plain = target->grab().toImage();

    target->setFocus(Qt::TabFocusReason);
    QVERIFY(target->hasFocus());
    QVERIFY(target->grab().toImage() != plain);

    // The mark goes with the focus and moves nothing.
    target->clearFocus();
    // Equal to the last pixel: a border that shifted the content and left it shifted would fail.
    QCOMPARE(target->grab().toImage(), plain);
}

// Settings are empty, so the window starts on the agreement. standStill() comes before the
// acceptance, which must then neither replace the reason nor enable the button.
void tst_LauncherWindow::standingStillShowsWhyAndActsOnNothing()
{
    // A launcher without its lock: the agreement comes first as ever, then only the reason.
    LauncherWindow window(&m_client);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QString why = u"Cannot lock /data/launcher.lock: Is a directory. Nothing is installed."_s;
    window.standStill(why);
    QTest::mouseClick(child<QPushButton>(window, u"accept"_s), Qt::LeftButton);
    QCOMPARE(Access::page(window), 1);

    QCOMPARE(child<QTextBrowser>(window, u"news"_s)->toPlainText(), why);
    auto* action = child<QPushButton>(window, u"action"_s);
    QVERIFY(!action->isEnabled());
    QSignalSpy clicked(action, &QPushButton::clicked);
    // Sent to the window because a disabled button has no focus to receive it. Keyboard and mouse
    // both have to stay without effect.
    pressKey(&window, Qt::Key_Return, Qt::NoModifier, false);
    QTest::mouseClick(action, Qt::LeftButton);
    QCOMPARE(clicked.count(), 0);
}

void tst_LauncherWindow::returnAcceptsAgreement_data()
{
    QTest::addColumn<Qt::Key>("key");
    QTest::addColumn<QString>("focus");

    QTest::newRow("Return on the agreement") << Qt::Key_Return << u"eula"_s;
    QTest::newRow("Enter on the agreement") << Qt::Key_Enter << u"eula"_s;
    QTest::newRow("Return on the Accept button") << Qt::Key_Return << u"accept"_s;
}

void tst_LauncherWindow::returnAcceptsAgreement()
{
    QFETCH(Qt::Key, key);
    QFETCH(QString, focus);
    LauncherWindow window(&m_client);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(Access::page(window), 0);
    auto* action = child<QPushButton>(window, u"action"_s);
    // Keeps a mistaken click from starting anything; the spy would still count it.
    action->disconnect(&window);
    QSignalSpy clicked(action, &QPushButton::clicked);

    // The event goes straight to the named widget, so the window need not be active. The read-only
    // agreement has no use for the key and lets it travel up.
    pressKey(child<QWidget>(window, focus), key, Qt::NoModifier, false);
    QCOMPARE(Access::page(window), 1);
    QCOMPARE(QSettings().value(u"eulaAccepted"_s), QVariant(true));
    QCOMPARE(clicked.count(), 0); // accepting is all the key does
}

// `shortened` expects an ellipsis, `said` expects other words on the label. Rows with neither have
// to show their text whole on one line.
void tst_LauncherWindow::statusTextNeverCut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("shortened");
    QTest::addColumn<QString>("said"); // the player's words for it; empty: the text itself

    QTest::newRow("short") << u"Vanor cannot be started"_s << false << QString();
    QTest::newRow("refused download")
        << u"Download failed: Connection refused"_s << false << cannotReachText();
    QTest::newRow("progress") << u"ETA 00:16:39 1000 kB/s 1.0/1000 mB"_s << false << QString();
    // The failure with its path is far too long for the label. The player reads a plain sentence
    // instead and finds the path in the tooltip.
    QTest::newRow("folder with a long path")
        << u"Failed to create folder: '/home/a-player-with-a-long-name/.local/share/Zephyn/"
           "Launcher/packages/Vanor/data/maps/iron-coast/harbour'."_s
        << false
        << u"Cannot write the game's files. Check the game folder, then click to try again."_s;
    // The sentence and 120 letters come to 145 characters without a space in the long part, so no
    // line break could help and the text has to be shortened.
    QTest::newRow("a long text") << u"Vanor cannot be started: "_s + QString(120, u'x') << true
                                 << QString();
    QTest::newRow("two lines") << u"Vanor cannot be started: first line\nsecond line"_s << false
                               << QString();
    // The amounts stay; the folder gives way in its middle.
    QTest::newRow("no space, long folder")
        << u"Not enough disk space: 631.8 MB needed, 125.8 MB free in /home/a-player-with-a-"
           "long-name/.local/share/Zephyn/Launcher/packages/Vanor"_s
        << true << QString();
}

void tst_LauncherWindow::statusTextNeverCut()
{
    QFETCH(QString, text);
    QFETCH(bool, shortened);
    QFETCH(QString, said);
    QSettings().setValue(u"eulaAccepted"_s, true);
    LauncherWindow window(&m_client);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    Access::settle(window, text);
    // The new text changes sizes when the layouts run next; measuring before that would use the
    // old ones.
    settleLayouts();

    auto* status = child<QLabel>(window, u"status"_s);
    const QString shown = status->text();
    const QFontMetrics metrics(status->font());
    // Whatever shows fits on the label: nothing is cut at its sides or below.
    for (const QString& line : shown.split(u'\n'))
        QVERIFY2(metrics.horizontalAdvance(line) <= status->contentsRect().width(),
                 qPrintable(u"%1 > %2"_s.arg(metrics.horizontalAdvance(line))
                                .arg(status->contentsRect().width())));
    // Only the player's words may wrap: one line break in them means two lines. Any other text has
    // to fit on one.
    const int lines = said.isEmpty() ? 1 : int(shown.count(u'\n')) + 1;
    QVERIFY(metrics.height() * lines <= status->contentsRect().height());
    // For texts shown as they are this forbids a line break, which the height check alone would
    // not name as the cause.
    QCOMPARE(shown.contains(u'\n'), lines > 1);
    // Within its frame, clear of the check box above it.
    auto* frame = child<QGroupBox>(window, u"packageBox"_s);
    // geometry() is relative to the parent, so these checks hold while label and check box sit
    // directly in the frame.
    QVERIFY(frame->contentsRect().contains(status->geometry()));
    QVERIFY(
        !status->geometry().intersects(child<QCheckBox>(window, u"defaultClient"_s)->geometry()));
    // A long text must not push the frame wider than the hint box, which is fixed at 560.
    QVERIFY(frame->width() <= child<QGroupBox>(window, u"hintBox"_s)->width());

    if (!said.isEmpty()) {
        // The player's words whole, the failure itself in the tooltip.
        QCOMPARE(QString(shown).replace(u'\n', u' '), said);
        QCOMPARE(accessibleText(status, QAccessible::Name), said);
        QCOMPARE(status->toolTip(), text);
        QCOMPARE(accessibleText(status, QAccessible::Description), text);
        // The checks below are for texts shown in their own words.
        return;
    }
    // A screen reader gets the full text, even where the label shows a shortened one or has turned
    // a line break into a space.
    QCOMPARE(accessibleText(status, QAccessible::Name), text);
    if (text.startsWith(u"Not enough disk space")) {
        QVERIFY2(shown.startsWith(u"Not enough disk space: 631.8 MB needed, 125.8 MB free in /"_s),
                 qPrintable(shown));
        // The folder ends in "Vanor"; its last three letters have to survive behind the ellipsis.
        QVERIFY2(shown.endsWith(u"\u2026nor"_s), qPrintable(shown)); // the folder's own end
    }
    if (shortened) {
        QVERIFY(shown.contains(u'\u2026'));
        // The tooltip has to begin with the whole text and may go on after it.
        QVERIFY(status->toolTip().startsWith(text));
        QVERIFY(accessibleText(status, QAccessible::Description).startsWith(text));
    } else {
        // Two given lines are joined by a space: "first line\nsecond line" shows as "first line
        // second line".
        QCOMPARE(shown, QString(text).replace(u'\n', u' '));
        // Nothing was cut, so there is nothing to add; the description still has to say something.
        QVERIFY(status->toolTip().isEmpty());
        QVERIFY(!accessibleText(status, QAccessible::Description).isEmpty());
    }
}

void tst_LauncherWindow::constructionOpensNoWindow()
{
    // Counts every widget shown as a window of its own.
    struct WindowShows : QObject
    {
        int count = 0;
        bool eventFilter(QObject* object, QEvent* event) override
        {
            // The type is checked before the cast, since the application's filter sees events of
            // objects that are not widgets.
            if (event->type() == QEvent::Show && object->isWidgetType()
                && static_cast<QWidget*>(object)->isWindow())
                ++count;
            // Lets the event pass, so that watching changes nothing.
            return false;
        }
    } shows;
    // A filter on the application sees the events of all objects in its thread, also those of
    // widgets created later.
    qApp->installEventFilter(&shows);
    {
        LauncherWindow window(&m_client);
        QCOMPARE(shows.count, 0); // not even for a moment, before show()
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
    qApp->removeEventFilter(&shows);
    // Counted after the window is gone: exactly the one show() above, and none while it was
    // closing.
    QCOMPARE(shows.count, 1);
}

void tst_LauncherWindow::windowCarriesApplicationIcon()
{
    LauncherWindow window(&m_client);
    const QIcon icon = window.windowIcon();
    QVERIFY(!icon.isNull());
    // One file per size: 16 leads to "/16x16.png", as arg() fills both places of "%1".
    for (const int size : { 16, 32, 48, 64, 128, 256 }) {
        const QString file = QStringLiteral(APP_ICONS) + u"/%1x%1.png"_s.arg(size);
        // Loaded by way of QPixmap, like the icon, so both images go through the same conversion.
        // Images in different formats would not compare as equal.
        const QImage expected = QPixmap(file).toImage();
        QVERIFY2(!expected.isNull(), qPrintable(file));
        // Equal pixel by pixel, which an icon scaled from another size would hardly be.
        QCOMPARE(icon.pixmap(QSize(size, size)).toImage(), expected);
    }
}

void tst_LauncherWindow::desktopFilesMatchTheWindow()
{
    LauncherWindow window(&m_client);
    const QByteArray entry = readFile(QStringLiteral(DESKTOP_ENTRY));
    QVERIFY(!entry.isEmpty());
    // The name in the desktop's menu and the title of the window have to be the same word.
    QCOMPARE(desktopEntryValue(entry, "Name"), window.windowTitle());

    QXmlStreamReader metainfo(readFile(QStringLiteral(METAINFO)));
    QString name;
    QStringList releases;
    QStringList screenshots;
    // The names of the elements that are open at the moment, outermost first. It grows with each
    // start and shrinks with each end.
    QStringList path;
    while (!metainfo.atEnd()) {
        const QXmlStreamReader::TokenType token = metainfo.readNext();
        if (token == QXmlStreamReader::StartElement) {
            path.append(metainfo.name().toString());
            const QXmlStreamAttributes attributes = metainfo.attributes();
            // Fits a release directly below the list of releases. Version and date are joined by a
            // space here and split at it again below.
            if (path == QStringList { u"component"_s, u"releases"_s, u"release"_s })
                releases.append(attributes.value(u"version"_s).toString() + u' '
                                + attributes.value(u"date"_s).toString());
        } else if (token == QXmlStreamReader::EndElement) {
            path.removeLast();
        } else if (token == QXmlStreamReader::Characters && !metainfo.isWhitespace()) {
            // The full path keeps a name inside another element from being taken for the
            // application's.
            if (path == QStringList { u"component"_s, u"name"_s })
                name = metainfo.text().toString();
            // Looser than the checks above: an image counts at any depth below a screenshot.
            if (path.endsWith(u"image"_s) && path.contains(u"screenshot"_s))
                screenshots.append(metainfo.text().toString());
        }
    }
    // A syntax error ends the loop just like the end of the file, with lists that may be
    // incomplete, so it is checked before them.
    QVERIFY2(!metainfo.hasError(), qPrintable(metainfo.errorString()));
    QCOMPARE(name, window.windowTitle());
    // This build's own release, dated like AppStream wants it.
    QCOMPARE(releases.size(), 1);
    const QStringList release = releases.first().split(u' ');
    QCOMPARE(release.first(), QStringLiteral(ZEPHYN_LAUNCHER_VERSION));
    // A release without a date leaves an empty last part, which is no valid date and fails here.
    QVERIFY2(QDate::fromString(release.last(), Qt::ISODate).isValid(), qPrintable(release.last()));
    QCOMPARE(screenshots.size(), 1);
    QVERIFY2(screenshots.first().startsWith(u"https://"_s), qPrintable(screenshots.first()));
}

// Creates the QApplication that widgets need and runs the tests. The include after it brings in
// the generated code for the Q_OBJECT classes defined in this source file.
QTEST_MAIN(tst_LauncherWindow)
#include "tst_launcherwindow.moc"
