#pragma once

#include <QBrush>
#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;

// The shared look of the hint icons: a dark stone tile with a thin metal rim, symbols in
// metal, wood or cloth with a dark outline, and a soft coloured glow behind them.
// Everything is drawn in a 100 x 100 unit space.
namespace hinticons {

enum class Material
{
    Steel,
    DarkSteel,
    Gold,
    Bronze,
    Wood,
    Leather,
    Parchment,
    Stone,
    Bone
};

QBrush materialBrush(Material material, const QRectF& bounds);
// A cloth, glass or liquid fill: the colour lit from the upper left.
QBrush tintBrush(const QColor& color, const QRectF& bounds);

void drawTile(QPainter& p, const QColor& accent);
// Fills the shape and outlines it in near-black.
void drawPart(QPainter& p, const QPainterPath& shape, const QBrush& fill, qreal outline = 2.2);
void drawPart(QPainter& p, const QPainterPath& shape, Material material, qreal outline = 2.2);
// A soft halo around the shape, fading over `radius` units.
void drawGlow(QPainter& p, const QPainterPath& shape, const QColor& color, qreal radius = 7);
// A thin light line that reads as an edge catching the light.
void drawHighlight(QPainter& p, const QPainterPath& line, qreal width = 1.4, int alpha = 150);
// A shape glowing from within: halo, bright core, no dark outline.
void drawEmber(QPainter& p, const QPainterPath& shape, const QColor& color, qreal radius = 6);

QPainterPath circle(const QPointF& centre, qreal radius);
QPainterPath polygon(std::initializer_list<QPointF> points);
QPainterPath roundedRect(const QRectF& rect, qreal radius);
// A thick line as a shape, with round or flat ends.
QPainterPath strokeOf(const QPainterPath& line, qreal width, bool roundCaps = true);
QPainterPath rotated(const QPainterPath& shape, qreal degrees, const QPointF& centre = { 50, 50 });

} // namespace hinticons
