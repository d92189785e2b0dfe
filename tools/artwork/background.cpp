#include "artkit.h"
#include "pieces.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <cmath>

using namespace artkit;

namespace {

constexpr int Width = 800;
constexpr int Height = 454;
constexpr QPointF Moon { 682, 64 };

void paintSky(QPainter& p)
{
    // The window stretches the top rows over any extra height, so they stay one colour.
    QLinearGradient sky(0, 0, 0, 300);
    sky.setColorAt(0.0, QColor(0x08, 0x0a, 0x10));
    sky.setColorAt(0.02, QColor(0x08, 0x0a, 0x10));
    sky.setColorAt(0.45, QColor(0x14, 0x1b, 0x2a));
    sky.setColorAt(0.80, QColor(0x26, 0x2d, 0x40));
    sky.setColorAt(1.0, QColor(0x3a, 0x34, 0x42));
    p.fillRect(0, 0, Width, Height, sky);

    QRadialGradient halo(Moon, 240);
    halo.setColorAt(0.0, QColor(0x9f, 0xb4, 0xd6, 60));
    halo.setColorAt(0.35, QColor(0x5a, 0x6c, 0x8e, 28));
    halo.setColorAt(1.0, QColor(0x20, 0x28, 0x3a, 0));
    p.fillRect(0, 4, Width, Height - 4, halo);
}

void paintStars(QPainter& p, QRandomGenerator& random)
{
    for (int i = 0; i < 320; ++i) {
        const qreal x = random.bounded(Width);
        const qreal y = 6 + std::pow(random.generateDouble(), 1.6) * 230;
        const qreal fade = 1.0 - y / 250.0;
        const qreal nearMoon = std::hypot(x - Moon.x(), y - Moon.y());
        if (nearMoon < 70)
            continue;
        const int alpha = int((60 + random.bounded(180)) * fade);
        const qreal size = random.generateDouble() < 0.06 ? 1.6 : 0.8;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xd8, 0xe0, 0xf0, alpha));
        p.drawEllipse(QPointF(x, y), size, size);
        if (size > 1) {
            QRadialGradient twinkle(QPointF(x, y), 5);
            twinkle.setColorAt(0, QColor(0xc8, 0xd8, 0xff, alpha / 3));
            twinkle.setColorAt(1, QColor(0xc8, 0xd8, 0xff, 0));
            p.setBrush(twinkle);
            p.drawEllipse(QPointF(x, y), 5, 5);
        }
    }
}

// A thin crescent: bright enough to light the clouds, small enough not to fight with text
// laid over it.
void paintMoon(QPainter& p)
{
    const qreal r = 24;
    QPainterPath disc;
    disc.addEllipse(Moon, r, r);
    QPainterPath shadow;
    shadow.addEllipse(Moon + QPointF(-9, -5), r * 0.96, r * 0.96);
    const QPainterPath crescent = disc.subtracted(shadow);

    // The unlit part still shows faintly against the sky (earthshine).
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2a, 0x31, 0x42, 160));
    p.drawPath(disc);
    glow(p, crescent, QColor(0xc8, 0xd6, 0xf0, 200), 6);
    QLinearGradient light(Moon + QPointF(r, -r), Moon - QPointF(r, -r));
    light.setColorAt(0, QColor(0xf2, 0xf0, 0xe6));
    light.setColorAt(1, QColor(0xb8, 0xbe, 0xcc));
    p.fillPath(crescent, light);
}

void paintClouds(QPainter& p, QRandomGenerator& random)
{
    QImage layer = canvas(Width, Height);
    {
        QPainter c(&layer);
        c.setRenderHint(QPainter::Antialiasing);
        c.setPen(Qt::NoPen);
        struct Band
        {
            qreal y;
            qreal thickness;
            int puffs;
            int alpha;
        };
        const Band bands[] = { { 70, 14, 26, 70 }, { 118, 20, 34, 90 }, { 175, 26, 40, 80 } };
        for (const Band& band : bands) {
            for (int i = 0; i < band.puffs; ++i) {
                const qreal x = random.bounded(-40, Width + 40);
                const qreal y = band.y + (random.generateDouble() - 0.5) * band.thickness;
                const qreal w = 40 + random.bounded(90);
                const qreal h = 6 + random.bounded(int(band.thickness));
                const qreal lit = std::max(0.0, 1.0 - std::hypot(x - Moon.x(), y - Moon.y()) / 260);
                const QColor shade = mix(QColor(0x1c, 0x22, 0x31), QColor(0x8c, 0x98, 0xb2), lit);
                QColor color = shade;
                color.setAlpha(band.alpha);
                c.setBrush(color);
                c.drawEllipse(QPointF(x, y), w, h);
            }
        }
    }
    blur(layer, 5);
    p.drawImage(0, 0, layer);
}

QPainterPath castle(qreal baseY)
{
    // A keep on the right-hand crag: walls, towers with spires, a bridge arch.
    QPainterPath shape;
    auto tower = [&](qreal x, qreal w, qreal top, qreal spire) {
        shape.addRect(QRectF(x, top, w, baseY - top));
        for (qreal cx = x; cx + 3 <= x + w; cx += 5)
            shape.addRect(QRectF(cx, top - 3, 3, 3.5));
        if (spire > 0) {
            QPainterPath roof;
            roof.moveTo(x - 2, top);
            roof.lineTo(x + w / 2, top - spire);
            roof.lineTo(x + w + 2, top);
            roof.closeSubpath();
            shape.addPath(roof);
            shape.addRect(QRectF(x + w / 2 - 0.5, top - spire - 7, 1, 7));
        }
    };
    tower(664, 22, 210, 30);
    tower(700, 14, 236, 20);
    tower(724, 30, 188, 44);
    tower(762, 16, 226, 18);
    shape.addRect(QRectF(650, 250, 130, baseY - 250));
    for (qreal cx = 650; cx < 780; cx += 6)
        shape.addRect(QRectF(cx, 246, 3.5, 4.5));
    shape.addRect(QRectF(686, 230, 40, baseY - 230));
    return shape.simplified();
}

void paintWindows(QPainter& p)
{
    const QRectF lights[] = { { 672, 222, 3, 5 }, { 733, 204, 4, 6 }, { 741, 220, 3, 5 },
                              { 706, 248, 3, 4 }, { 767, 240, 3, 4 }, { 694, 262, 3, 4 } };
    for (const QRectF& light : lights) {
        QRadialGradient halo(light.center(), 9);
        halo.setColorAt(0, QColor(0xff, 0xa8, 0x50, 110));
        halo.setColorAt(1, QColor(0xff, 0xa8, 0x50, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(halo);
        p.drawEllipse(light.center(), 9, 9);
        p.setBrush(QColor(0xff, 0xc8, 0x7a));
        p.drawRect(light);
    }
}

QPainterPath deadTree(QPointF root, qreal length, qreal angle, qreal width, int depth,
                      QRandomGenerator& random)
{
    QPainterPath path;
    if (depth == 0 || length < 3)
        return path;
    const qreal rad = qDegreesToRadians(angle);
    const QPointF tip = root + QPointF(std::cos(rad), -std::sin(rad)) * length;
    const QPointF normal(std::sin(rad), std::cos(rad));
    const QPointF bend
        = (root + tip) / 2 + normal * ((random.generateDouble() - 0.5) * length * 0.3);
    QPainterPath limb(root - normal * width / 2);
    limb.quadTo(bend - normal * width * 0.35, tip - normal * width * 0.15);
    limb.lineTo(tip + normal * width * 0.15);
    limb.quadTo(bend + normal * width * 0.35, root + normal * width / 2);
    limb.closeSubpath();
    path.addPath(limb);
    const int branches = depth > 4 ? 2 : 2 + random.bounded(2);
    for (int i = 0; i < branches; ++i) {
        const qreal turn = (random.generateDouble() * 50 + 12) * (i % 2 ? 1 : -1);
        path.addPath(deadTree(tip, length * (0.62 + random.generateDouble() * 0.15), angle + turn,
                              width * 0.62, depth - 1, random));
    }
    return path;
}

void paintLand(QPainter& p, QRandomGenerator& random)
{
    // Three ranges fading into the haze, each lit along its crest by the moon.
    struct Range
    {
        qreal yLeft;
        qreal yRight;
        qreal roughness;
        QColor top;
        QColor base;
        int rim;
    };
    const Range ranges[] = {
        { 200, 176, 110, QColor(0x36, 0x3e, 0x56), QColor(0x44, 0x48, 0x5c), 70 },
        { 246, 232, 80, QColor(0x24, 0x2a, 0x3c), QColor(0x30, 0x33, 0x44), 55 },
        { 300, 280, 40, QColor(0x17, 0x1a, 0x25), QColor(0x11, 0x13, 0x1a), 40 },
    };
    for (const Range& range : ranges) {
        const QPainterPath hills
            = ridge(-10, Width + 10, range.yLeft, range.yRight, range.roughness, 9, Height, random);
        glow(p, hills, QColor(0xa8, 0xbc, 0xde, range.rim), 2, 0, -1.5);
        QLinearGradient shade(0, range.yRight - range.roughness, 0, range.yLeft + 90);
        shade.setColorAt(0, range.top);
        shade.setColorAt(1, range.base);
        p.fillPath(hills, shade);

        QLinearGradient mist(0, range.yLeft - 10, 0, range.yLeft + 60);
        mist.setColorAt(0, QColor(0x6a, 0x72, 0x88, 0));
        mist.setColorAt(0.6, QColor(0x6a, 0x72, 0x88, 55));
        mist.setColorAt(1, QColor(0x6a, 0x72, 0x88, 0));
        p.fillRect(QRectF(0, range.yLeft - 10, Width, 70), mist);
    }

    // The crag with the keep, and a broken outcrop on the left with a dead tree.
    QPainterPath crag = ridge(560, Width + 20, Height, 262, 30, 6, Height, random);
    QPainterPath cragTop(QPointF(590, Height));
    cragTop.cubicTo(610, 330, 640, 280, 660, 272);
    cragTop.lineTo(790, 262);
    cragTop.lineTo(Width + 20, 300);
    cragTop.lineTo(Width + 20, Height);
    cragTop.closeSubpath();
    const QPainterPath keep = castle(274).united(cragTop.united(crag.intersected(cragTop)));
    glow(p, keep, QColor(0x9f, 0xb4, 0xd6, 60), 3, -1, -1);
    p.fillPath(keep, QColor(0x0c, 0x0e, 0x14));
    paintWindows(p);

    QPainterPath outcrop(QPointF(-20, Height));
    outcrop.lineTo(-20, 280);
    outcrop.cubicTo(30, 270, 80, 300, 110, 330);
    outcrop.cubicTo(140, 362, 170, 380, 230, Height);
    outcrop.closeSubpath();
    QPainterPath tree = deadTree(QPointF(72, 312), 38, 84, 7, 6, random);
    const QPainterPath left = outcrop.united(tree);
    glow(p, left, QColor(0x9f, 0xb4, 0xd6, 40), 3, 1, -1);
    p.fillPath(left, QColor(0x0b, 0x0c, 0x11));

    // Low fog over the plain, lit faintly by the moon.
    QImage fog = canvas(Width, Height);
    {
        QPainter f(&fog);
        f.setRenderHint(QPainter::Antialiasing);
        f.setPen(Qt::NoPen);
        for (int i = 0; i < 60; ++i) {
            const qreal y = 320 + random.bounded(80);
            const qreal x = random.bounded(-60, Width + 60);
            f.setBrush(QColor(0x7a, 0x84, 0x9c, 18 + random.bounded(22)));
            f.drawEllipse(QPointF(x, y), 70 + random.bounded(80), 8 + random.bounded(10));
        }
    }
    blur(fog, 8);
    p.drawImage(0, 0, fog);

    // Foreground ground under the footer, dark enough for grey text.
    QPainterPath ground = ridge(-10, Width + 10, 404, 398, 10, 7, Height, random);
    QLinearGradient groundShade(0, 390, 0, Height);
    groundShade.setColorAt(0, QColor(0x0e, 0x10, 0x15));
    groundShade.setColorAt(1, QColor(0x05, 0x06, 0x08));
    p.fillPath(ground, groundShade);
}

void paintEmbers(QPainter& p, QRandomGenerator& random)
{
    // Sparks drifting up from the plain: dense low down, few and small higher up.
    for (int i = 0; i < 28; ++i) {
        const qreal x = random.bounded(Width);
        const qreal rise = std::pow(random.generateDouble(), 1.8);
        const qreal y = Height - 20 - rise * 170;
        const qreal size = (0.5 + random.generateDouble() * 1.2) * (1.2 - rise * 0.6);
        const int alpha = 90 + random.bounded(150);
        QRadialGradient spark(QPointF(x, y), size * 4);
        spark.setColorAt(0, QColor(0xff, 0xb0, 0x50, alpha));
        spark.setColorAt(0.25, QColor(0xff, 0x80, 0x20, alpha / 2));
        spark.setColorAt(1, QColor(0xff, 0x60, 0x10, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(spark);
        p.drawEllipse(QPointF(x, y), size * 4, size * 4);
    }
}

void paintVignette(QPainter& p)
{
    QRadialGradient vignette(QPointF(Width / 2.0, Height * 0.45), Width * 0.62);
    vignette.setColorAt(0.55, QColor(0, 0, 0, 0));
    vignette.setColorAt(1.0, QColor(0, 0, 0, 150));
    p.fillRect(0, 4, Width, Height - 4, vignette);
}

// The window stretches rows 0-3 over its extra height: they must be one flat colour, and the
// rows below fade in from it so no seam shows.
void settleTopRows(QImage& image)
{
    const QColor flat(0x08, 0x0a, 0x10);
    constexpr int Fade = 48;
    for (int y = 0; y < Fade; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        const qreal t = y < 4 ? 0.0 : qreal(y - 4) / (Fade - 4);
        for (int x = 0; x < Width; ++x)
            row[x] = mix(flat, QColor::fromRgb(row[x]), t * t).rgba();
    }
}

} // namespace

QImage paintBackground()
{
    QRandomGenerator random(0x5641'4e4f);
    QImage image = canvas(Width, Height, Qt::black);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    paintSky(p);
    paintStars(p, random);
    paintClouds(p, random);
    paintMoon(p);
    paintLand(p, random);
    paintEmbers(p, random);
    paintVignette(p);
    p.end();
    grain(image, 3, 7);
    settleTopRows(image);
    return image.convertToFormat(QImage::Format_RGB32);
}
