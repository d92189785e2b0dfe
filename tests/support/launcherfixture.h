#pragma once

#include "installfixture.h"
#include "launcher/client/package.h"
#include "launcher/ui/window.h"
#include "launcherwindowaccess.h"
#include "testcdn.h"

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <memory>

// Shared by the tests that drive a whole LauncherWindow against a TestCdn. Link zephyn_ui; define
// ENVPROBE (the path of the envprobe stand-in client) to publish it as the game.

// Gives the tests a settings store in `settingsDir` and test standard locations, under the
// names the launcher runs with.
inline void isolateLauncherSettings(const QString& settingsDir)
{
    using namespace Qt::StringLiterals;
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(u"Zephyn"_s);
    QCoreApplication::setApplicationName(u"Launcher"_s);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir);
}

// Settings in which the service agreement was accepted and nothing else was stored.
inline void resetLauncherSettings()
{
    using namespace Qt::StringLiterals;
    QSettings().clear();
    QSettings().setValue(u"eulaAccepted"_s, true);
}

#ifdef ENVPROBE
// The bytes of the stand-in client, published as the game's executable.
inline QByteArray probeBinary()
{
    return readFile(QStringLiteral(ENVPROBE));
}
#endif

// The action button's skin as "<colour>/<icon>", read from its style sheet.
inline QString skinOf(const LauncherWindow& window)
{
    using namespace Qt::StringLiterals;
    const QString sheet = window.findChild<QPushButton*>(u"action"_s)->styleSheet();
    for (const char* skin : { "Blue", "Orange", "Green" }) {
        if (sheet.contains(u"Button_"_s + QLatin1String(skin) + u"_idle"_s))
            return QLatin1String(skin) + u'/'
                + sheet.section(u"Icon_"_s, 1).section(u".png"_s, 0, 0);
    }
    return {};
}

// The whole status text as the player reads it: on the label, or in the label's tooltip when
// the label shows it shortened.
inline QString statusOf(const LauncherWindow& window)
{
    const auto* label = window.findChild<QLabel*>(QStringLiteral("status"));
    const QString tip = label->toolTip();
    if (tip.isEmpty())
        return label->text();
    // A text that looks like rich text is shown as text through an escaped tooltip.
    return Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
}

// The logo state the window shows ("Classic", "Updating", "Launching"), told by its image.
inline QString logoOf(const LauncherWindow& window)
{
    using namespace Qt::StringLiterals;
    struct State
    {
        QString name;
        QString image;
    };
    const State states[] = { { u"Classic"_s, u"VanorLogo_Classic.png"_s },
                             { u"Updating"_s, u"VanorLogo_UpdatingLauncher.png"_s },
                             { u"Launching"_s, u"VanorLogo_LaunchingClient.png"_s } };
    const QImage shown = window.findChild<QLabel*>(u"logo"_s)->pixmap().toImage();
    for (const State& state : states) {
        if (shown == QPixmap(u":/images/launcher/"_s + state.image).toImage())
            return state.name;
    }
    return {};
}

// Starts the flow and takes the action unless it is to play: how a player gets the game
// installed or updated.
inline void startAndAct(LauncherWindow& window)
{
    LauncherWindowTestAccess::start(window);
    if (skinOf(window) != u"Green/Play")
        LauncherWindowTestAccess::onAction(window);
}

// One launcher window with its own data folder against one small CDN.
class Launcher
{
public:
    Launcher(TestCdn& cdn, const QString& dataDir, const QStringList& arguments = {})
    {
        client.setCdnBase(cdn.base());
        client.setDataDir(dataDir);
        window = std::make_unique<LauncherWindow>(&client);
        LauncherWindowTestAccess::setArguments(*window, arguments);
        // What the entry point does with the session's request.
        QObject::connect(window->session(), &LauncherSession::quitRequested,
                         QCoreApplication::instance(), &QCoreApplication::quit);
    }

    QString text(const char* label) const
    {
        return window->findChild<QLabel*>(QLatin1String(label))->text();
    }
    QString status() const { return statusOf(*window); }
    QString version() const { return text("version"); }
    QString news() const
    {
        return window->findChild<QTextBrowser*>(QStringLiteral("news"))->toPlainText();
    }
    QString skin() const { return skinOf(*window); }
    bool actionEnabled() const
    {
        return window->findChild<QPushButton*>(QStringLiteral("action"))->isEnabled();
    }
    void click() { LauncherWindowTestAccess::onAction(*window); }

    PackageClient client;
    std::unique_ptr<LauncherWindow> window;
};

// A launcher that has started and acted once (see startAndAct).
inline std::unique_ptr<Launcher> runOnce(TestCdn& cdn, const QString& dataDir)
{
    auto launcher = std::make_unique<Launcher>(cdn, dataDir);
    startAndAct(*launcher->window);
    return launcher;
}
