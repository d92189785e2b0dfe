#include "artkit.h"
#include "pieces.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <cmath>

using namespace artkit;

namespace {

struct Hue
{
    QColor top;
    QColor middle;
    QColor bottom;
};

Hue hueOf(ButtonColor color)
{
    switch (color) {
    case ButtonColor::Blue:
        return { QColor(0x6a, 0xa8, 0xf0), QColor(0x2a, 0x62, 0xb4), QColor(0x12, 0x30, 0x66) };
    case ButtonColor::Green:
        return { QColor(0x7c, 0xd0, 0x6e), QColor(0x2e, 0x8a, 0x36), QColor(0x10, 0x4a, 0x18) };
    case ButtonColor::Orange:
        return { QColor(0xff, 0xb0, 0x52), QColor(0xcc, 0x66, 0x18), QColor(0x72, 0x30, 0x08) };
    }
    return {};
}

QColor shifted(const QColor& color, int lighter)
{
    return lighter >= 100 ? color.lighter(lighter) : color.darker(100 * 100 / lighter);
}

// A small rhombus stud on the frame, like a rivet of a shield rim.
void stud(QPainter& p, QPointF at, qreal r)
{
    const QPainterPath d = rhombus(at, r, r);
    QLinearGradient metal(at - QPointF(r, r), at + QPointF(r, r));
    metal.setColorAt(0, ink::silver);
    metal.setColorAt(1, QColor(0x4a, 0x4e, 0x58));
    p.fillPath(d, metal);
}

} // namespace

QImage paintButton(ButtonColor color, ButtonState state)
{
    constexpr int W = 98;
    constexpr int H = 40;
    QImage image = canvas(W, H);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    const Hue hue = hueOf(color);
    const int light = state == ButtonState::Hover ? 115 : state == ButtonState::Pressed ? 78 : 100;

    // Outer rim: dark steel with a cold highlight along the top.
    const QRectF outer(0.5, 0.5, W - 1, H - 1);
    QPainterPath rim;
    rim.addRoundedRect(outer, 7, 7);
    QLinearGradient rimShade(0, 0, 0, H);
    rimShade.setColorAt(0, QColor(0x9a, 0xa0, 0xac));
    rimShade.setColorAt(0.5, QColor(0x4a, 0x4f, 0x5a));
    rimShade.setColorAt(1, QColor(0x1c, 0x1e, 0x24));
    p.fillPath(rim, rimShade);
    p.setPen(QPen(QColor(0x05, 0x06, 0x08), 1));
    p.drawPath(rim);

    // The coloured face, inset in the rim.
    const QRectF faceBox = outer.adjusted(3, 3, -3, -3);
    QPainterPath face;
    face.addRoundedRect(faceBox, 5, 5);
    QLinearGradient faceShade(0, faceBox.top(), 0, faceBox.bottom());
    if (state == ButtonState::Pressed) {
        faceShade.setColorAt(0, shifted(hue.bottom, light));
        faceShade.setColorAt(0.55, shifted(hue.middle, light));
        faceShade.setColorAt(1, shifted(hue.middle, light + 10));
    } else {
        faceShade.setColorAt(0, shifted(hue.top, light));
        faceShade.setColorAt(0.5, shifted(hue.middle, light));
        faceShade.setColorAt(1, shifted(hue.bottom, light));
    }
    p.fillPath(face, faceShade);

    // A slow glow from below the face, like light on tempered metal.
    p.save();
    p.setClipPath(face);
    QRadialGradient inner(QPointF(W / 2.0, faceBox.bottom() + 6), W * 0.55);
    QColor warm = shifted(hue.top, light);
    warm.setAlpha(state == ButtonState::Hover ? 120 : 70);
    inner.setColorAt(0, warm);
    inner.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(faceBox, inner);

    if (state != ButtonState::Pressed) {
        // Gloss over the upper half.
        QPainterPath gloss;
        gloss.addRoundedRect(faceBox.adjusted(1, 1, -1, -faceBox.height() * 0.52), 4, 4);
        QLinearGradient shine(0, faceBox.top(), 0, faceBox.center().y());
        shine.setColorAt(0, QColor(255, 255, 255, state == ButtonState::Hover ? 110 : 80));
        shine.setColorAt(1, QColor(255, 255, 255, 8));
        p.fillPath(gloss, shine);
    } else {
        // Pressed: the face sinks, a shadow falls from the top rim.
        QLinearGradient sink(0, faceBox.top(), 0, faceBox.top() + 9);
        sink.setColorAt(0, QColor(0, 0, 0, 130));
        sink.setColorAt(1, QColor(0, 0, 0, 0));
        p.fillRect(faceBox, sink);
    }

    // Engraved side lines framing the icon area.
    for (int side = 0; side < 2; ++side) {
        const qreal x = side == 0 ? faceBox.left() + 12 : faceBox.right() - 12;
        p.setPen(QPen(QColor(0, 0, 0, 70), 1));
        p.drawLine(QPointF(x, faceBox.top() + 7), QPointF(x, faceBox.bottom() - 7));
        p.setPen(QPen(QColor(255, 255, 255, 45), 1));
        p.drawLine(QPointF(x + 1, faceBox.top() + 7), QPointF(x + 1, faceBox.bottom() - 7));
    }
    p.restore();

    p.setPen(QPen(QColor(0, 0, 0, 150), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(face);

    // Studs at both ends of the rim.
    stud(p, QPointF(faceBox.left() + 5.5, H / 2.0), 2.6);
    stud(p, QPointF(faceBox.right() - 5.5, H / 2.0), 2.6);

    if (state == ButtonState::Hover) {
        // A thin bright edge on hover.
        QColor edge = hue.top.lighter(150);
        edge.setAlpha(150);
        p.setPen(QPen(edge, 1));
        p.drawRoundedRect(faceBox.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    }
    return image;
}

namespace {

QPainterPath downloadGlyph()
{
    const QPainterPath arrow = polygon(
        { { 13, 5 }, { 21, 5 }, { 21, 15 }, { 27, 15 }, { 17, 25 }, { 7, 15 }, { 13, 15 } });
    const QPainterPath tray = polygon({ { 5, 22 },
                                        { 8, 22 },
                                        { 8, 26 },
                                        { 26, 26 },
                                        { 26, 22 },
                                        { 29, 22 },
                                        { 29, 29 },
                                        { 5, 29 } });
    return arrow.united(tray);
}

// One half of the refresh glyph: an arc with an arrow head at its end.
QPainterPath refreshHalf(qreal startAngle)
{
    const QPointF c(17, 17);
    const qreal outer = 12;
    const qreal inner = 7.5;
    QPainterPath arc;
    arc.arcMoveTo(QRectF(c.x() - outer, c.y() - outer, 2 * outer, 2 * outer), startAngle);
    arc.arcTo(QRectF(c.x() - outer, c.y() - outer, 2 * outer, 2 * outer), startAngle, 130);
    arc.arcTo(QRectF(c.x() - inner, c.y() - inner, 2 * inner, 2 * inner), startAngle + 130, -130);
    arc.closeSubpath();

    const qreal end = qDegreesToRadians(startAngle + 130);
    const QPointF mid = c + QPointF(std::cos(end), -std::sin(end)) * ((outer + inner) / 2);
    const QPointF radial(std::cos(end), -std::sin(end));
    const QPointF tangent(-std::sin(end),
                          -std::cos(end)); // direction of travel (counter-clockwise)
    const QPainterPath head = polygon({ mid + radial * 7, mid + tangent * 7, mid - radial * 7 });
    return arc.united(head);
}

QPainterPath updateGlyph()
{
    return refreshHalf(20).united(refreshHalf(200));
}

QPainterPath playGlyph()
{
    const QPainterPath play = polygon({ { 11, 6 }, { 28, 17 }, { 11, 28 } });
    // Soften the corners a little with a round stroke.
    QPainterPathStroker round;
    round.setWidth(3);
    round.setJoinStyle(Qt::RoundJoin);
    return play.united(round.createStroke(play)).simplified();
}

} // namespace

QImage paintIcon(IconKind kind)
{
    QImage image = canvas(34, 34);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath glyph = kind == IconKind::Download ? downloadGlyph()
        : kind == IconKind::Update                        ? updateGlyph()
                                                          : playGlyph();

    glow(p, glyph, QColor(0, 0, 0, 200), 1, 0.5, 1.2);
    QPainterPathStroker stroker;
    stroker.setWidth(2.2);
    stroker.setJoinStyle(Qt::RoundJoin);
    p.fillPath(stroker.createStroke(glyph), QColor(0x10, 0x12, 0x18, 200));

    QLinearGradient fill(0, 4, 0, 30);
    fill.setColorAt(0, QColor(0xff, 0xff, 0xff));
    fill.setColorAt(0.55, QColor(0xe8, 0xea, 0xee));
    fill.setColorAt(1, QColor(0xb4, 0xb8, 0xc2));
    p.fillPath(glyph, fill);
    return image;
}
