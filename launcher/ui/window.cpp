#include "launcher/ui/window.h"

#include "launcher/ui/progressdisplay.h"
#include "launcher/ui/textbrowserwithnetwork.h"
#include "zephyn/buildconfig.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStackedLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

const auto EulaAcceptedKey = "eulaAccepted"_L1;
const auto DefaultClientKey = "defaultClient"_L1;

// The status is one line, at most as wide as the hint frame below it less the package frame's
// margins; a longer text is shortened in the middle and shown whole in its tooltip.
constexpr int kStatusWidth = 520;
const QString kStatusDescription = u"What the launcher is doing, or why it stopped"_s;

// A compiled-in style sheet; empty when it is missing, which leaves the Fusion look.
QString vendoredStyle(const char* name)
{
    QFile file(":/styles/"_L1 + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The icon of the desktop entry, compiled in from desktop/icons.
QIcon applicationIcon()
{
    QIcon icon;
    for (const int size : { 16, 24, 32, 48, 64, 128, 256 })
        icon.addFile(u":/icons/%1x%1.png"_s.arg(size), QSize(size, size));
    return icon;
}

struct ActionText
{
    QString name;
    QString description;
};

using ActionKind = LauncherSession::ActionKind;

// What a screen reader says about the icon-only action button.
ActionText actionText(bool busy, bool firstInstall, ActionKind kind, const QString& working)
{
    if (busy)
        return firstInstall ? ActionText { u"Installing Vanor"_s,
                                           u"Vanor is being installed; the bar shows how far"_s }
                            : ActionText { u"Updating Vanor"_s,
                                           u"Vanor is being updated; the bar shows how far"_s };
    switch (kind) {
    case ActionKind::Install:
        return { u"Download Vanor"_s, u"Installs Vanor; it starts with the next press"_s };
    case ActionKind::Update:
        return { u"Update Vanor"_s, u"Installs the new version of Vanor"_s };
    case ActionKind::Resume:
        return { u"Resume Vanor"_s,
                 u"Goes on with the interrupted installation; what was downloaded is kept"_s };
    case ActionKind::Repair:
        return { u"Repair Vanor"_s, u"Installs the missing or damaged files of Vanor again"_s };
    case ActionKind::ReadAgain:
        return { u"Look for an update of Vanor"_s,
                 u"Reads the Vanor servers again and installs what is new"_s };
    case ActionKind::Play:
        return { u"Play Vanor"_s, u"Starts Vanor"_s };
    case ActionKind::Nothing:
        break;
    }
    return { working.isEmpty() ? u"Vanor"_s : working, u"Unavailable while the launcher works"_s };
}

void describe(QWidget* widget, const QString& name, const QString& description)
{
    if (!name.isEmpty())
        widget->setAccessibleName(name);
    widget->setAccessibleDescription(description);
}

// Return, Enter and Space on a focused link do what a click on it does. Without this, Return
// travelled on to the window and started the game, and Space did nothing.
class KeyActivation : public QObject
{
public:
    // `act` answers whether it acted; a key it leaves travels on as before.
    KeyActivation(QWidget* target, std::function<bool()> act)
        : QObject(target)
        , m_act(std::move(act))
    {
        target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        auto* key = static_cast<QKeyEvent*>(event);
        const bool activates = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter
            || key->key() == Qt::Key_Space;
        if (!activates || (key->modifiers() & ~Qt::KeypadModifier))
            return false;
        if (key->isAutoRepeat()) // a key held down is one press
            return true;
        return m_act();
    }

private:
    std::function<bool()> m_act;
};

// The first link of a label's rich text.
QString firstLink(const QString& html)
{
    QTextDocument document;
    document.setHtml(html);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().isAnchor())
                return it.fragment().charFormat().anchorHref();
        }
    }
    return {};
}

QString logoImage(LauncherWindow::LogoState state)
{
    switch (state) {
    case LauncherWindow::Classic:
        return u":/images/launcher/VanorLogo_Classic.png"_s;
    case LauncherWindow::Updating:
        return u":/images/launcher/VanorLogo_UpdatingLauncher.png"_s;
    case LauncherWindow::Launching:
        return u":/images/launcher/VanorLogo_LaunchingClient.png"_s;
    }
    return {};
}

} // namespace

LauncherWindow::LauncherWindow(PackageClient* client, QWidget* parent)
    : QMainWindow(parent)
    , m_client(client)
    , m_session(new LauncherSession(client, this))
{
    setWindowTitle(u"Zephyn"_s);
    setWindowIcon(applicationIcon());
    setFixedWidth(800);
    setMaximumHeight(600);

    auto* central = new QWidget;
    setCentralWidget(central);

    m_logo = new QLabel;
    m_logo->setObjectName(u"logo"_s);
    m_logo->setAlignment(Qt::AlignCenter);
    describe(m_logo, u"Vanor"_s, u"The logo of Vanor"_s);
    setLogoState(Classic);

    const QPixmap buttonPixmap(u":/images/launcher/Button_Blue_idle.png"_s);
    m_action = new QPushButton;
    m_action->setObjectName(u"action"_s);
    m_action->setFixedSize(buttonPixmap.isNull() ? QSize(150, 37) : buttonPixmap.size());
    m_action->setCursor(Qt::PointingHandCursor);
    // First in the keyboard's order: Return presses it until Tab moves on.
    m_action->setFocusPolicy(Qt::StrongFocus);

    m_progress = new QProgressBar;
    m_progress->setObjectName(u"progress"_s);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(true);
    m_progress->setStyleSheet(vendoredStyle("progress.qss"));
    describe(m_progress, u"Update progress"_s, u"How much of the update has arrived"_s);
    m_progress->hide();

    const QString labelStyle = vendoredStyle("label-13.qss");
    m_version = new QLabel;
    m_version->setObjectName(u"version"_s);
    m_version->setStyleSheet(labelStyle);
    m_version->setAlignment(Qt::AlignCenter);
    m_version->setWordWrap(false);
    m_version->setMinimumHeight(16);
    // The label's own text is its accessible name.
    describe(m_version, {}, u"The version of Vanor"_s);
    m_status = new QLabel;
    m_status->setObjectName(u"status"_s);
    m_status->setStyleSheet(labelStyle);
    m_status->setAlignment(Qt::AlignCenter);
    // One line that is never cut (see setStatus): a wrapped one overlapped the check box.
    m_status->setWordWrap(false);
    // Both show texts from the CDN (versions, file names in messages): as rich text they could name
    // local files for the label to load.
    m_version->setTextFormat(Qt::PlainText);
    m_status->setTextFormat(Qt::PlainText);
    describe(m_status, {}, kStatusDescription);

    m_defaultClient = new QCheckBox(u"Default Client"_s);
    m_defaultClient->setObjectName(u"defaultClient"_s);
    m_defaultClient->setChecked(QSettings().value(DefaultClientKey, true).toBool());
    m_defaultClient->setStyleSheet(vendoredStyle("checkbox.qss"));
    describe(m_defaultClient, {}, u"Marks this Vanor client as your default one"_s);
    connect(m_defaultClient, &QCheckBox::toggled, this,
            [](bool checked) { QSettings().setValue(DefaultClientKey, checked); });

    m_packageBox = new QGroupBox;
    m_packageBox->setObjectName(u"packageBox"_s);
    m_packageBox->setAlignment(Qt::AlignHCenter);
    m_packageBox->setStyleSheet(vendoredStyle("package-group.qss"));
    auto* pack = new QVBoxLayout(m_packageBox);
    pack->setSpacing(2);
    pack->setContentsMargins(10, 10, 10, 10);
    pack->addWidget(m_action, 0, Qt::AlignHCenter);
    pack->addSpacing(12);
    pack->addWidget(m_version, 0, Qt::AlignHCenter);
    pack->addSpacing(6);
    pack->addWidget(m_defaultClient, 0, Qt::AlignHCenter);
    pack->addWidget(m_progress, 0, Qt::AlignHCenter);
    pack->addWidget(m_status, 0, Qt::AlignHCenter);

    auto* packageRow = new QHBoxLayout;
    packageRow->addStretch(1);
    auto* packageColumn = new QVBoxLayout;
    packageColumn->addWidget(m_logo, 0, Qt::AlignHCenter);
    packageColumn->addSpacing(6);
    packageColumn->addWidget(m_packageBox, 0, Qt::AlignHCenter | Qt::AlignBottom);
    packageRow->addLayout(packageColumn, 2);
    packageRow->addStretch(1);

    m_news = new shared::QTextBrowserWithNetwork;
    m_news->setObjectName(u"news"_s);
    m_news->setContextMenuPolicy(Qt::NoContextMenu);
    m_news->setFixedSize(542, 110);
    m_news->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Let the hint frame's image show through.
    m_news->viewport()->setAutoFillBackground(false);
    m_news->document()->setDefaultStyleSheet(vendoredStyle("textbrowser-links.qss"));
    m_news->setStyleSheet(vendoredStyle("textbrowser.qss"));
    m_news->setHtml(u"<p>Loading launcher package configuration\u2026</p>"_s);
    describe(m_news, u"Hint"_s, u"A hint about Vanor; its links open in your browser"_s);
    // A link chosen with Tab opens as when clicked; with none chosen the key goes on to the action.
    new KeyActivation(m_news, [this] {
        QTextCursor cursor = m_news->textCursor();
        if (!cursor.hasSelection())
            return false;
        // charFormat() is that of the character before the position: the link's first.
        cursor.setPosition(cursor.selectionStart() + 1);
        const QString link = cursor.charFormat().anchorHref();
        if (link.isEmpty())
            return false;
        Q_EMIT m_news->anchorClicked(m_news->source().resolved(QUrl(link)));
        return true;
    });

    m_hintBox = new QGroupBox(u"Hint"_s);
    m_hintBox->setObjectName(u"hintBox"_s);
    m_hintBox->setAlignment(Qt::AlignHCenter);
    m_hintBox->setStyleSheet(vendoredStyle("hint-group.qss"));
    m_hintBox->setFixedWidth(560);
    // Its title, the hint's, is its name.
    describe(m_hintBox, {}, u"A hint about the world of Vanor"_s);
    auto* hintLayout = new QVBoxLayout(m_hintBox);
    hintLayout->setContentsMargins(6, 2, 6, 6);
    hintLayout->addWidget(m_news);

    const QString footerStyle = vendoredStyle("label-11.qss");
    m_buildLabel = new QLabel;
    m_buildLabel->setObjectName(u"buildLabel"_s);
    m_buildLabel->setStyleSheet(footerStyle);
    m_buildLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_buildLabel->setTextFormat(Qt::PlainText);
    describe(m_buildLabel, {}, u"The build of Vanor"_s);

    const QPixmap markPixmap(u":/images/launcher/OrlenixLogo.png"_s);
    const QString website = QStringLiteral(ZEPHYN_WEBSITE_URL).toHtmlEscaped();
    m_mark = new QLabel;
    m_mark->setObjectName(u"mark"_s);
    m_mark->setTextFormat(Qt::RichText);
    m_mark->setStyleSheet(footerStyle);
    m_mark->setOpenExternalLinks(true);
    // The keyboard reaches the label as one control (KeyActivation opens its link): walking
    // the links inside took a Tab of its own that showed nothing.
    m_mark->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    m_mark->setFocusPolicy(Qt::StrongFocus);
    new KeyActivation(m_mark, [this] {
        const QString link = firstLink(m_mark->text());
        if (!link.isEmpty())
            QDesktopServices::openUrl(QUrl(link));
        return true;
    });
    m_mark->setAlignment(Qt::AlignCenter);
    describe(m_mark, u"Orlenix"_s, u"Opens the web site in your browser"_s);
    if (!markPixmap.isNull()) {
        m_mark->setFixedSize(markPixmap.size());
        m_mark->setText(markLink(website));
    } else {
        m_mark->setText(u"<a href=\"%1\">Zephyn</a>"_s.arg(website));
    }

    auto* about = new QLabel(
        u"<a href=\"about\" style=\"color: #909090; text-decoration: none;\">About</a>"_s);
    about->setObjectName(u"about"_s);
    about->setStyleSheet(footerStyle);
    about->setTextFormat(Qt::RichText);
    about->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    about->setFocusPolicy(Qt::StrongFocus);
    about->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    describe(about, u"About"_s, u"Shows what this launcher is"_s);
    connect(about, &QLabel::linkActivated, this, &LauncherWindow::showAbout);
    new KeyActivation(about, [this] {
        showAbout();
        return true;
    });

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(12, 0, 12, 0);
    footer->setSpacing(0);
    footer->addWidget(m_buildLabel, 0, Qt::AlignVCenter);
    footer->addStretch(1);
    footer->addWidget(m_mark, 0, Qt::AlignVCenter);
    footer->addStretch(1);
    footer->addWidget(about, 0, Qt::AlignVCenter);

    auto* mainPage = new QWidget;
    mainPage->setObjectName(u"mainPage"_s);
    auto* mainLayout = new QVBoxLayout(mainPage);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->addSpacing(11);
    mainLayout->addLayout(packageRow);
    mainLayout->addSpacing(6);
    mainLayout->addWidget(m_hintBox, 0, Qt::AlignHCenter);
    mainLayout->addStretch(1);
    mainLayout->addSpacing(8);
    mainLayout->addLayout(footer);
    mainLayout->addSpacing(8);

    auto* eula = new QTextEdit;
    eula->setObjectName(u"eula"_s);
    eula->setReadOnly(true);
    eula->setWordWrapMode(QTextOption::WordWrap);
    eula->setFixedHeight(330);
    eula->setStyleSheet(vendoredStyle("textedit.qss"));
    describe(eula, u"Service agreement"_s, u"The terms of service and privacy policy of Vanor"_s);
    QFile eulaFile(u":/documents/vanor-eula.md"_s);
    if (eulaFile.open(QIODevice::ReadOnly))
        eula->setMarkdown(QString::fromUtf8(eulaFile.readAll()));

    auto* accept = new QPushButton(u"Accept"_s);
    accept->setObjectName(u"accept"_s);
    describe(accept, {}, u"Accepts the service agreement; Return or Enter does the same"_s);
    connect(accept, &QPushButton::clicked, this, &LauncherWindow::acceptEula);

    auto* eulaPage = new QWidget;
    eulaPage->setObjectName(u"eulaPage"_s);
    auto* eulaLayout = new QVBoxLayout(eulaPage);
    eulaLayout->addSpacing(11);
    eulaLayout->addWidget(eula);
    eulaLayout->addWidget(accept, 0, Qt::AlignHCenter);

    // The stack is in place before it gets its pages: a stack without a parent widget shows
    // its current page as a window of its own, which flashed on the screen at every start.
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedLayout;
    root->addLayout(m_stack);
    m_stack->addWidget(eulaPage);
    m_stack->addWidget(mainPage);

    // A missing agreement is never shown and never keeps the player from the launcher.
    const bool accepted = QSettings().value(EulaAcceptedKey, false).toBool();
    m_stack->setCurrentIndex(accepted || eula->toPlainText().isEmpty() ? 1 : 0);
    if (m_stack->currentIndex() == 1)
        m_action->setFocus();

    connect(m_action, &QPushButton::clicked, this, &LauncherWindow::onAction);
    connect(m_session, &LauncherSession::progress, this, &LauncherWindow::onProgress);
    connect(m_session, &LauncherSession::installing, this, &LauncherWindow::onInstalling);
    // Said until the next bytes or the next step; the reason is in the log.
    connect(m_session, &LauncherSession::retrying, this,
            [this](int attempt, int of, const QString& reason) {
                if (m_session->working())
                    setStatus(retryingText(attempt, of), reason);
            });
    connect(m_session, &LauncherSession::stateChanged, this, &LauncherWindow::showState);
    connect(m_session, &LauncherSession::packageRead, this, &LauncherWindow::showMark);
    connect(m_session, &LauncherSession::hintsRead, this, &LauncherWindow::loadFeed);
    connect(m_session, &LauncherSession::clientStarted, this, &QWidget::hide);
    connect(m_session, &LauncherSession::showRequested, this, &LauncherWindow::bringToFront);
    connect(m_session, &LauncherSession::clientEnded, this, &LauncherWindow::bringToFront);
    connect(m_session, &LauncherSession::restartRequested, this, [this] {
        bringToFront();
        setLogoState(Classic);
    });
    m_quiet = new QTimer(this);
    m_quiet->setSingleShot(true);
    m_quiet->setInterval(kQuietProgressMs);
    connect(m_quiet, &QTimer::timeout, this, [this] {
        if (!m_busy)
            return;
        // After the last byte the silence is the launcher's own work, not the server's.
        if (m_allBytesIn)
            showInstalling();
        else if (m_client->fetchingFiles())
            setStatus(waitingForServerText());
        else
            m_quiet->start(); // still reading documents or checking files: no file to wait for
    });

    applyStyle();
    setActionSkin(u"Blue"_s, u"Download"_s);
    // Nothing to act on until the start-up has read the CDN and checked the installation.
    setActionEnabled(false);

    // The least height set once, before the window exists, to what the layout would set: set by
    // the layout when the window is shown, it is passed on to the platform, and the offscreen one
    // answers each time with a warning that it cannot.
    ensurePolished();
    setMinimumHeight(std::min(minimumSizeHint().height(), maximumHeight()));
}

void LauncherWindow::showAbout()
{
    if (findChild<QDialog*>(u"aboutBox"_s))
        return;
    // Not modal to the application: the flow goes on while it is open.
    auto* box = new QDialog(this);
    box->setObjectName(u"aboutBox"_s);
    box->setWindowTitle(u"About"_s);
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto* text = new QLabel(u"Zephyn launcher\n\nSource code, including modifications, at the "
                            "Zephyn repository."_s);
    text->setObjectName(u"aboutText"_s);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, box, &QDialog::accept);
    auto* layout = new QVBoxLayout(box);
    layout->addWidget(text);
    layout->addWidget(buttons);
    // Its size is fixed before it exists, as the main window's least height is: a size changed
    // later is passed on to the platform, and the offscreen one warns that it cannot.
    box->ensurePolished();
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    box->setFixedSize(box->sizeHint());
    box->open();
}

void LauncherWindow::applyStyle()
{
    setStyleSheet(vendoredStyle("window.qss"));
}

void LauncherWindow::acceptEula()
{
    QSettings().setValue(EulaAcceptedKey, true);
    if (m_stack)
        m_stack->setCurrentIndex(1);
    m_action->setFocus();
}

void LauncherWindow::setActionSkin(const QString& color, const QString& icon)
{
    const QString image
        = icon.isEmpty() ? QString() : u"image: url(:/images/launcher/Icon_%1.png);"_s.arg(icon);
    // Both values go in with one arg() call, so neither is scanned for markers again.
    m_action->setStyleSheet(
        u"QPushButton { background-image: url(:/images/launcher/Button_%1_idle.png); %2 border: "
        u"none; }"
        "QPushButton:hover { background-image: url(:/images/launcher/Button_%1_hover.png); }"
        "QPushButton:pressed { background-image: url(:/images/launcher/Button_%1_pressed.png); "
        "padding-top: 1px; padding-left: 1px; padding-bottom: -1px; padding-right: -1px; }"
        "QPushButton:disabled { background-image: url(:/images/launcher/Button_%1_idle.png); }"
        // The keyboard's mark, in the hint frame's gold; Return and Space press the button.
        "QPushButton:focus { border: 1px solid #d8b060; border-radius: 4px; }"_s.arg(color, image));
    m_actionIcon = icon;
    // The action an icon stands for, until drawAction() says more.
    if (icon == u"Download")
        m_actionKind = ActionKind::Install;
    else if (icon == u"Update")
        m_actionKind = ActionKind::Update;
    else if (icon == u"Play")
        m_actionKind = ActionKind::Play;
    else
        m_actionKind = ActionKind::Nothing;
    describeAction();
}

void LauncherWindow::drawAction(const LauncherSession::Action& action)
{
    switch (action.kind) {
    case ActionKind::Install:
        setActionSkin(u"Blue"_s, u"Download"_s);
        break;
    case ActionKind::Update:
    case ActionKind::Resume:
    case ActionKind::Repair:
    case ActionKind::ReadAgain:
        setActionSkin(u"Orange"_s, u"Update"_s);
        break;
    case ActionKind::Play:
        setActionSkin(u"Green"_s, u"Play"_s);
        break;
    case ActionKind::Nothing:
        // Download only where nothing is installed: an installed game being checked is not
        // offered for download.
        if (m_session->localVersion().isEmpty())
            setActionSkin(u"Blue"_s, u"Download"_s);
        else
            setActionSkin(u"Orange"_s, u"Update"_s);
        break;
    }
    m_actionKind = action.kind;
    setActionEnabled(action.kind != ActionKind::Nothing);
    describeAction();
}

// A disabled button hands its focus on; it takes it back once it is enabled again, so Return
// still presses it and not the control next in line.
void LauncherWindow::setActionEnabled(bool enabled)
{
    if (!enabled && (m_action->hasFocus() || focusWidget() == m_action))
        m_actionKeepsFocus = true;
    m_action->setEnabled(enabled);
    // Meanwhile no other control takes the focus it handed on: Return stays with the window.
    if (!enabled && m_actionKeepsFocus && focusWidget() && focusWidget() != m_action)
        focusWidget()->clearFocus();
    if (enabled && std::exchange(m_actionKeepsFocus, false))
        m_action->setFocus();
}

void LauncherWindow::describeAction()
{
    const ActionText text = actionText(m_busy, m_firstInstall, m_actionKind, m_workingText);
    m_action->setAccessibleName(text.name);
    m_action->setAccessibleDescription(text.description);
    m_action->setToolTip(text.name);
}

void LauncherWindow::setLogoState(LogoState state)
{
    if (!m_logo)
        return;
    const QPixmap image(logoImage(state));
    if (!image.isNull()) {
        m_logo->setFixedSize(image.size());
        m_logo->setPixmap(image);
    } else if (state == Classic) {
        m_logo->setFixedSize(256, 128);
        m_logo->setText(u"Zephyn"_s);
    }
}

void LauncherWindow::setBusy(bool busy)
{
    m_busy = busy;
    setActionEnabled(!busy);
    m_progress->setVisible(busy);
    if (busy) {
        m_action->setText(QString());
        setActionSkin(u"Orange"_s, u"Update"_s);
        setLogoState(Updating);
        m_quiet->start(); // a server silent from the first byte on is waited for too
    } else {
        m_quiet->stop();
        // The skin stays orange until refresh() works out the next action.
        setLogoState(Classic);
        // The frame may narrow again once the progress text is gone.
        m_status->setMinimumWidth(0);
    }
    describeAction();
}

// The maker's logo as a link to `target`, which must already be escaped or encoded.
QString LauncherWindow::markLink(const QString& target)
{
    return u"<a href=\"%1\"><img src=\":/images/launcher/OrlenixLogo.png\"></a>"_s.arg(target);
}

// showAction() clears the status label, so the text goes in after it.
void LauncherWindow::settleWithStatus(const QString& text)
{
    setLogoState(Classic);
    showAction();
    // With nothing else to say, what the action would download.
    if (text.isEmpty() && m_session->state() == LauncherSession::State::Ready
        && m_session->downloadSize() > 0) {
        switch (m_session->nextAction().kind) {
        case ActionKind::Install:
        case ActionKind::Update:
            return setStatus(downloadSizeText(0, m_session->downloadSize()));
        case ActionKind::Resume:
            return setStatus(downloadSizeText(m_session->keptBytes(), m_session->downloadSize()));
        default:
            break;
        }
    }
    const PlayerStatus status = playerStatus(text);
    setStatus(status.text, status.detail, status.path);
}

// The whole text when it fits on the line, else its start and end with the whole text in the
// tooltip and the accessible description.
void LauncherWindow::setStatus(const QString& text, const QString& detail, const QString& path)
{
    QString line = text;
    line.replace(u'\n', u' ');
    m_status->ensurePolished(); // the style sheet's font
    const QFontMetrics metrics(m_status->font());
    QString shown = line;
    const qsizetype at = path.isEmpty() ? -1 : line.lastIndexOf(path);
    if (at >= 0 && metrics.horizontalAdvance(line) > kStatusWidth) {
        // The path gives way first: what the rest says stays whole.
        const QString rest = line.left(at) + line.mid(at + path.size());
        const int room = std::max(kStatusWidth - metrics.horizontalAdvance(rest), 0);
        shown = line.left(at) + metrics.elidedText(path, Qt::ElideMiddle, room)
            + line.mid(at + path.size());
    }
    // The player's words for a failure are never cut: too long for one line, they take two,
    // broken after the sentence that says what happened.
    const qsizetype stop = line.indexOf(u". "_s);
    const bool twoLines = !detail.isEmpty() && path.isEmpty() && stop > 0
        && metrics.horizontalAdvance(line) > kStatusWidth;
    if (twoLines)
        shown = line.left(stop + 1) + u'\n' + line.mid(stop + 2);
    else
        shown = metrics.elidedText(shown, Qt::ElideMiddle, kStatusWidth);
    m_status->setMinimumHeight(twoLines ? 2 * metrics.lineSpacing() : 0);
    const bool shortened = !twoLines && shown != line;
    const QString whole = detail.isEmpty() ? text : detail;
    m_status->setText(shown);
    // A tooltip is rich text whenever it looks like it; a text from the CDN stays text.
    const QString tip = Qt::mightBeRichText(whole) ? Qt::convertFromPlainText(whole) : whole;
    m_status->setToolTip(shortened || !detail.isEmpty() ? tip : QString());
    m_status->setAccessibleName(text);
    m_status->setAccessibleDescription(shortened || !detail.isEmpty() ? whole : kStatusDescription);
    // While a progress text changes many times a second, the frame only ever widens.
    if (m_busy)
        m_status->setMinimumWidth(
            std::max(m_status->minimumWidth(), metrics.horizontalAdvance(shown)));
}

void LauncherWindow::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!enter || (event->modifiers() & ~Qt::KeypadModifier)) {
        QMainWindow::keyPressEvent(event);
        return;
    }
    event->accept();
    if (event->isAutoRepeat()) // a key held down is one press
        return;
    if (m_stack->currentIndex() == 0) {
        acceptEula();
        return;
    }
    // Return is the focused control's: the check box toggles, the hint's links are its own.
    QWidget* focused = focusWidget();
    if (focused && focused != m_action && focused != this && focused->isVisible()) {
        if (auto* box = qobject_cast<QCheckBox*>(focused))
            box->toggle();
        return;
    }
    // click() does nothing on a disabled button: while the session works, or the game starts.
    m_action->click();
}

void LauncherWindow::closeEvent(QCloseEvent* event)
{
    // A second close while the question is open waits for its answer.
    if (findChild<QMessageBox*>(u"quitDuringUpdate"_s)) {
        event->ignore();
        return;
    }
    if (m_session->state() == LauncherSession::State::Installing) {
        QMessageBox question(QMessageBox::Question, windowTitle(),
                             u"An update of Vanor is running. Quit anyway?"_s,
                             QMessageBox::Yes | QMessageBox::No, this);
        question.setObjectName(u"quitDuringUpdate"_s);
        question.setDefaultButton(QMessageBox::No);
        if (question.exec() != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    m_session->cancel();
    event->accept();
}
