#pragma once

#include "installfixture.h"
#include "launcher/package.h"
#include "launcher/window.h"
#include "launcherwindowaccess.h"
#include "testcdn.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>

#include <memory>

// Shared by the tests that drive a whole LauncherWindow against a TestCdn. Link zephyn_ui; define
// ENVPROBE (the path of the envprobe stand-in client) to publish it as the game.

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
    for (const char* skin : {"Blue", "Orange", "Green"}) {
        if (sheet.contains(u"Button_"_s + QLatin1String(skin) + u"_idle"_s))
            return QLatin1String(skin) + u'/'
                   + sheet.section(u"Icon_"_s, 1).section(u".png"_s, 0, 0);
    }
    return {};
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
    }

    QString text(const char* label) const
    {
        return window->findChild<QLabel*>(QLatin1String(label))->text();
    }
    QString status() const { return text("status"); }
    QString version() const { return text("version"); }
    QString news() const
    {
        return window->findChild<QTextBrowser*>(QStringLiteral("news"))->toPlainText();
    }
    QString skin() const { return skinOf(*window); }
    void click() { LauncherWindowTestAccess::onAction(*window); }

    PackageClient client;
    std::unique_ptr<LauncherWindow> window;
};
