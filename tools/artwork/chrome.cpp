#include "artkit.h"
#include "pieces.h"

#include <QLinearGradient>
#include <QPainter>

using namespace artkit;

namespace {

// A steel frame line of one pixel along the inside of `box`, lit from the top. The sides keep
// one colour along their length, since the style sheets tile them.
void steelEdge(QPainter& p, const QRect& box)
{
    p.fillRect(QRect(box.left(), box.top(), box.width(), 1), QColor(0x9a, 0xa0, 0xac, 230));
    p.fillRect(QRect(box.left(), box.top() + 1, 1, box.height() - 2),
               QColor(0x5c, 0x62, 0x6e, 220));
    p.fillRect(QRect(box.right(), box.top() + 1, 1, box.height() - 2),
               QColor(0x4a, 0x4f, 0x5a, 220));
    p.fillRect(QRect(box.left(), box.bottom(), box.width(), 1), QColor(0x3a, 0x3e, 0x48, 220));
}

} // namespace

QImage paintProgressTrough()
{
    QImage image = canvas(106, 42);
    QPainter p(&image);
    QLinearGradient well(0, 0, 0, 42);
    well.setColorAt(0, QColor(0x06, 0x07, 0x0a, 235));
    well.setColorAt(1, QColor(0x16, 0x19, 0x20, 235));
    p.fillRect(image.rect(), well);
    // Sunken: dark on the top and left, light on the bottom and right.
    p.fillRect(QRect(0, 0, 106, 2), QColor(0x02, 0x02, 0x03));
    p.fillRect(QRect(0, 0, 2, 42), QColor(0x02, 0x02, 0x03));
    p.fillRect(QRect(0, 39, 106, 3), QColor(0x5a, 0x60, 0x6c));
    p.fillRect(QRect(103, 0, 3, 42), QColor(0x5a, 0x60, 0x6c));
    p.fillRect(QRect(0, 41, 106, 1), QColor(0x2a, 0x2d, 0x34));
    p.fillRect(QRect(105, 0, 1, 42), QColor(0x2a, 0x2d, 0x34));
    p.fillRect(QRect(2, 2, 101, 1), QColor(0, 0, 0, 120));
    return image;
}

QImage paintProgressChunk()
{
    QImage image = canvas(1, 37);
    QPainter p(&image);
    QLinearGradient molten(0, 0, 0, 37);
    molten.setColorAt(0.0, QColor(0xf6, 0xb8, 0x6a));
    molten.setColorAt(0.10, QColor(0xd8, 0x7a, 0x2c));
    molten.setColorAt(0.50, QColor(0x9a, 0x46, 0x12));
    molten.setColorAt(0.85, QColor(0x62, 0x26, 0x08));
    molten.setColorAt(1.0, QColor(0x3a, 0x14, 0x04));
    p.fillRect(image.rect(), molten);
    return image;
}

QImage paintCheckbox(bool checked)
{
    QImage image = canvas(12, 12);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient well(0, 0, 0, 12);
    well.setColorAt(0, QColor(0x04, 0x05, 0x07));
    well.setColorAt(1, QColor(0x1c, 0x1f, 0x26));
    p.setPen(Qt::NoPen);
    p.setBrush(well);
    p.drawRoundedRect(QRectF(0, 0, 12, 12), 2, 2);
    QLinearGradient rim(0, 0, 0, 12);
    rim.setColorAt(0, QColor(0x3a, 0x3e, 0x48));
    rim.setColorAt(1, QColor(0x9a, 0xa0, 0xac));
    p.setPen(QPen(QBrush(rim), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(0.5, 0.5, 11, 11), 2, 2);
    if (checked) {
        QPainterPath tick;
        tick.moveTo(2.8, 6.2);
        tick.lineTo(5.0, 8.6);
        tick.lineTo(9.4, 3.0);
        p.setPen(
            QPen(QColor(0xff, 0x9a, 0x3c, 110), 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(tick);
        p.setPen(QPen(QColor(0xff, 0xe2, 0xb8), 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(tick);
    }
    return image;
}

QImage paintPackageFrame()
{
    // A 4-pixel rim around a smoked-glass centre that the style sheet tiles.
    QImage image = canvas(102, 102, QColor(0x08, 0x0a, 0x0e, 212));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QColor(0x02, 0x02, 0x03, 230));
    p.drawRect(0, 0, 101, 101);
    steelEdge(p, QRect(1, 1, 100, 100));
    p.setPen(QColor(0x02, 0x02, 0x03, 200));
    p.drawRect(2, 2, 97, 97);
    p.setPen(QColor(0xff, 0xff, 0xff, 14));
    p.drawRect(3, 3, 95, 95);
    return image;
}

QImage paintHintFrame()
{
    // 17 pixels of title band on top, 4-pixel rims elsewhere; only vertical shading so the
    // tiled band joins up.
    QImage image = canvas(104, 117, QColor(0x08, 0x0a, 0x0e, 200));
    QPainter p(&image);
    QLinearGradient band(0, 0, 0, 17);
    band.setColorAt(0, QColor(0x30, 0x34, 0x3e, 235));
    band.setColorAt(1, QColor(0x14, 0x16, 0x1c, 235));
    p.fillRect(QRect(0, 0, 104, 17), band);
    p.fillRect(QRect(0, 15, 104, 1), QColor(0x02, 0x02, 0x03, 220));
    p.fillRect(QRect(0, 16, 104, 1), QColor(0x6a, 0x70, 0x7c, 150));
    p.setPen(QColor(0x02, 0x02, 0x03, 230));
    p.drawRect(0, 0, 103, 116);
    steelEdge(p, QRect(1, 1, 102, 115));
    p.setPen(QColor(0x02, 0x02, 0x03, 200));
    p.drawLine(2, 17, 2, 114);
    p.drawLine(101, 17, 101, 114);
    p.drawLine(2, 114, 101, 114);
    p.setPen(QColor(0xff, 0xff, 0xff, 22));
    p.drawLine(3, 2, 100, 2);
    return image;
}

QImage paintScrollTrack()
{
    QImage image = canvas(12, 96);
    QPainter p(&image);
    QLinearGradient groove(0, 0, 12, 0);
    groove.setColorAt(0, QColor(0x02, 0x02, 0x03, 200));
    groove.setColorAt(0.5, QColor(0x10, 0x12, 0x17, 170));
    groove.setColorAt(1, QColor(0x1e, 0x21, 0x28, 200));
    p.fillRect(QRect(2, 0, 8, 96), groove);
    p.fillRect(QRect(2, 0, 1, 96), QColor(0, 0, 0, 200));
    p.fillRect(QRect(9, 0, 1, 96), QColor(0x4a, 0x4f, 0x5a, 160));
    return image;
}

QImage paintScrollHandle()
{
    // Caps in the outer 6 pixels; the middle is stretched vertically, so it shades across only.
    QImage image = canvas(12, 44);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient metal(0, 0, 12, 0);
    metal.setColorAt(0, QColor(0xb8, 0xbe, 0xc8));
    metal.setColorAt(0.45, QColor(0x7a, 0x80, 0x8c));
    metal.setColorAt(1, QColor(0x3a, 0x3e, 0x48));
    p.setPen(QPen(QColor(0x04, 0x05, 0x07), 1));
    p.setBrush(metal);
    p.drawRoundedRect(QRectF(1.5, 0.5, 9, 43), 4.5, 4.5);
    p.setPen(QPen(QColor(0x2a, 0x2d, 0x34), 1));
    p.drawLine(QPointF(4.5, 7), QPointF(4.5, 37));
    p.drawLine(QPointF(7.5, 7), QPointF(7.5, 37));
    p.setPen(QPen(QColor(255, 255, 255, 70), 1));
    p.drawLine(QPointF(5.5, 7), QPointF(5.5, 37));
    return image;
}

QImage paintScrollButton(bool up, bool pressed)
{
    QImage image = canvas(12, 12);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient face(0, 0, 0, 12);
    face.setColorAt(0, pressed ? QColor(0x0a, 0x0b, 0x0e) : QColor(0x3e, 0x43, 0x4e));
    face.setColorAt(1, pressed ? QColor(0x22, 0x25, 0x2c) : QColor(0x16, 0x18, 0x1e));
    p.setPen(QPen(QColor(0x04, 0x05, 0x07), 1));
    p.setBrush(face);
    p.drawRoundedRect(QRectF(0.5, 0.5, 11, 11), 2.5, 2.5);
    const qreal tip = up ? 3.5 : 8.5;
    const qreal base = up ? 8 : 4;
    const QPainterPath arrow = polygon({ { 6, tip }, { 9.2, base }, { 2.8, base } });
    p.setPen(Qt::NoPen);
    p.fillPath(arrow.translated(0, 0.8), QColor(0, 0, 0, 160));
    p.fillPath(arrow, pressed ? ink::ember : ink::steelLight);
    return image;
}
