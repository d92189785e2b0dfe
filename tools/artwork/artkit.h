#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QString>
#include <initializer_list>

class QPainter;

// Shared brushes of the launcher artwork: one palette, soft glows and a little grain.
namespace artkit {

// The palette every piece draws from, so the set reads as one.
namespace ink {
inline const QColor night { 0x0b, 0x0e, 0x14 };
inline const QColor slate { 0x1a, 0x21, 0x30 };
inline const QColor steelDark { 0x2e, 0x33, 0x3d };
inline const QColor steel { 0x6f, 0x76, 0x82 };
inline const QColor steelLight { 0xb9, 0xbf, 0xc9 };
inline const QColor silver { 0xdf, 0xe3, 0xea };
inline const QColor ember { 0xff, 0x9a, 0x3c };
inline const QColor emberDeep { 0xc2, 0x5a, 0x12 };
inline const QColor frost { 0x8f, 0xb8, 0xe8 };
} // namespace ink

QImage canvas(int width, int height, const QColor& fill = Qt::transparent);

// Separable box blur, three passes (close to a Gaussian), in place.
void blur(QImage& image, int radius);

// Adds monochrome grain of +-amplitude to every opaque pixel; seeded, so reruns match.
void grain(QImage& image, int amplitude, quint32 seed);

// Paints `shape` as a blurred shadow or glow of `color`, offset by (dx, dy).
void glow(QPainter& painter, const QPainterPath& shape, const QColor& color, int radius,
          qreal dx = 0, qreal dy = 0);

// A ridge line from left to right by midpoint displacement, closed down to `bottom`.
QPainterPath ridge(qreal left, qreal right, qreal yLeft, qreal yRight, qreal roughness, int depth,
                   qreal bottom, QRandomGenerator& random);

// Text as a path, its box centred on `center`.
QPainterPath textPath(const QString& text, const QString& family, qreal pixelSize, int weight,
                      QPointF center, qreal letterSpacing = 0);

// A closed outline through `points`.
QPainterPath polygon(std::initializer_list<QPointF> points);
// A diamond around `center` with the given half width and half height.
QPainterPath rhombus(QPointF center, qreal rx, qreal ry);

QColor mix(const QColor& a, const QColor& b, qreal t);

} // namespace artkit
