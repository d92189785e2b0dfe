/*
 * Paints icon parts through a QPainter, using gradient brushes fitted to each shape's bounds. The
 * path helpers return shapes by value, the brush helpers span a gradient over a rectangle, and the
 * draw functions put both on the painter. No state is kept between calls, but the draw functions
 * leave the painter's pen and brush changed, so each one sets both before it paints. Later calls
 * cover earlier ones, so the tile has to come first and a halo before the part it surrounds.
 */
#include "iconstyle.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPathStroker>
#include <QRadialGradient>
#include <QTransform>

namespace hinticons {

namespace {

// The end points are in the painter's own units, so the colours stay fixed to the shape's bounds
// whatever scale the painter has.
QLinearGradient diagonal(const QRectF& bounds)
{
    return QLinearGradient(bounds.topLeft(), bounds.bottomRight());
}

// Taking the base class lets linear and radial gradients share this. Positions must lie within 0
// to 1.
void setStops(QGradient& gradient, std::initializer_list<std::pair<qreal, QColor>> stops)
{
    for (const auto& [at, color] : stops)
        gradient.setColorAt(at, color);
}

} // namespace

// Fits the ramp to the bounds, so a small part shows the full range from light to dark just as a
// large one does. The QColor values are built from plain RGB and are therefore opaque. Several
// metals brighten again after a dark band, which reads as a reflection.
QBrush materialBrush(Material material, const QRectF& bounds)
{
    QLinearGradient g = diagonal(bounds);
    switch (material) {
    case Material::Steel:
        setStops(g,
                 { { 0, QColor(0xf4f5f8) },
                   { 0.38, QColor(0xb7bac2) },
                   { 0.52, QColor(0x6c7079) },
                   { 0.7, QColor(0xa4a8b1) },
                   { 1, QColor(0x4a4d55) } });
        break;
    case Material::DarkSteel:
        setStops(g,
                 { { 0, QColor(0xa9adb6) },
                   { 0.45, QColor(0x5d616b) },
                   { 0.6, QColor(0x3a3d45) },
                   { 1, QColor(0x25272d) } });
        break;
    case Material::Gold:
        setStops(g,
                 { { 0, QColor(0xfff2b8) },
                   { 0.35, QColor(0xe8b84a) },
                   { 0.6, QColor(0xa8731f) },
                   { 0.8, QColor(0xd9a43e) },
                   { 1, QColor(0x6e4812) } });
        break;
    case Material::Bronze:
        setStops(g,
                 { { 0, QColor(0xf0c9a0) },
                   { 0.4, QColor(0xb57a45) },
                   { 0.7, QColor(0x7a4a24) },
                   { 1, QColor(0x4a2a12) } });
        break;
    case Material::Wood:
        setStops(g,
                 { { 0, QColor(0xb88352) }, { 0.5, QColor(0x7d5030) }, { 1, QColor(0x452a17) } });
        break;
    case Material::Leather:
        setStops(g,
                 { { 0, QColor(0xa0643c) }, { 0.55, QColor(0x6b3b20) }, { 1, QColor(0x3a1e10) } });
        break;
    case Material::Parchment:
        setStops(g,
                 { { 0, QColor(0xf3e6c4) }, { 0.55, QColor(0xd4bd8a) }, { 1, QColor(0x9c8454) } });
        break;
    case Material::Stone:
        setStops(g,
                 { { 0, QColor(0x9a9ca3) }, { 0.5, QColor(0x62646b) }, { 1, QColor(0x35363b) } });
        break;
    case Material::Bone:
        setStops(g,
                 { { 0, QColor(0xfbf6e6) }, { 0.5, QColor(0xd8ceb0) }, { 1, QColor(0x8a8068) } });
        break;
    }
    return g;
}

// Derives the ramp from one colour: lighter(165) multiplies its HSV value by 1.65 and darker(260)
// divides it by 2.6, so a value of 130 ends at 50.
QBrush tintBrush(const QColor& color, const QRectF& bounds)
{
    QLinearGradient g = diagonal(bounds);
    setStops(g, { { 0, color.lighter(165) }, { 0.45, color }, { 1, color.darker(260) } });
    return g;
}

void drawTile(QPainter& p, const QColor& accent)
{
    const QRectF tile(2, 2, 96, 96);
    QRadialGradient ground(QPointF(50, 42), 66);
    setStops(ground,
             { { 0, QColor(0x2b2e37) }, { 0.6, QColor(0x17181e) }, { 1, QColor(0x0a0b0e) } });
    p.setPen(Qt::NoPen);
    p.setBrush(ground);
    p.drawRoundedRect(tile, 13, 13);

    // The accent light behind the symbol.
    QRadialGradient light(QPointF(50, 50), 44);
    // Both stops share the accent's hue and differ only in alpha. The light is gone at radius 44,
    // which is 4 units short of the tile's sides, since those lie 48 from the centre.
    QColor inner = accent;
    inner.setAlpha(70);
    QColor outer = accent;
    outer.setAlpha(0);
    setStops(light, { { 0, inner }, { 1, outer } });
    p.setBrush(light);
    p.drawRoundedRect(tile, 13, 13);

    QLinearGradient rim(tile.topLeft(), tile.bottomRight());
    setStops(rim, { { 0, QColor(0x8d909a) }, { 0.5, QColor(0x3b3d45) }, { 1, QColor(0x6b6e78) } });
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QBrush(rim), 2.2));
    // A pen is centred on its path: this one runs at 3 with width 2.2 and covers about 1.9 to 4.1.
    // The dark line below runs at 5 and covers 4.4 to 5.6, just inside the rim.
    p.drawRoundedRect(tile.adjusted(1, 1, -1, -1), 12, 12);
    p.setPen(QPen(QColor(0, 0, 0, 160), 1.2));
    p.drawRoundedRect(tile.adjusted(3, 3, -3, -3), 10, 10);
}

// The outline straddles the edge, so a width of 2.2 adds 1.1 units outside the shape and covers
// 1.1 inside. Zero or less selects NoPen, because Qt draws a pen of width 0 as a one-pixel line.
void drawPart(QPainter& p, const QPainterPath& shape, const QBrush& fill, qreal outline)
{
    p.setBrush(fill);
    p.setPen(outline > 0
                 ? QPen(QColor(8, 8, 10, 235), outline, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin)
                 : QPen(Qt::NoPen));
    p.drawPath(shape);
}

// Measures the path as passed, so a shape already turned by rotated() is still lit from the upper
// left.
void drawPart(QPainter& p, const QPainterPath& shape, Material material, qreal outline)
{
    drawPart(p, shape, materialBrush(material, shape.boundingRect()), outline);
}

void drawGlow(QPainter& p, const QPainterPath& shape, const QColor& color, qreal radius)
{
    const int layers = 8;
    p.setBrush(Qt::NoBrush);
    // Strokes the outline from widest and faintest to narrowest and strongest, letting the layers
    // add up towards the edge. With radius 7 the widths go from 14 down to 1.75 and the alpha from
    // 14 up to 42. Half of each stroke falls inside the shape, so the shape itself is to be
    // painted afterwards.
    for (int i = layers; i >= 1; --i) {
        QColor c = color;
        c.setAlpha(14 + 4 * (layers - i));
        p.setPen(QPen(c, 2 * radius * i / layers, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(shape);
    }
}

void drawHighlight(QPainter& p, const QPainterPath& line, qreal width, int alpha)
{
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, alpha), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(line);
}

void drawEmber(QPainter& p, const QPainterPath& shape, const QColor& color, qreal radius)
{
    drawGlow(p, shape, color, radius);
    QRadialGradient core(shape.boundingRect().center(),
                         qMax(shape.boundingRect().width(), shape.boundingRect().height()) / 1.6);
    setStops(core, { { 0, QColor(255, 255, 240) }, { 0.35, color.lighter(150) }, { 1, color } });
    p.setPen(Qt::NoPen);
    p.setBrush(core);
    p.drawPath(shape);
}

QPainterPath circle(const QPointF& centre, qreal radius)
{
    QPainterPath path;
    path.addEllipse(centre, radius, radius);
    return path;
}

QPainterPath polygon(std::initializer_list<QPointF> points)
{
    QPainterPath path;
    path.addPolygon(QPolygonF(QList<QPointF>(points)));
    // addPolygon leaves the path open; closing it gives the outline its last edge and a proper
    // join there.
    path.closeSubpath();
    return path;
}

QPainterPath roundedRect(const QRectF& rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

QPainterPath strokeOf(const QPainterPath& line, qreal width, bool roundCaps)
{
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(roundCaps ? Qt::RoundCap : Qt::FlatCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    // Merges overlapping pieces of the stroke, so that outlining the result draws no lines across
    // its inside. Round caps lengthen an open line by half the width at each end.
    return stroker.createStroke(line).simplified();
}

// The transform calls act on points in reverse order: move the centre to the origin, turn, move
// back. With y pointing down, positive degrees turn clockwise, so (50, 10) turned by 90 about (50,
// 50) lands on (90, 50).
QPainterPath rotated(const QPainterPath& shape, qreal degrees, const QPointF& centre)
{
    QTransform t;
    t.translate(centre.x(), centre.y());
    t.rotate(degrees);
    t.translate(-centre.x(), -centre.y());
    return t.map(shape);
}

} // namespace hinticons
