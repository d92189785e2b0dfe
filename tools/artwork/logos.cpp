#include "artkit.h"
#include "pieces.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <cmath>

using namespace artkit;

namespace {

const QString Serif = QStringLiteral("DejaVu Serif");
const QString Sans = QStringLiteral("DejaVu Sans");

// "VANOR" with a raised initial, as one path centred on `center`.
QPainterPath wordmark(QPointF center, qreal size)
{
    const qreal small = size;
    const qreal large = size * 1.28;
    QPainterPath v = textPath(QStringLiteral("V"), Serif, large, QFont::Bold, {});
    QPainterPath rest
        = textPath(QStringLiteral("ANOR"), Serif, small, QFont::Bold, {}, size * 0.06);
    const qreal gap = size * 0.05;
    const qreal total = v.boundingRect().width() + rest.boundingRect().width() + gap;
    // Baselines meet: the small letters sit on the large ones' bottom line.
    qreal x = -total / 2;
    const qreal bottom = large * 0.36;
    auto place = [&](QPainterPath& path) {
        const QRectF box = path.boundingRect();
        path.translate(x - box.left(), bottom - box.bottom());
        x += box.width() + gap;
    };
    place(v);
    place(rest);
    QPainterPath word = v.united(rest);
    word.translate(center - word.boundingRect().center());
    return word;
}

// Polished steel: bright top, a dark horizon through the middle, a cold reflection below.
QLinearGradient steelFill(const QRectF& box)
{
    QLinearGradient fill(0, box.top(), 0, box.bottom());
    fill.setColorAt(0.0, QColor(0xfb, 0xfc, 0xff));
    fill.setColorAt(0.38, QColor(0xb4, 0xbb, 0xc8));
    fill.setColorAt(0.50, QColor(0x55, 0x5b, 0x68));
    fill.setColorAt(0.56, QColor(0x8e, 0x98, 0xaa));
    fill.setColorAt(0.80, QColor(0xd6, 0xdc, 0xe6));
    fill.setColorAt(1.0, QColor(0x86, 0x8d, 0x9a));
    return fill;
}

void paintWordmark(QPainter& p, const QPainterPath& word, const QColor& aura)
{
    glow(p, word, aura, 6);
    glow(p, word, QColor(0, 0, 0, 230), 2, 1, 2);
    QPainterPathStroker outline;
    outline.setWidth(3);
    outline.setJoinStyle(Qt::MiterJoin);
    p.fillPath(outline.createStroke(word), QColor(0x06, 0x07, 0x0a));
    p.fillPath(word, steelFill(word.boundingRect()));
    // A hairline of light along the upper edges.
    p.save();
    p.setClipPath(word);
    QPainterPath lower = word.translated(0, 1.2);
    p.fillPath(word.subtracted(lower), QColor(255, 255, 255, 150));
    p.restore();
}

// A blade-like rule with a gem in the middle.
void paintBlade(QPainter& p, QPointF center, qreal halfWidth, const QColor& gem)
{
    QPainterPath blade;
    blade.moveTo(center.x() - halfWidth, center.y());
    blade.quadTo(center.x() - halfWidth * 0.4, center.y() - 2.2, center.x(), center.y() - 2.6);
    blade.quadTo(center.x() + halfWidth * 0.4, center.y() - 2.2, center.x() + halfWidth,
                 center.y());
    blade.quadTo(center.x() + halfWidth * 0.4, center.y() + 2.2, center.x(), center.y() + 2.6);
    blade.quadTo(center.x() - halfWidth * 0.4, center.y() + 2.2, center.x() - halfWidth,
                 center.y());
    glow(p, blade, QColor(0, 0, 0, 200), 2, 0, 1);
    QLinearGradient metal(0, center.y() - 3, 0, center.y() + 3);
    metal.setColorAt(0, ink::silver);
    metal.setColorAt(0.5, ink::steel);
    metal.setColorAt(1, ink::steelDark);
    p.fillPath(blade, metal);

    const QPainterPath diamond = rhombus(center, 6, 7);
    QColor aura = gem;
    aura.setAlpha(170);
    glow(p, diamond, aura, 4);
    p.fillPath(diamond, QColor(0x0a, 0x0b, 0x0e));
    const QPainterPath stone = rhombus(center, 4, 5);
    QRadialGradient shine(center - QPointF(1.2, 1.5), 5);
    shine.setColorAt(0, gem.lighter(170));
    shine.setColorAt(0.5, gem);
    shine.setColorAt(1, gem.darker(220));
    p.fillPath(stone, shine);
}

// The crest above the word in the tall logos: a ring of runes around a shield with a V.
void paintCrest(QPainter& p, QPointF c, const QColor& energy, bool portal)
{
    const qreal ring = 40;
    // The energy behind the crest.
    QRadialGradient aura(c, ring + 22);
    QColor core = energy;
    core.setAlpha(portal ? 170 : 120);
    aura.setColorAt(0, core);
    aura.setColorAt(0.55, QColor(energy.red(), energy.green(), energy.blue(), 60));
    aura.setColorAt(1, QColor(energy.red(), energy.green(), energy.blue(), 0));
    p.setPen(Qt::NoPen);
    p.setBrush(aura);
    p.drawEllipse(c, ring + 22, ring + 22);

    QPainterPath band;
    band.addEllipse(c, ring, ring);
    band.addEllipse(c, ring - 7, ring - 7);
    glow(p, band, QColor(0, 0, 0, 200), 2, 0, 1);
    QLinearGradient metal(0, c.y() - ring, 0, c.y() + ring);
    metal.setColorAt(0, ink::silver);
    metal.setColorAt(0.5, QColor(0x5a, 0x60, 0x6c));
    metal.setColorAt(1, QColor(0x2a, 0x2e, 0x36));
    p.fillPath(band, metal);

    // Runes cut into the band, glowing with the state's colour.
    QColor rune = energy.lighter(140);
    for (int i = 0; i < 24; ++i) {
        const qreal a = qDegreesToRadians(i * 15.0 + 7.5);
        const QPointF dir(std::cos(a), std::sin(a));
        const QPointF at = c + dir * (ring - 3.5);
        const QPointF side(-dir.y(), dir.x());
        QPainterPath mark;
        const int shape = i % 3;
        if (shape == 0) {
            mark.moveTo(at - dir * 2 - side);
            mark.lineTo(at + dir * 2);
            mark.lineTo(at - dir * 2 + side);
        } else if (shape == 1) {
            mark.moveTo(at - side * 1.6);
            mark.lineTo(at + side * 1.6);
        } else {
            mark.moveTo(at - dir * 2);
            mark.lineTo(at + dir * 2);
        }
        p.setPen(QPen(rune, 1.1, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawPath(mark);
    }

    // The inner disc: a dark window onto the state's light.
    QRadialGradient well(c, ring - 7);
    well.setColorAt(0, portal ? energy.lighter(130) : QColor(0xe8, 0x86, 0x2a));
    well.setColorAt(portal ? 0.45 : 0.55, portal ? energy.darker(200) : QColor(0x5a, 0x1e, 0x06));
    well.setColorAt(1, QColor(0x05, 0x05, 0x07));
    p.setPen(Qt::NoPen);
    p.setBrush(well);
    p.drawEllipse(c, ring - 7, ring - 7);

    if (portal) {
        // Swirl of light pulling inward.
        for (int arm = 0; arm < 3; ++arm) {
            QPainterPath swirl;
            for (int s = 0; s <= 40; ++s) {
                const qreal t = s / 40.0;
                const qreal a = qDegreesToRadians(arm * 120.0 + t * 300);
                const QPointF pt
                    = c + QPointF(std::cos(a), std::sin(a)) * ((ring - 9) * (1 - t * 0.85));
                s == 0 ? swirl.moveTo(pt) : swirl.lineTo(pt);
            }
            QColor streak = energy.lighter(160);
            streak.setAlpha(150);
            p.setPen(QPen(streak, 1.6, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(Qt::NoBrush);
            p.drawPath(swirl);
        }
    } else {
        // Forge sparks rising inside the well.
        QRandomGenerator random(0xf0e6);
        for (int i = 0; i < 14; ++i) {
            const qreal x = c.x() + (random.generateDouble() - 0.5) * (ring - 10) * 1.6;
            const qreal y = c.y() - 4 - random.generateDouble() * (ring - 14);
            const QPointF pt(x, y);
            if (QLineF(pt, c).length() > ring - 10)
                continue;
            const qreal r = 1.2 + random.generateDouble() * 1.4;
            QRadialGradient spark(pt, r);
            spark.setColorAt(0, QColor(0xff, 0xf0, 0xc0, 255));
            spark.setColorAt(0.4, QColor(0xff, 0xa0, 0x40, 200));
            spark.setColorAt(1, QColor(0xff, 0x70, 0x10, 0));
            p.setPen(Qt::NoPen);
            p.setBrush(spark);
            p.drawEllipse(pt, r, r);
        }
    }

    // The shield with the V.
    QPainterPath shield;
    const qreal w = 17;
    const qreal top = c.y() - 20;
    shield.moveTo(c.x() - w, top);
    shield.quadTo(c.x(), top + 5, c.x() + w, top);
    shield.lineTo(c.x() + w, top + 16);
    shield.quadTo(c.x() + w, top + 33, c.x(), top + 42);
    shield.quadTo(c.x() - w, top + 33, c.x() - w, top + 16);
    shield.closeSubpath();
    glow(p, shield, QColor(0, 0, 0, 220), 3, 0, 2);
    QPainterPathStroker edge;
    edge.setWidth(2.5);
    p.fillPath(edge.createStroke(shield), QColor(0x06, 0x07, 0x0a));
    p.fillPath(shield, steelFill(shield.boundingRect()));
    QPainterPath inset = textPath(QStringLiteral("V"), Serif, 30, QFont::Bold, c + QPointF(0, 0));
    QColor letter = energy.darker(portal ? 260 : 300);
    p.fillPath(inset.translated(0, 1), QColor(255, 255, 255, 90));
    p.fillPath(inset, letter);
}

QImage tallLogo(const QColor& energy, bool portal, const QString& caption)
{
    QImage image = canvas(196, 152);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    paintCrest(p, QPointF(98, 50), energy, portal);
    QColor aura = energy;
    aura.setAlpha(110);
    paintWordmark(p, wordmark(QPointF(98, 111), 30), aura);
    const QPainterPath label = textPath(caption, Sans, 10, QFont::Bold, QPointF(98, 140), 2.5);
    glow(p, label, QColor(0, 0, 0, 255), 1, 0, 1);
    p.fillPath(label, energy.lighter(150));
    return image;
}

} // namespace

QImage paintLogo(LogoKind kind)
{
    switch (kind) {
    case LogoKind::Classic: {
        QImage image = canvas(240, 96);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        QColor aura = ink::frost;
        aura.setAlpha(120);
        paintWordmark(p, wordmark(QPointF(120, 42), 46), aura);
        paintBlade(p, QPointF(120, 80), 104, ink::ember);
        return image;
    }
    case LogoKind::Updating:
        return tallLogo(ink::ember, false, QStringLiteral("UPDATING"));
    case LogoKind::Launching:
        return tallLogo(QColor(0x4c, 0xc8, 0xb0), true, QStringLiteral("LAUNCHING"));
    }
    return {};
}

QImage paintMakerLogo()
{
    QImage image = canvas(168, 36);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // The mark: a crescent cradling a flame, inside a thin ring.
    const QPointF c(18, 18);
    QPainterPath ring;
    ring.addEllipse(c, 14, 14);
    ring.addEllipse(c, 12.4, 12.4);
    QPainterPath crescent;
    crescent.addEllipse(c + QPointF(0, 1.5), 9.5, 9.5);
    QPainterPath bite;
    bite.addEllipse(c + QPointF(0, -3.0), 8.5, 8.5);
    crescent = crescent.subtracted(bite);
    QPainterPath flame;
    flame.moveTo(c + QPointF(0, -10));
    flame.cubicTo(c + QPointF(5, -4), c + QPointF(4.5, 2), c + QPointF(0, 4));
    flame.cubicTo(c + QPointF(-4.5, 2), c + QPointF(-5, -4), c + QPointF(0, -10));
    const QPainterPath mark = ring.united(crescent);
    glow(p, mark.united(flame), QColor(0, 0, 0, 220), 1, 0, 1);
    QLinearGradient metal(0, 4, 0, 32);
    metal.setColorAt(0, QColor(0xd0, 0xd2, 0xd6));
    metal.setColorAt(1, QColor(0x78, 0x7c, 0x84));
    p.fillPath(mark, metal);
    QLinearGradient fire(0, c.y() - 10, 0, c.y() + 4);
    fire.setColorAt(0, QColor(0xff, 0xd8, 0x8a));
    fire.setColorAt(1, ink::emberDeep);
    glow(p, flame, QColor(0xff, 0x90, 0x30, 120), 2);
    p.fillPath(flame, fire);

    const QPainterPath name
        = textPath(QStringLiteral("ORLENIX"), Sans, 17, QFont::Bold, QPointF(98, 16), 3.2);
    glow(p, name, QColor(0, 0, 0, 230), 1, 0, 1);
    QLinearGradient grey(0, name.boundingRect().top(), 0, name.boundingRect().bottom());
    grey.setColorAt(0, QColor(0xd4, 0xd4, 0xd4));
    grey.setColorAt(1, QColor(0x8c, 0x8c, 0x8c));
    p.fillPath(name, grey);
    const QPainterPath tagline
        = textPath(QStringLiteral("GAME STUDIO"), Sans, 7, QFont::Bold, QPointF(98, 29), 3.0);
    p.fillPath(tagline, QColor(0x90, 0x90, 0x90));
    return image;
}

QImage paintAppIcon()
{
    QImage image = canvas(512, 512);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(4, 4); // drawn on a 128-unit grid, like the crest of the tall logos
    // A rounded night-blue tile, the shape desktops give their application icons.
    QPainterPath tile;
    tile.addRoundedRect(QRectF(6, 6, 116, 116), 24, 24);
    glow(p, tile, QColor(0, 0, 0, 150), 2, 0, 2);
    QLinearGradient fill(0, 6, 0, 122);
    fill.setColorAt(0, ink::slate);
    fill.setColorAt(1, ink::night);
    p.fillPath(tile, fill);
    p.setPen(QPen(ink::steelDark, 2));
    p.drawPath(tile);
    p.setClipPath(tile);
    // The crest of the tall logos, grown to fill the tile so that it reads at 32 pixels.
    p.translate(64, 64);
    p.scale(1.25, 1.25);
    paintCrest(p, QPointF(0, 0), ink::ember, false);
    return image;
}
