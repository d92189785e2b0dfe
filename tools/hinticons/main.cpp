// Draws the hint icons: 80 x 80 PNG files, one per topic, into the folder given as argument.
// With --sheet FILE it also writes a contact sheet of all icons at double size for review.
#include "icons.h"
#include "iconstyle.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdio>

namespace {

constexpr int kSize = 80;
constexpr int kSupersample = 4; // drawn large, then scaled down for smooth thin lines

QImage render(const hinticons::Icon& icon)
{
    QImage large(kSize * kSupersample, kSize * kSupersample, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; clearing them keeps the corners outside the rounded
    // tile see-through.
    large.fill(Qt::transparent);
    QPainter p(&large);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(large.width() / 100.0, large.height() / 100.0);
    hinticons::drawTile(p, icon.accent);
    icon.draw(p);
    // Painting has to be finished before the image is read for scaling.
    p.end();
    // Scaling works on premultiplied pixels, which keeps transparent ones from bleeding into the
    // edges; the result is then turned into straight alpha, as PNG stores it.
    return large.scaled(kSize, kSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32);
}

QImage contactSheet(const QList<QImage>& icons)
{
    constexpr int columns = 8;
    constexpr int cell = kSize * 2 + 12;
    // Rounds up, so 9 icons take 2 rows.
    const int rows = int((icons.size() + columns - 1) / columns);
    QImage sheet(columns * cell + 12, rows * cell + 12, QImage::Format_ARGB32);
    sheet.fill(QColor(0x121317));
    QPainter p(&sheet);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int i = 0; i < icons.size(); ++i) {
        // Each cell is 172 wide including its gap of 12, so icon 9 (column 1, row 1) starts at
        // 184, 184. The extra 12 in the sheet's size closes the right and bottom margins.
        const QRect target(12 + (i % columns) * cell, 12 + (i / columns) * cell, kSize * 2,
                           kSize * 2);
        p.drawImage(target, icons.at(i));
    }
    return sheet;
}

} // namespace

int main(int argc, char* argv[])
{
    // Must happen before the application object is built, as that loads the platform plugin.
    // Offscreen needs no display; a value set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // The count includes the program name, so only the exact order folder, --sheet, file is
    // accepted.
    const bool withSheet = args.size() == 4 && args.at(2) == QLatin1String("--sheet");
    if (args.size() != 2 && !withSheet) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [--sheet FILE]\n", qPrintable(args.value(0)));
        return 2;
    }
    const QDir out(args.at(1));
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out.path()));
        return 1;
    }
    QList<QImage> images;
    for (const hinticons::Icon& icon : hinticons::allIcons()) {
        const QString path = out.filePath(QLatin1String(icon.name) + QLatin1String(".png"));
        images.append(render(icon));
        // The first failure ends the run with 1; icons already saved stay in the folder.
        if (!images.last().save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    if (withSheet && !contactSheet(images).save(args.at(3), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(args.at(3)));
        return 1;
    }
    std::printf("%d icons in %s\n", int(hinticons::allIcons().size()), qPrintable(out.path()));
    return 0;
}
