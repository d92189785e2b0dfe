#include "pieces.h"

#include <QDir>
#include <QGuiApplication>
#include <QTextStream>
#include <functional>
#include <utility>
#include <vector>

namespace {

// The application icon at the sizes desktops look for: <folder>/<N>x<N>.png.
int writeAppIcons(const QDir& out)
{
    const QImage master = paintAppIcon();
    int failures = 0;
    for (int size : { 16, 24, 32, 48, 64, 128, 256, 512 }) {
        const QString name = QStringLiteral("%1x%1.png").arg(size);
        const QImage image = size == master.width()
            ? master
            : master.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (!image.save(out.filePath(name), "PNG")) {
            QTextStream(stderr) << "cannot write " << out.filePath(name) << '\n';
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

// Paints the launcher's images into the folder given as the only argument; with --app-icons,
// the desktop icons instead.
int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const bool icons = args.size() == 3 && args.at(1) == QLatin1String("--app-icons");
    if (args.size() != 2 && !icons) {
        QTextStream(stderr) << "usage: zephyn-artwork <output folder>\n"
                               "       zephyn-artwork --app-icons <output folder>\n";
        return 2;
    }
    const QDir out(args.last());
    QDir().mkpath(out.path());
    if (icons)
        return writeAppIcons(out);

    using Painter = std::function<QImage()>;
    std::vector<std::pair<QString, Painter>> pieces {
        { QStringLiteral("BackgroundImage.jpg"), paintBackground },
        { QStringLiteral("Icon_Download.png"),
          [] {
              return paintIcon(IconKind::Download);
          } },
        { QStringLiteral("Icon_Update.png"),
          [] {
              return paintIcon(IconKind::Update);
          } },
        { QStringLiteral("Icon_Play.png"),
          [] {
              return paintIcon(IconKind::Play);
          } },
        { QStringLiteral("VanorLogo_Classic.png"),
          [] {
              return paintLogo(LogoKind::Classic);
          } },
        { QStringLiteral("VanorLogo_UpdatingLauncher.png"),
          [] {
              return paintLogo(LogoKind::Updating);
          } },
        { QStringLiteral("VanorLogo_LaunchingClient.png"),
          [] {
              return paintLogo(LogoKind::Launching);
          } },
        { QStringLiteral("OrlenixLogo.png"), paintMakerLogo },
        { QStringLiteral("ProgressBar_BG.png"), paintProgressTrough },
        { QStringLiteral("ProgressBar.png"), paintProgressChunk },
        { QStringLiteral("checkbox-unchecked.png"),
          [] {
              return paintCheckbox(false);
          } },
        { QStringLiteral("checkbox-checked.png"),
          [] {
              return paintCheckbox(true);
          } },
        { QStringLiteral("clientpackage-background.png"), paintPackageFrame },
        { QStringLiteral("hint-background.png"), paintHintFrame },
        { QStringLiteral("scrollbar-texture-vertical.png"), paintScrollTrack },
        { QStringLiteral("scrollbar-handle-vertical.png"), paintScrollHandle },
        { QStringLiteral("scrollbar-buttonup-up.png"),
          [] {
              return paintScrollButton(true, false);
          } },
        { QStringLiteral("scrollbar-buttonup-down.png"),
          [] {
              return paintScrollButton(true, true);
          } },
        { QStringLiteral("scrollbar-buttondown-up.png"),
          [] {
              return paintScrollButton(false, false);
          } },
        { QStringLiteral("scrollbar-buttondown-down.png"),
          [] {
              return paintScrollButton(false, true);
          } },
    };
    const std::pair<QString, ButtonColor> colors[]
        = { { QStringLiteral("Blue"), ButtonColor::Blue },
            { QStringLiteral("Green"), ButtonColor::Green },
            { QStringLiteral("Orange"), ButtonColor::Orange } };
    const std::pair<QString, ButtonState> states[]
        = { { QStringLiteral("idle"), ButtonState::Idle },
            { QStringLiteral("hover"), ButtonState::Hover },
            { QStringLiteral("pressed"), ButtonState::Pressed } };
    for (const auto& [colorName, color] : colors) {
        for (const auto& [stateName, state] : states) {
            pieces.emplace_back(QStringLiteral("Button_%1_%2.png").arg(colorName, stateName),
                                [color, state] { return paintButton(color, state); });
        }
    }

    int failures = 0;
    for (const auto& [name, paint] : pieces) {
        const QImage image = paint();
        const bool jpeg = name.endsWith(QLatin1String(".jpg"));
        if (!image.save(out.filePath(name), jpeg ? "JPG" : "PNG", jpeg ? 92 : -1)) {
            QTextStream(stderr) << "cannot write " << out.filePath(name) << '\n';
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
