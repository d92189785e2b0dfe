/*
 * Draws a set of fantasy icons from vector paths and lists them in a table that pairs a name and a
 * colour with a drawing function. The drawings share a square of about 100 units, centred on (50,
 * 50), with y growing downward. Each function builds its paths and hands them to the shared style
 * helpers, and later calls paint over earlier ones, so the order of calls is the stacking order.
 * Pen and brush stay set on the painter between steps, so code that draws on it directly sets what
 * it needs first. The table at the end is the only way in from outside.
 */
#include "icons.h"

#include "iconstyle.h"

#include <QPainter>
#include <QtMath>

namespace hinticons {

namespace {

// Accent colours, used for glows and embers and again in the table at the end. The one-argument
// QColor constructor ignores the alpha byte, so these six-digit values are opaque; translucent
// colours below use the four-argument form.
const QColor kEmber(0xff8a2a);
const QColor kArcane(0x4aa8ff);
const QColor kEmerald(0x3fd67a);
const QColor kGold(0xffc847);
const QColor kViolet(0xb070ff);
const QColor kCrimson(0xff4a4a);
const QColor kTeal(0x3fe0d0);

// The result is an open path without any area, so it has to be stroked, or turned into a shape
// with strokeOf(), to become visible.
QPainterPath line(QPointF from, QPointF to)
{
    QPainterPath path(from);
    path.lineTo(to);
    return path;
}

// An upright sword centred on x = 50, pointing up; callers rotate it.
void swordShapes(QPainterPath& blade, QPainterPath& guard, QPainterPath& grip, QPainterPath& pommel,
                 qreal top = 10, qreal length = 56)
{
    // The parts are stacked downward from top. With the defaults the blade runs from y 10 to 66,
    // the guard to 74 and the grip to 89; the pommel is centred at 93 and reaches up to 87.5, so
    // it overlaps the grip by 1.5.
    blade = polygon({ { 50, top },
                      { 56, top + 9 },
                      { 56, top + length },
                      { 44, top + length },
                      { 44, top + 9 } });
    guard = roundedRect(QRectF(31, top + length, 38, 8), 3);
    grip = roundedRect(QRectF(46, top + length + 8, 8, 15), 2);
    pommel = circle(QPointF(50, top + length + 27), 5.5);
}

// Every part goes through the same rotation, which keeps the sword in one piece at any angle.
void drawSwordAt(QPainter& p, qreal degrees, bool withGlow)
{
    QPainterPath blade, guard, grip, pommel;
    swordShapes(blade, guard, grip, pommel);
    const auto r = [&](const QPainterPath& s) {
        return rotated(s, degrees);
    };
    // The glow comes first so that the steel lies on top of it.
    if (withGlow)
        drawGlow(p, r(blade), kArcane, 6);
    drawPart(p, r(blade), Material::Steel);
    drawHighlight(p, r(line({ 50, 16 }, { 50, 62 })), 1.2, 120);
    // The grip is painted before the pommel, which covers its lower end.
    drawPart(p, r(grip), Material::Leather);
    drawPart(p, r(guard), Material::Gold);
    drawPart(p, r(pommel), Material::Gold);
}

void sword(QPainter& p)
{
    drawSwordAt(p, 45, true);
}

// One sword drawn twice at mirrored angles, the second covering the first where they cross. Both
// go without a glow, as the second one's glow would otherwise be painted over the first sword.
void arena(QPainter& p)
{
    drawSwordAt(p, 40, false);
    drawSwordAt(p, -40, false);
    drawEmber(p, circle({ 50, 44 }, 3.5), kCrimson, 8);
}

void shield(QPainter& p)
{
    QPainterPath outer(QPointF(20, 16));
    outer.lineTo(80, 16);
    outer.lineTo(80, 44);
    outer.quadTo(80, 74, 50, 90);
    outer.quadTo(20, 74, 20, 44);
    outer.closeSubpath();
    // The field repeats the outer outline, 7 units in at the top and sides and 8 at the tip (90
    // becomes 82). Painted over the steel, it leaves a rim of that width, so a change to one
    // outline needs the same change in the other.
    QPainterPath inner(QPointF(27, 23));
    inner.lineTo(73, 23);
    inner.lineTo(73, 44);
    inner.quadTo(73, 69, 50, 82);
    inner.quadTo(27, 69, 27, 44);
    inner.closeSubpath();
    drawGlow(p, outer, kArcane, 6);
    drawPart(p, outer, Material::Steel);
    drawPart(p, inner, tintBrush(QColor(0x2a4f9a), inner.boundingRect()), 1.6);
    // A gold chevron across the field, and the boss.
    QPainterPath chevronLine(QPointF(31, 60));
    chevronLine.lineTo(50, 43);
    chevronLine.lineTo(69, 60);
    // The open zigzag becomes a shape 7 units wide, so it can be filled with gold like any other
    // part.
    const QPainterPath chevron = strokeOf(chevronLine, 7, false);
    drawPart(p, chevron, Material::Gold, 1.4);
    drawPart(p, circle({ 50, 34 }, 6), Material::Gold, 1.6);
    drawHighlight(p, line({ 23, 19 }, { 77, 19 }), 1.2, 110);
}

// Built from back to front: tinted glass, liquid, bubbles and shine, then the glass outline once
// more, and the collar and cork last. The liquid is painted over the first outline, which is why
// the second one is needed.
void potion(QPainter& p)
{
    const QPainterPath bulb = circle({ 50, 63 }, 24);
    const QPainterPath neck = roundedRect(QRectF(43, 24, 14, 20), 2);
    // The neck ends at y 44 and the bulb starts at 39, so the two overlap and unite into one
    // outline without a line between them.
    const QPainterPath glass = bulb.united(neck);
    drawGlow(p, bulb, kCrimson, 8);
    drawPart(p, glass, QColor(160, 190, 220, 70));
    QPainterPath liquid;
    // A rectangle cut by a circle gives the liquid a level surface at y 56 and a round bottom. The
    // circle's radius is 21.5 against the bulb's 24, which leaves a gap of 2.5 units for the
    // thickness of the glass.
    liquid.addRect(QRectF(20, 56, 60, 40));
    liquid = liquid.intersected(circle({ 50, 63 }, 21.5));
    drawEmber(p, liquid, kCrimson, 0.1);
    // Bubbles and the shine on the glass.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 230, 220, 200));
    p.drawEllipse(QPointF(42, 68), 2.4, 2.4);
    p.drawEllipse(QPointF(55, 74), 1.8, 1.8);
    p.drawEllipse(QPointF(50, 62), 1.3, 1.3);
    QPainterPath shine(QPointF(33, 58));
    shine.quadTo(34, 47, 43, 43);
    drawHighlight(p, shine, 2.4, 170);
    // No brush here, or the fill would cover the liquid.
    drawPart(p, glass, Qt::NoBrush, 2.2);
    drawPart(p, roundedRect(QRectF(39, 20, 22, 6), 2.5), Material::Gold, 1.6);
    drawPart(p, roundedRect(QRectF(44, 9, 12, 12), 2), Material::Wood, 1.6);
}

// One closed outline, clockwise from the tip of the horn at (10, 36): along the flat face at y 31,
// in to a waist between x 38 and 62, and out to a foot at y 76.
void anvil(QPainter& p)
{
    QPainterPath body(QPointF(10, 36));
    body.quadTo(22, 36, 28, 31);
    body.lineTo(86, 31);
    body.lineTo(86, 44);
    body.lineTo(71, 44);
    body.quadTo(62, 48, 62, 58);
    body.lineTo(71, 66);
    body.lineTo(71, 76);
    body.lineTo(29, 76);
    body.lineTo(29, 66);
    body.lineTo(38, 58);
    body.quadTo(38, 48, 29, 44);
    body.lineTo(24, 44);
    body.quadTo(13, 43, 10, 36);
    body.closeSubpath();
    drawGlow(p, body, kEmber, 5);
    drawPart(p, body, Material::DarkSteel);
    // Lies 1.5 units below the face at y 31, so the light falls inside the body's edge.
    drawHighlight(p, line({ 29, 32.5 }, { 85, 32.5 }), 1.6, 160);
    // Sparks from the last blow.
    for (const QPointF& at :
         { QPointF(52, 20), QPointF(60, 14), QPointF(43, 13), QPointF(68, 22), QPointF(36, 22) })
        drawEmber(p, circle(at, 1.7), kEmber, 3.5);
}

void coins(QPainter& p)
{
    // Stacks five coins from the bottom up, 7 units apart: y runs from 78 down to 50. A coin's
    // lower rim is centred at y + 3.5, exactly where the one below has its top face, so each coin
    // covers the face beneath it and only the last face, at y 46.5, stays in view.
    for (int i = 0; i < 5; ++i) {
        const qreal y = 78 - i * 7;
        QPainterPath side;
        side.addRect(QRectF(16, y - 3.5, 44, 7));
        // The rectangle alone would end in a straight edge; the ellipse gives the side its curved
        // lower rim.
        side = side.united([&] {
            QPainterPath e;
            e.addEllipse(QPointF(38, y + 3.5), 22, 7);
            return e;
        }());
        drawPart(p, side, Material::Bronze, 1.6);
        QPainterPath top;
        top.addEllipse(QPointF(38, y - 3.5), 22, 7);
        drawPart(p, top, Material::Gold, 1.6);
    }
    // The upright coin is painted after the stack and overlaps its right side.
    const QPainterPath coin = circle({ 64, 40 }, 21);
    drawGlow(p, coin, kGold, 7);
    drawPart(p, coin, Material::Gold);
    // The fill is fully transparent, so the gold below stays visible inside this inner ring.
    drawPart(p, circle({ 64, 40 }, 15.5), QColor(0, 0, 0, 0), 1.4);
    // A small crown stamped in the face.
    const QPainterPath crown = polygon(
        { { 55, 47 }, { 55, 35 }, { 59.5, 40 }, { 64, 32 }, { 68.5, 40 }, { 73, 35 }, { 73, 47 } });
    drawPart(p, crown, Material::Bronze, 1.2);
    drawHighlight(p, line({ 52, 27 }, { 60, 22 }), 1.6, 170);
}

void scroll(QPainter& p)
{
    // The sheet spans y 22 to 78 and the rolls painted later cover 3 units at each end, which
    // hides its cut edges.
    const QPainterPath sheet = roundedRect(QRectF(25, 22, 50, 56), 1.5);
    drawGlow(p, sheet, kGold, 5);
    drawPart(p, sheet, Material::Parchment);
    // Six lines of writing from y 33 to 65.5. The last one stops at x 52 instead of 68, which
    // keeps it clear of the seal that starts at x 59.
    for (int i = 0; i < 6; ++i) {
        const qreal y = 33 + i * 6.5;
        p.setPen(QPen(QColor(80, 55, 30, 190), 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(32, y), QPointF(i == 5 ? 52 : 68, y));
    }
    drawPart(p, roundedRect(QRectF(19, 14, 62, 11), 5.5), Material::Parchment);
    drawPart(p, roundedRect(QRectF(19, 75, 62, 11), 5.5), Material::Parchment);
    drawPart(p, roundedRect(QRectF(15, 16.5, 6, 6), 2), Material::Wood, 1.4);
    drawPart(p, roundedRect(QRectF(79, 16.5, 6, 6), 2), Material::Wood, 1.4);
    drawPart(p, roundedRect(QRectF(15, 77.5, 6, 6), 2), Material::Wood, 1.4);
    drawPart(p, roundedRect(QRectF(79, 77.5, 6, 6), 2), Material::Wood, 1.4);
    // Painted last because the seal reaches y 77 and so lies over the lower roll, which starts at
    // 75. The gradient's rectangle is the circle's own bounding square.
    drawPart(p, circle({ 66, 70 }, 7), tintBrush(QColor(0xb02222), QRectF(59, 63, 14, 14)), 1.6);
}

void map(QPainter& p)
{
    // The points run clockwise, a to d along the top and e to h back along the bottom, so the full
    // list is the outline of the sheet. Neighbouring panels share the edges b-g and c-f, and the
    // alternating heights (26, 17, 26, 17) make the zigzag of a folded map.
    const QPointF a(12, 26), b(37, 17), c(63, 26), d(88, 17), e(88, 75), f(63, 84), g(37, 75),
        h(12, 84);
    const QPainterPath whole = polygon({ a, b, c, d, e, f, g, h });
    drawGlow(p, whole, kGold, 5);
    drawPart(p, polygon({ a, b, g, h }), Material::Parchment, 1.6);
    drawPart(p, polygon({ b, c, f, g }), materialBrush(Material::Parchment, { 30, 30, 10, 10 }),
             1.6);
    drawPart(p, polygon({ c, d, e, f }), Material::Parchment, 1.6);
    // A translucent black layer darkens the middle panel only, so it looks turned away from the
    // light.
    p.setBrush(QColor(0, 0, 0, 45));
    p.setPen(Qt::NoPen);
    p.drawPath(polygon({ b, c, f, g }));
    // The route and its goal.
    QPainterPath route(QPointF(20, 70));
    route.cubicTo(30, 50, 45, 72, 55, 50);
    // The route ends at (74, 40), just below the cross, which is centred on (76, 35).
    route.cubicTo(62, 36, 70, 48, 74, 40);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0xa02020), 2.2, Qt::DashLine, Qt::RoundCap));
    p.drawPath(route);
    p.setPen(QPen(QColor(0xc01818), 3.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(72, 31), QPointF(80, 39));
    p.drawLine(QPointF(80, 31), QPointF(72, 39));
}

void horseshoe(QPainter& p)
{
    QPainterPath arc;
    arc.moveTo(28, 84);
    arc.lineTo(26, 52);
    // Qt measures arc angles counterclockwise, so starting at 180 with a sweep of -180 goes from
    // the left side over the top to the right. The ellipse's leftmost point is (26, 52), where the
    // line before it ended, so no extra joining line appears.
    arc.arcTo(QRectF(26, 20, 48, 64), 180, -180);
    arc.lineTo(72, 84);
    const QPainterPath shoe = strokeOf(arc, 13, false);
    drawGlow(p, shoe, kGold, 6);
    drawPart(p, shoe, Material::Steel);
    drawPart(p, roundedRect(QRectF(20, 82, 14, 6), 2), Material::Steel, 1.6);
    drawPart(p, roundedRect(QRectF(66, 82, 14, 6), 2), Material::Steel, 1.6);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(20, 20, 24));
    // Nail holes along the same ellipse as the arc, with centre (50, 52) and radii 24 and 32. As y
    // grows downward, 270 degrees is the top here: 52 + 32 * -1 = 20. These angles therefore run
    // the opposite way to those of arcTo().
    for (qreal degrees : { 200.0, 235.0, 270.0, 305.0, 340.0 }) {
        const qreal rad = qDegreesToRadians(degrees);
        p.drawEllipse(QPointF(50 + 24 * qCos(rad), 52 + 32 * qSin(rad)), 1.8, 1.8);
    }
    // Two more holes in each straight leg, below the arc.
    for (qreal y : { 62.0, 74.0 }) {
        p.drawEllipse(QPointF(26.5, y), 1.8, 1.8);
        p.drawEllipse(QPointF(73.5, y), 1.8, 1.8);
    }
    QPainterPath shine;
    // arcTo() joins the current point to the arc with a line, so without this move a stray line
    // would come from the origin. The ellipse is 6 units larger than the centre line all round,
    // just inside the outer edge of the 13-unit stroke.
    shine.arcMoveTo(QRectF(20, 14, 60, 76), 150);
    shine.arcTo(QRectF(20, 14, 60, 76), 150, -60);
    drawHighlight(p, shine, 1.8, 170);
}

void banner(QPainter& p)
{
    drawPart(p, roundedRect(QRectF(22, 14, 5, 78), 2), Material::Wood, 1.6);
    drawPart(p, roundedRect(QRectF(20, 20, 60, 5), 2), Material::Wood, 1.6);
    drawPart(p, circle({ 24.5, 11 }, 4.5), Material::Gold, 1.6);
    // The lower edge rises from y 82 at the sides to 70 in the middle, which cuts the swallowtail.
    QPainterPath cloth(QPointF(30, 25));
    cloth.lineTo(74, 25);
    cloth.lineTo(74, 82);
    cloth.lineTo(52, 70);
    cloth.lineTo(30, 82);
    cloth.closeSubpath();
    drawGlow(p, cloth, kCrimson, 5);
    drawPart(p, cloth, tintBrush(QColor(0x8c1c22), cloth.boundingRect()));
    p.setPen(QPen(QColor(0xe8b84a), 1.6));
    p.setBrush(Qt::NoBrush);
    // QTransform applies the last step written first: move the centre (52, 49) to the origin,
    // shrink, move back. The corner (30, 25) lands on about (34.4, 29.3), so the stitched border
    // stays inside the cloth on all sides.
    p.drawPath(QTransform().translate(52, 49).scale(0.8, 0.82).translate(-52, -49).map(cloth));
    // A tower emblem.
    const QPainterPath tower = polygon({ { 44, 60 },
                                         { 44, 40 },
                                         { 42, 40 },
                                         { 42, 33 },
                                         { 46, 33 },
                                         { 46, 36 },
                                         { 50, 36 },
                                         { 50, 33 },
                                         { 54, 33 },
                                         { 54, 36 },
                                         { 58, 36 },
                                         { 58, 33 },
                                         { 62, 33 },
                                         { 62, 40 },
                                         { 60, 40 },
                                         { 60, 60 } });
    drawPart(p, tower, Material::Gold, 1.2);
    // The doorway goes on after the gold tower, or it would be covered.
    drawPart(p, roundedRect(QRectF(49.5, 50, 5, 10), 2.5), QColor(0x3a0c0e), 0);
}

void gear(QPainter& p)
{
    QPainterPath teeth;
    const int count = 10;
    // One tooth at the top is copied around the wheel every 36 degrees. The 360.0 keeps the
    // division in floating point, so a count that does not divide 360 would still space the teeth
    // evenly.
    for (int i = 0; i < count; ++i) {
        const qreal angle = 360.0 * i / count;
        teeth = teeth.united(rotated(roundedRect(QRectF(44, 12, 12, 16), 2), angle));
    }
    // The teeth reach in to y 28 while the disc's edge is at 19, so they fuse with it and stand
    // out by 7 units. The hole is cut after the union, so it goes through everything.
    QPainterPath wheel = teeth.united(circle({ 50, 50 }, 31)).subtracted(circle({ 50, 50 }, 11));
    drawGlow(p, wheel, kArcane, 7);
    drawPart(p, wheel, Material::Steel);
    // This ring has the same inner radius of 11 as the hole, which keeps the centre open for the
    // ember.
    drawPart(p, circle({ 50, 50 }, 22).subtracted(circle({ 50, 50 }, 11)),
             materialBrush(Material::DarkSteel, QRectF(28, 28, 44, 44)), 1.4);
    drawEmber(p, circle({ 50, 50 }, 5), kArcane, 5);
}

void download(QPainter& p)
{
    const QPainterPath arrow = polygon(
        { { 42, 12 }, { 58, 12 }, { 58, 40 }, { 71, 40 }, { 50, 64 }, { 29, 40 }, { 42, 40 } });
    // The glowing fill comes first and the outline is drawn over it without a brush, so the edge
    // stays sharp.
    drawEmber(p, arrow, kArcane, 8);
    drawPart(p, arrow, Qt::NoBrush, 1.8);
    // The path is left open at the top, so its stroke forms a tray with three sides. The arrow's
    // tip at y 64 dips below the rim at 60.
    QPainterPath tray(QPointF(14, 60));
    tray.lineTo(14, 84);
    tray.lineTo(86, 84);
    tray.lineTo(86, 60);
    drawPart(p, strokeOf(tray, 8, false), Material::Steel);
}

void play(QPainter& p)
{
    const QPainterPath ring = circle({ 50, 50 }, 36).subtracted(circle({ 50, 50 }, 29));
    drawPart(p, ring, Material::Steel);
    // The corners average to (50, 50): (40 + 70 + 40) / 3 = 50. The triangle's weight is thus
    // centred in the ring, although its bounding box lies off to the right.
    const QPainterPath triangle = polygon({ { 40, 32 }, { 70, 50 }, { 40, 68 } });
    drawEmber(p, triangle, kEmerald, 8);
    drawPart(p, triangle, Qt::NoBrush, 1.8);
}

void waystone(QPainter& p)
{
    // The ground is painted first and the stone's foot stands on its middle line at y 86, hiding
    // the part behind it.
    QPainterPath ground;
    ground.addEllipse(QPointF(50, 86), 30, 6);
    drawPart(p, ground, QColor(0x1d2a24), 1.4);
    QPainterPath stone(QPointF(32, 86));
    stone.lineTo(34, 30);
    stone.quadTo(36, 12, 50, 10);
    stone.quadTo(64, 12, 66, 30);
    stone.lineTo(68, 86);
    stone.closeSubpath();
    drawGlow(p, stone, kTeal, 6);
    drawPart(p, stone, Material::Stone);
    drawHighlight(p, line({ 37, 30 }, { 35.5, 80 }), 1.2, 70);
    // The carved rune.
    QPainterPath rune(QPointF(50, 26));
    // Each moveTo() below starts a separate stroke, so the upright, the angled stave and the short
    // branch are not linked by stray lines.
    rune.lineTo(50, 72);
    rune.moveTo(42, 36);
    rune.lineTo(58, 50);
    rune.lineTo(42, 64);
    rune.moveTo(58, 34);
    rune.lineTo(50, 42);
    // The coloured glow goes under the pale line that follows, which makes the carving look lit
    // from within.
    drawGlow(p, rune, kTeal, 5);
    p.setPen(QPen(QColor(0xd8fff8), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(rune);
}

void bow(QPainter& p)
{
    QPainterPath limb(QPointF(36, 10));
    // The curve bulges furthest at half height: x is (36 + 3 * 66 + 3 * 66 + 36) / 8 = 58.5 at y
    // 50. The leather grip, spanning x 54 to 60 around y 50, sits there and has to move if the
    // control points change.
    limb.cubicTo(66, 26, 66, 74, 36, 90);
    const QPainterPath wood = strokeOf(limb, 6.5);
    p.setPen(QPen(QColor(0xe8e0c8), 1.3));
    // The string is drawn before the limb, whose ends then cover the string's ends.
    p.drawLine(QPointF(36, 11), QPointF(36, 89));
    drawGlow(p, wood, kEmerald, 5);
    drawPart(p, wood, Material::Wood);
    drawPart(p, roundedRect(QRectF(54, 44, 6, 12), 2), Material::Leather, 1.4);
    // The arrow, nocked.
    drawPart(p, strokeOf(line({ 30, 50 }, { 80, 50 }), 2.6, false), Material::Wood, 1.2);
    // The head starts at x 80, where the shaft ends, and the feathers below overlap the shaft's
    // other end at x 30.
    drawPart(p, polygon({ { 80, 45 }, { 90, 50 }, { 80, 55 } }), Material::Steel, 1.4);
    drawPart(p, polygon({ { 26, 45 }, { 34, 48 }, { 34, 52 }, { 26, 55 }, { 28, 50 } }),
             tintBrush(QColor(0x2f8f55), QRectF(26, 45, 8, 10)), 1.2);
}

// Makes a flame at a given size with its foot at base. The outline is drawn at full size with its
// foot at (50, 90), and the transform scales around that foot, so the flame grows upward from
// wherever base is.
QPainterPath flameShape(qreal scale, const QPointF& base)
{
    QPainterPath f(QPointF(50, 90));
    f.cubicTo(28, 90, 20, 70, 30, 55);
    f.cubicTo(35, 47, 37, 39, 34, 27);
    f.cubicTo(46, 35, 50, 45, 50, 53);
    f.cubicTo(54, 43, 61, 32, 58, 12);
    f.cubicTo(75, 28, 82, 52, 75, 70);
    f.cubicTo(71, 84, 62, 90, 50, 90);
    f.closeSubpath();
    // Read from the bottom up: foot to the origin, scale, then out to base. At scale 0.32 and base
    // (50, 64) the tip moves from (58, 12) to about (52.6, 39), which fits the lantern's glass
    // from y 30 to 70.
    return QTransform()
        .translate(base.x(), base.y())
        .scale(scale, scale)
        .translate(-50, -90)
        .map(f);
}

void flame(QPainter& p)
{
    const QPainterPath outer = flameShape(1.0, { 50, 90 });
    drawEmber(p, outer, kArcane, 9);
    // The pale core is 0.55 of the full size and stands 2 units higher and to the right, so the
    // outer flame shows all around its foot.
    drawEmber(p, flameShape(0.55, { 52, 88 }), QColor(0xbfe4ff), 2);
}

void lantern(QPainter& p)
{
    // The lambda is called on the spot to build the ellipse in place; its stroke is the carrying
    // ring. The cap is drawn later and hides the ring's lowest part.
    drawPart(p,
             strokeOf(
                 [] {
                     QPainterPath ring;
                     ring.addEllipse(QPointF(50, 12), 6, 5);
                     return ring;
                 }(),
                 2.6),
             Material::Gold, 1.2);
    const QPainterPath cap = polygon({ { 36, 28 }, { 50, 16 }, { 64, 28 } });
    const QPainterPath glass = roundedRect(QRectF(35, 30, 30, 40), 3);
    // From here the order is light, glass, flame and then the frame, so the flame shows through
    // neither the cap nor the bars.
    drawGlow(p, glass, kGold, 10);
    drawPart(p, glass, QColor(255, 214, 120, 150), 1.6);
    drawEmber(p, flameShape(0.32, { 50, 64 }), kEmber, 4);
    drawPart(p, cap, Material::Gold, 1.8);
    drawPart(p, roundedRect(QRectF(32, 26, 36, 5), 2), Material::Gold, 1.6);
    drawPart(p, roundedRect(QRectF(32, 69, 36, 6), 2), Material::Gold, 1.6);
    drawPart(p, polygon({ { 36, 75 }, { 64, 75 }, { 58, 84 }, { 42, 84 } }), Material::Gold, 1.6);
    // The outer bars are centred on x 35.5 and 64.5 and cover the glass edges at 35 and 65; the
    // middle one passes in front of the flame.
    for (qreal x : { 35.5, 50.0, 64.5 })
        drawPart(p, roundedRect(QRectF(x - 1.5, 30, 3, 40), 1), Material::Gold, 1.0);
}

void skull(QPainter& p)
{
    QPainterPath head = circle({ 50, 42 }, 27);
    // The round skull ends at y 69; the block united with it carries the cheeks on to 74.
    head = head.united(roundedRect(QRectF(34, 50, 32, 24), 6));
    const QPainterPath jaw = roundedRect(QRectF(37, 72, 26, 12), 5);
    drawGlow(p, head, kCrimson, 6);
    // The jaw goes first, as its top at y 72 is to be hidden behind the head, which ends at 74.
    // The tooth lines start at that edge.
    drawPart(p, jaw, Material::Bone);
    drawPart(p, head, Material::Bone);
    p.setPen(QPen(QColor(40, 30, 25), 1.6));
    for (qreal x : { 44.0, 50.0, 56.0 })
        p.drawLine(QPointF(x, 74), QPointF(x, 83));
    const QPainterPath eyes = circle({ 39, 46 }, 7.5).united(circle({ 61, 46 }, 7.5));
    drawPart(p, eyes, QColor(0x140a0a), 0);
    // Both eyes are united into one path, so they are drawn by one call. The glow lies over the
    // dark sockets, one unit below their centres.
    drawEmber(p, circle({ 39, 47 }, 2.6).united(circle({ 61, 47 }, 2.6)), kCrimson, 4);
    drawPart(p, polygon({ { 50, 56 }, { 46, 65 }, { 54, 65 } }), QColor(0x1a1010), 0);
    QPainterPath crack(QPointF(56, 16));
    crack.lineTo(53, 24);
    crack.lineTo(58, 28);
    crack.lineTo(55, 34);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(60, 45, 35), 1.4));
    p.drawPath(crack);
}

void pickaxe(QPainter& p)
{
    QPainterPath head(QPointF(10, 46));
    // Two curves with the same ends and different control heights enclose a crescent. At the
    // middle they pass y 24 and 36, so the head is 12 units thick there and runs out to points at
    // both sides.
    head.quadTo(50, 2, 90, 46);
    head.quadTo(50, 26, 10, 46);
    head.closeSubpath();
    const QPainterPath handle = roundedRect(QRectF(46, 26, 8, 64), 3);
    const QPainterPath collar = roundedRect(QRectF(43, 22, 14, 13), 2);
    // Handle, head and collar all turn around (50, 55). Using another centre for one of them would
    // pull the tool apart; the ore below is not turned.
    const auto r = [](const QPainterPath& s) {
        return rotated(s, -30, { 50, 55 });
    };
    drawGlow(p, r(head), kEmber, 5);
    drawPart(p, r(handle), Material::Wood);
    drawPart(p, r(head), Material::Steel);
    // The collar is last because it covers the place where the head crosses the handle.
    drawPart(p, r(collar), Material::DarkSteel, 1.6);
    // A chip of ore beside it.
    drawEmber(p, polygon({ { 68, 80 }, { 74, 74 }, { 82, 76 }, { 84, 84 }, { 76, 88 } }), kEmber,
              5);
}

void herb(QPainter& p)
{
    QPainterPath stem(QPointF(50, 90));
    stem.cubicTo(48, 70, 54, 46, 50, 14);
    drawPart(p, strokeOf(stem, 3.2), tintBrush(QColor(0x3c7a34), QRectF(46, 14, 8, 76)), 1.4);
    // Leaves are shaped along the x axis from the origin, with a width that follows their length.
    // The transform turns the leaf first and then moves its root to the stem, so the turn does not
    // shift the root.
    const auto leaf = [](const QPointF& at, qreal degrees, qreal length) {
        QPainterPath l(QPointF(0, 0));
        l.cubicTo(length * 0.35, -length * 0.32, length * 0.8, -length * 0.25, length, 0);
        l.cubicTo(length * 0.8, length * 0.25, length * 0.35, length * 0.32, 0, 0);
        QTransform t;
        t.translate(at.x(), at.y());
        t.rotate(degrees);
        return t.map(l);
    };
    // With y growing downward, -90 points straight up: the first leaf ends at (50, 6). The others
    // form left and right pairs, such as -35 and -145, which mirror each other around the
    // vertical.
    const QVector<QPainterPath> leaves { leaf({ 50, 20 }, -90, 14), leaf({ 51, 34 }, -35, 24),
                                         leaf({ 50, 42 }, -145, 24), leaf({ 51, 58 }, -25, 26),
                                         leaf({ 50, 66 }, -155, 26) };
    QPainterPath all;
    for (const QPainterPath& l : leaves)
        all = all.united(l);
    // One glow for all the leaves together, drawn before any of them; a glow for each would be
    // painted over the leaves already there.
    drawGlow(p, all, kEmerald, 6);
    for (const QPainterPath& l : leaves) {
        drawPart(p, l, tintBrush(QColor(0x4fb04a), l.boundingRect()), 1.6);
    }
    for (const QPointF& at : { QPointF(36, 24), QPointF(66, 28), QPointF(70, 50) })
        drawEmber(p, circle(at, 1.5), kEmerald, 3);
}

void scales(QPainter& p)
{
    drawPart(p, roundedRect(QRectF(47.5, 20, 5, 58), 2), Material::Gold, 1.6);
    drawPart(p, polygon({ { 34, 88 }, { 38, 78 }, { 62, 78 }, { 66, 88 } }), Material::Gold, 1.6);
    drawPart(p, roundedRect(QRectF(16, 24, 68, 5), 2.5), Material::Gold, 1.6);
    drawPart(p, circle({ 50, 20 }, 5), Material::Gold, 1.6);
    p.setPen(QPen(QColor(0xc8c0a0), 1.2));
    // The cords run from the beam to 10 units either side of each pan's centre. They are drawn
    // before the pans, which reach 14 units out and cover the cord ends.
    for (qreal x : { 22.0, 78.0 }) {
        p.drawLine(QPointF(x, 29), QPointF(x - 10, 58));
        p.drawLine(QPointF(x, 29), QPointF(x + 10, 58));
    }
    for (qreal x : { 22.0, 78.0 }) {
        QPainterPath pan(QPointF(x - 14, 58));
        // A curve passes only halfway towards its control point, so the pan's lowest point is y
        // 65, not 72.
        pan.quadTo(x, 72, x + 14, 58);
        pan.closeSubpath();
        drawGlow(p, pan, kGold, 5);
        drawPart(p, pan, Material::Gold, 1.6);
    }
    // The coins lie in the left pan only, and come after it so that they stay visible.
    drawEmber(p, circle({ 22, 55 }, 3.2).united(circle({ 16, 56 }, 2.6)), kGold, 3);
}

void chest(QPainter& p)
{
    QPainterPath lid(QPointF(16, 46));
    lid.lineTo(16, 38);
    lid.quadTo(16, 22, 32, 22);
    lid.lineTo(68, 22);
    lid.quadTo(84, 22, 84, 38);
    lid.lineTo(84, 46);
    lid.closeSubpath();
    const QPainterPath box = roundedRect(QRectF(16, 46, 68, 36), 2);
    drawGlow(p, box.united(lid), kGold, 6);
    drawPart(p, box, Material::Wood);
    drawPart(p, lid, Material::Wood);
    // The straps run the full height from y 22 to 82, so they have to follow both lid and box. At
    // x 22 to 28 and 72 to 78 they are symmetrical around the middle.
    for (qreal x : { 22.0, 72.0 }) {
        drawPart(p, roundedRect(QRectF(x, 22, 6, 60), 1), Material::Gold, 1.4);
    }
    // This strip covers the joint between lid and box at y 46; the lock plate and then the keyhole
    // go on top of it.
    drawPart(p, roundedRect(QRectF(14, 44, 72, 5), 1.5), Material::Gold, 1.4);
    drawPart(p, roundedRect(QRectF(43, 42, 14, 16), 2), Material::Gold, 1.6);
    drawPart(
        p,
        circle({ 50, 49 }, 2.2).united(polygon({ { 49, 50 }, { 51, 50 }, { 52, 55 }, { 48, 55 } })),
        QColor(0x201408), 0);
}

void gem(QPainter& p)
{
    // The facets share these corner points, so moving one point changes every facet that meets
    // there and no gap opens between them.
    const QPointF top1(32, 24), top2(68, 24), left(14, 40), right(86, 40), bottom(50, 88);
    const QPointF mid1(38, 40), mid2(62, 40);
    const QPainterPath outline = polygon({ top1, top2, right, bottom, left });
    drawGlow(p, outline, kViolet, 8);
    const QColor base(0x8a4ad8);
    // Six shades of one colour stand in for light from the upper left: the top is brightest at 150
    // percent, and the lower right is darkest. Together the facets fill the outline exactly.
    drawPart(p, polygon({ top1, top2, mid2, mid1 }), base.lighter(150), 1.2);
    drawPart(p, polygon({ left, top1, mid1 }), base.lighter(120), 1.2);
    drawPart(p, polygon({ right, top2, mid2 }), base, 1.2);
    drawPart(p, polygon({ left, mid1, bottom }), base.darker(120), 1.2);
    drawPart(p, polygon({ mid1, mid2, bottom }), base.lighter(110), 1.2);
    drawPart(p, polygon({ mid2, right, bottom }), base.darker(170), 1.2);
    // Draws the outer edge again on top, since the facets were painted over it.
    drawPart(p, outline, Qt::NoBrush, 2.2);
    drawHighlight(p, line({ 36, 28 }, { 52, 28 }), 2, 200);
    drawEmber(p, circle({ 40, 31 }, 1.6), QColor(255, 255, 255), 3);
}

void book(QPainter& p)
{
    const QPainterPath pages = roundedRect(QRectF(26, 20, 54, 66), 3);
    // The pages lie under the cover, shifted right and down, so a strip of 6 units shows at the
    // right and 4 at the bottom.
    drawPart(p, pages, Material::Parchment, 1.6);
    const QPainterPath cover = roundedRect(QRectF(20, 14, 54, 68), 3);
    drawGlow(p, cover, kViolet, 6);
    drawPart(p, cover, tintBrush(QColor(0x6a2430), cover.boundingRect()));
    // The spine shares the cover's left edge and its full height, and so has to be painted over
    // it.
    drawPart(p, roundedRect(QRectF(20, 14, 9, 68), 3), Material::Leather, 1.6);
    for (const QPointF& at : { QPointF(67, 14), QPointF(67, 75) })
        drawPart(p, polygon({ at, at + QPointF(7, 0), at + QPointF(7, 7) }), Material::Gold, 1.2);
    // The cracked moon on the cover.
    drawPart(p, circle({ 51, 46 }, 12).subtracted(circle({ 57, 42 }, 10)), Material::Gold, 1.4);
    drawEmber(p, circle({ 58, 52 }, 2.2), kViolet, 3);
    p.setPen(QPen(QColor(0xe8b84a), 1.4));
    p.drawLine(QPointF(34, 68), QPointF(66, 68));
}

void compass(QPainter& p)
{
    const QPainterPath rim = circle({ 50, 50 }, 36).subtracted(circle({ 50, 50 }, 30));
    drawGlow(p, rim, kTeal, 5);
    // The dial's radius of 31 is one more than the rim's inner radius of 30, so no gap can show
    // between them. It also covers the glow inside the rim.
    drawPart(p, circle({ 50, 50 }, 31), QColor(0x1a1d22), 0);
    drawPart(p, rim, Material::Gold);
    p.setPen(QPen(QColor(0xd8d0b0), 1.6));
    for (int i = 0; i < 8; ++i) {
        const qreal rad = qDegreesToRadians(45.0 * i);
        // Even steps are the four main directions and get ticks of 6 units (23 to 29); the
        // diagonals between them get 3 (26 to 29).
        const qreal inner = i % 2 ? 26 : 23;
        p.drawLine(QPointF(50 + inner * qCos(rad), 50 + inner * qSin(rad)),
                   QPointF(50 + 29 * qCos(rad), 50 + 29 * qSin(rad)));
    }
    // The two halves of the needle share the edge at y 50 and must turn by the same 25 degrees to
    // stay in line. The hub drawn last hides the joint.
    const QPainterPath north = polygon({ { 50, 20 }, { 56, 50 }, { 44, 50 } });
    const QPainterPath south = polygon({ { 50, 80 }, { 44, 50 }, { 56, 50 } });
    drawPart(p, rotated(south, 25), Material::Steel, 1.4);
    drawEmber(p, rotated(north, 25), kCrimson, 4);
    drawPart(p, rotated(north, 25), Qt::NoBrush, 1.4);
    drawPart(p, circle({ 50, 50 }, 3.5), Material::Gold, 1.2);
}

void hourglass(QPainter& p)
{
    drawPart(p, roundedRect(QRectF(22, 12, 56, 8), 2.5), Material::Wood);
    drawPart(p, roundedRect(QRectF(22, 80, 56, 8), 2.5), Material::Wood);
    QPainterPath glass(QPointF(30, 20));
    glass.lineTo(70, 20);
    // The sides curve in to x 53 and 47 at y 50, which leaves a neck 6 units wide.
    glass.cubicTo(70, 38, 53, 44, 53, 50);
    glass.cubicTo(53, 56, 70, 62, 70, 80);
    glass.lineTo(30, 80);
    glass.cubicTo(30, 62, 47, 56, 47, 50);
    glass.cubicTo(47, 44, 30, 38, 30, 20);
    glass.closeSubpath();
    drawGlow(p, glass, kGold, 6);
    drawPart(p, glass, QColor(170, 200, 230, 60), 0);
    QPainterPath topSand;
    // Cutting a rectangle with the glass gives sand that is level at y 32, follows the walls and
    // runs through the neck to 52.
    topSand.addRect(QRectF(20, 32, 60, 20));
    drawEmber(p, topSand.intersected(glass), kGold, 0.1);
    // The pile peaks at y 64, and the glass trims any corner that would stick out.
    drawEmber(p, polygon({ { 34, 79 }, { 50, 64 }, { 66, 79 } }).intersected(glass), kGold, 0.1);
    p.setPen(QPen(QColor(0xffe9a0), 1.2));
    // The stream begins inside the upper sand and ends 2 units inside the pile, so no break shows
    // at either end.
    p.drawLine(QPointF(50, 50), QPointF(50, 66));
    // Sand was painted over the glass, so its edge is drawn again, without a fill.
    drawPart(p, glass, Qt::NoBrush, 2);
    drawHighlight(p, line({ 35, 24 }, { 37, 34 }), 1.8, 160);
    for (qreal x : { 24.0, 72.0 })
        drawPart(p, roundedRect(QRectF(x, 20, 4, 60), 1.5), Material::Wood, 1.4);
}

void heart(QPainter& p)
{
    QPainterPath h(QPointF(50, 86));
    // The four curves are mirrored around x 50: 20 pairs with 80, 14 with 86 and 40 with 60.
    // Change the points in pairs or the heart becomes lopsided.
    h.cubicTo(20, 64, 10, 48, 14, 34);
    h.cubicTo(18, 18, 40, 14, 50, 32);
    h.cubicTo(60, 14, 82, 18, 86, 34);
    h.cubicTo(90, 48, 80, 64, 50, 86);
    h.closeSubpath();
    drawGlow(p, h, kCrimson, 8);
    drawPart(p, h, tintBrush(QColor(0xc82030), h.boundingRect()));
    QPainterPath shine(QPointF(24, 40));
    shine.cubicTo(24, 30, 32, 25, 38, 28);
    drawHighlight(p, shine, 3, 190);
    // A small mending cross.
    drawEmber(
        p, roundedRect(QRectF(47, 40, 6, 22), 1.5).united(roundedRect(QRectF(39, 48, 22, 6), 1.5)),
        QColor(0xffe0d0), 3);
}

void crown(QPainter& p)
{
    const QPainterPath shape = polygon(
        { { 16, 74 }, { 14, 32 }, { 32, 50 }, { 50, 22 }, { 68, 50 }, { 86, 32 }, { 84, 74 } });
    drawGlow(p, shape, kGold, 8);
    drawPart(p, shape, Material::Gold);
    // The band spans y 70 to 82 and hides the lower edge of the points at 74; the jewels need to
    // come after it.
    drawPart(p, roundedRect(QRectF(14, 70, 72, 12), 3), Material::Gold);
    // Each ball sits 2 units above its spike, for example y 30 over the tip at 32, and covers the
    // sharp end.
    for (const QPointF& at : { QPointF(14, 30), QPointF(50, 20), QPointF(86, 30) })
        drawPart(p, circle(at, 4.5), Material::Gold, 1.6);
    drawPart(p, circle({ 50, 76 }, 4), tintBrush(QColor(0xc02030), QRectF(46, 72, 8, 8)), 1.2);
    drawPart(p, circle({ 31, 76 }, 3), tintBrush(QColor(0x2a5fc0), QRectF(28, 73, 6, 6)), 1.2);
    drawPart(p, circle({ 69, 76 }, 3), tintBrush(QColor(0x2a9f50), QRectF(66, 73, 6, 6)), 1.2);
    drawHighlight(p, line({ 20, 72 }, { 80, 72 }), 1.2, 150);
}

void fish(QPainter& p)
{
    QPainterPath body(QPointF(14, 50));
    body.cubicTo(28, 26, 58, 26, 72, 50);
    body.cubicTo(58, 74, 28, 74, 14, 50);
    body.closeSubpath();
    // The tail begins at x 68 while the body ends at 72. Fin and tail are painted before the body,
    // which then hides where they join it.
    const QPainterPath tail = polygon({ { 68, 50 }, { 88, 34 }, { 82, 50 }, { 88, 66 } });
    const QPainterPath fin = polygon({ { 36, 34 }, { 46, 22 }, { 56, 35 } });
    drawGlow(p, body.united(tail), kTeal, 6);
    drawPart(p, fin, tintBrush(QColor(0x3a8aa0), fin.boundingRect()), 1.6);
    drawPart(p, tail, tintBrush(QColor(0x3a8aa0), tail.boundingRect()));
    drawPart(p, body, Material::Steel);
    p.setPen(QPen(QColor(40, 60, 70, 160), 1.2));
    p.setBrush(Qt::NoBrush);
    for (qreal x : { 38.0, 46.0, 54.0 }) {
        QPainterPath scale(QPointF(x, 42));
        scale.quadTo(x + 5, 50, x, 58);
        p.drawPath(scale);
    }
    drawPart(p, circle({ 24, 47 }, 3.2), QColor(0x101418), 0);
    // The glint lies half a unit up and left of the eye's centre, which fits a light from that
    // side.
    drawEmber(p, circle({ 23.5, 46.5 }, 1.1), QColor(255, 255, 255), 1);
    drawHighlight(
        p,
        [] {
            QPainterPath s(QPointF(22, 40));
            s.quadTo(40, 30, 60, 40);
            return s;
        }(),
        1.6, 170);
}

void bag(QPainter& p)
{
    QPainterPath pouch(QPointF(38, 32));
    pouch.cubicTo(16, 44, 14, 86, 50, 86);
    pouch.cubicTo(86, 86, 84, 44, 62, 32);
    pouch.closeSubpath();
    const QPainterPath neck = polygon(
        { { 38, 32 }, { 34, 18 }, { 44, 24 }, { 50, 16 }, { 56, 24 }, { 66, 18 }, { 62, 32 } });
    drawGlow(p, pouch, kGold, 6);
    drawPart(p, neck, Material::Leather);
    drawPart(p, pouch, Material::Leather);
    // Neck and pouch meet in a straight seam at y 32; the band from y 29 to 35 covers it.
    drawPart(p, roundedRect(QRectF(34, 29, 32, 6), 3), Material::Gold, 1.6);
    p.setPen(QPen(QColor(0xe8b84a), 2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QPainterPath cord(QPointF(60, 34));
    cord.cubicTo(66, 44, 70, 46, 68, 54);
    p.drawPath(cord);
    // The bead follows the cord because it covers the cord's end at (68, 54).
    drawPart(p, circle({ 68, 56 }, 3), Material::Gold, 1.2);
    QPainterPath fold(QPointF(40, 40));
    fold.quadTo(36, 58, 40, 74);
    drawHighlight(p, fold, 1.8, 60);
}

void ship(QPainter& p)
{
    QPainterPath hull(QPointF(12, 62));
    hull.lineTo(88, 62);
    hull.quadTo(80, 80, 66, 80);
    hull.lineTo(30, 80);
    hull.quadTo(18, 78, 12, 62);
    hull.closeSubpath();
    // The mast comes first: the sail hangs in front of it, and the hull, painted later from y 62
    // down, hides its foot at 64.
    drawPart(p, roundedRect(QRectF(48, 14, 4, 50), 1.5), Material::Wood, 1.4);
    QPainterPath sail(QPointF(30, 22));
    sail.quadTo(50, 26, 70, 22);
    sail.quadTo(76, 38, 70, 54);
    sail.quadTo(50, 50, 30, 54);
    sail.quadTo(24, 38, 30, 22);
    sail.closeSubpath();
    drawGlow(p, sail, kTeal, 5);
    drawPart(p, sail, Material::Parchment);
    drawPart(p, polygon({ { 52, 10 }, { 64, 13 }, { 52, 16 } }),
             tintBrush(QColor(0xb02222), QRectF(52, 10, 12, 6)), 1.2);
    drawPart(p, hull, Material::Wood);
    drawHighlight(p, line({ 16, 64 }, { 84, 64 }), 1.2, 110);
    QPainterPath waves(QPointF(8, 86));
    // Each curve starts where the last one ended, so the waves form one path. Every crest is 14
    // units wide: the first runs from x 8 to 22 and the sixth ends at 92.
    for (int i = 0; i < 6; ++i)
        waves.quadTo(15 + i * 14, 81, 22 + i * 14, 86);
    p.setBrush(Qt::NoBrush);
    drawGlow(p, waves, kTeal, 3);
    p.setPen(QPen(QColor(0x9ff0ff), 2.2, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(waves);
}

void key(QPainter& p)
{
    // Within this function the name means the key's ring and hides the drawing function called
    // bow.
    const QPainterPath bow = circle({ 30, 34 }, 16).subtracted(circle({ 30, 34 }, 8));
    // The shaft starts at x 40, inside the ring's metal between 38 and 46, so the union joins them
    // without closing the hole. The teeth start 2 units above the shaft's lower edge for the same
    // reason.
    QPainterPath shaft = roundedRect(QRectF(40, 30, 46, 8), 3);
    shaft = shaft.united(roundedRect(QRectF(68, 36, 6, 14), 1))
                .united(roundedRect(QRectF(78, 36, 6, 10), 1));
    const auto r = [](const QPainterPath& s) {
        return rotated(s, 35, { 50, 50 });
    };
    const QPainterPath whole = r(bow.united(shaft));
    drawGlow(p, whole, kGold, 6);
    drawPart(p, whole, Material::Gold);
    // The gem is turned around the same point as the key, which keeps it in the middle of the
    // hole.
    drawEmber(p, r(circle({ 30, 34 }, 4)), kViolet, 4);
}

void moon(QPainter& p)
{
    const QPainterPath disc = circle({ 50, 48 }, 32);
    drawGlow(p, disc, kEmber, 10);
    // The gradient's centre is 10 units up and left of the disc's centre, so the moon looks lit
    // from there and darkens towards the lower right.
    QRadialGradient g(QPointF(40, 38), 44);
    g.setColorAt(0, QColor(0xffe2b0));
    g.setColorAt(0.5, QColor(0xe08040));
    g.setColorAt(1, QColor(0x6a2410));
    drawPart(p, disc, QBrush(g));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(90, 30, 10, 120));
    p.drawEllipse(QPointF(38, 58), 6, 5);
    p.drawEllipse(QPointF(62, 36), 4, 4);
    p.drawEllipse(QPointF(58, 64), 3, 3);
    QPainterPath crack(QPointF(30, 22));
    crack.lineTo(44, 38);
    crack.lineTo(40, 48);
    crack.lineTo(54, 56);
    crack.lineTo(52, 68);
    crack.lineTo(62, 79);
    // Goes back to an earlier corner of the crack to start a side branch.
    crack.moveTo(44, 38);
    crack.lineTo(56, 34);
    drawGlow(p, crack, QColor(0xfff0a0), 3);
    p.setPen(QPen(QColor(0x2a0a04), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(crack);
    for (const QPointF& at : { QPointF(74, 82), QPointF(82, 72), QPointF(68, 90) })
        drawEmber(p, circle(at, 1.6), kEmber, 3);
}

void chat(QPainter& p)
{
    QPainterPath bubble = roundedRect(QRectF(12, 18, 66, 46), 14);
    bubble = bubble.united(polygon({ { 24, 58 }, { 22, 80 }, { 42, 60 } }));
    drawGlow(p, bubble, kArcane, 5);
    drawPart(p, bubble, Material::DarkSteel);
    QPainterPath back = roundedRect(QRectF(46, 40, 44, 32), 11)
                            .united(polygon({ { 76, 66 }, { 84, 84 }, { 66, 70 } }));
    // The part under the front bubble is cut away, so this bubble looks as if it were behind
    // although it is painted later.
    drawPart(p, back.subtracted(bubble), Material::Steel);
    // The three dots are centred on the front bubble's rectangle, whose middle is (45, 41).
    for (qreal x : { 30.0, 45.0, 60.0 })
        drawEmber(p, circle({ x, 41 }, 3.6), kArcane, 3);
}

void feather(QPainter& p)
{
    QPainterPath vane(QPointF(22, 84));
    vane.cubicTo(24, 52, 50, 18, 82, 14);
    vane.cubicTo(80, 40, 56, 72, 22, 84);
    vane.closeSubpath();
    drawGlow(p, vane, kArcane, 6);
    drawPart(p, vane, tintBrush(QColor(0x9fb8d8), vane.boundingRect()));
    p.setPen(QPen(QColor(40, 50, 70, 170), 1.3));
    p.setBrush(Qt::NoBrush);
    // Six pairs of barbs step up along the feather from (30.5, 74) to (73, 24), with one line to
    // each side.
    for (int i = 1; i < 7; ++i) {
        const QPointF at(22 + i * 8.5, 84 - i * 10);
        p.drawLine(at, at + QPointF(-9, -4));
        p.drawLine(at, at + QPointF(4, 9));
    }
    // The quill starts at (14, 92), outside the vane, so its bare end shows; drawn last, it covers
    // the roots of the barbs.
    QPainterPath shaft(QPointF(14, 92));
    shaft.cubicTo(34, 70, 56, 40, 80, 16);
    drawPart(p, strokeOf(shaft, 2.4), Material::Bone, 1.0);
}

void wrench(QPainter& p)
{
    QPainterPath head = circle({ 28, 28 }, 17);
    // The wedge opens the jaw to the upper left, and the small circle rounds its throat. This is
    // cut before the handle is added, so the cut cannot reach the handle.
    head = head.subtracted(
        polygon({ { 28, 28 }, { 10, 10 }, { 4, 28 }, { 14, 36 } }).united(circle({ 22, 22 }, 6)));
    const QPainterPath whole = head.united(strokeOf(line({ 34, 34 }, { 80, 80 }), 11));
    drawGlow(p, whole, kArcane, 6);
    drawPart(p, whole, Material::Steel);
    drawHighlight(p, line({ 40, 36 }, { 78, 74 }), 1.4, 150);
    drawPart(p, circle({ 76, 76 }, 3), QColor(0x16181c), 0);
}

void helmet(QPainter& p)
{
    QPainterPath dome(QPointF(22, 80));
    dome.lineTo(22, 46);
    dome.cubicTo(22, 22, 38, 14, 50, 14);
    dome.cubicTo(62, 14, 78, 22, 78, 46);
    dome.lineTo(78, 80);
    // From here the outline goes up between the cheek plates to y 60 and down again, leaving an
    // opening from x 44 to 56 for the face.
    dome.quadTo(64, 86, 56, 78);
    dome.lineTo(56, 60);
    dome.lineTo(44, 60);
    dome.lineTo(44, 78);
    dome.quadTo(36, 86, 22, 80);
    dome.closeSubpath();
    drawGlow(p, dome, kArcane, 5);
    drawPart(p, dome, Material::Steel);
    const QPainterPath visor = roundedRect(QRectF(28, 44, 44, 7), 3);
    drawPart(p, visor, QColor(0x0c0d10), 0);
    // A strip 2 units high inside the dark visor, which is 7 high, so a black edge remains around
    // the light.
    drawEmber(p, roundedRect(QRectF(32, 46.5, 36, 2), 1), kArcane, 3);
    drawPart(p, roundedRect(QRectF(47, 14, 6, 30), 2), Material::Gold, 1.4);
    drawHighlight(
        p,
        [] {
            QPainterPath s(QPointF(28, 40));
            s.cubicTo(28, 28, 36, 21, 44, 19);
            return s;
        }(),
        1.8, 170);
}

void tower(QPainter& p)
{
    const QPainterPath body = polygon({ { 30, 88 }, { 34, 34 }, { 66, 34 }, { 70, 88 } });
    // The battlements reach down to y 36 and the body up to 34; the overlap hides the body's upper
    // edge.
    QPainterPath top = polygon({ { 26, 36 },
                                 { 26, 20 },
                                 { 34, 20 },
                                 { 34, 26 },
                                 { 42, 26 },
                                 { 42, 20 },
                                 { 58, 20 },
                                 { 58, 26 },
                                 { 66, 26 },
                                 { 66, 20 },
                                 { 74, 20 },
                                 { 74, 36 } });
    drawGlow(p, body.united(top), kEmber, 5);
    drawPart(p, body, Material::Stone);
    drawPart(p, top, Material::Stone);
    // The lines between the stone courses go on before the door and window, which then cover them.
    p.setPen(QPen(QColor(30, 30, 34, 170), 1.2));
    for (qreal y : { 48.0, 62.0, 76.0 })
        p.drawLine(QPointF(33, y), QPointF(67, y));
    QPainterPath door(QPointF(43, 88));
    door.lineTo(43, 74);
    // The arch starts at (43, 74), the leftmost point of its ellipse, where the door's side ended,
    // and sweeps over the top to x 57. The window below is built the same way and needs the same
    // match.
    door.arcTo(QRectF(43, 68, 14, 12), 180, -180);
    door.lineTo(57, 88);
    door.closeSubpath();
    drawPart(p, door, Material::Wood, 1.4);
    QPainterPath window(QPointF(46, 54));
    window.lineTo(46, 46);
    window.arcTo(QRectF(46, 42, 8, 8), 180, -180);
    window.lineTo(54, 54);
    window.closeSubpath();
    drawEmber(p, window, kEmber, 4);
}

} // namespace

// Returns the same table on each call. It is built on the first one and lives until the program
// ends, so references to it stay valid.
const QVector<Icon>& allIcons()
{
    // A new icon needs its drawing function above and a row here; the rows are in alphabetical
    // order. The colour is the one the drawing glows in, except for the key, which is listed in
    // the violet of its gem while its glow is gold.
    static const QVector<Icon> icons {
        { "anvil", kEmber, anvil },
        { "arena", kCrimson, arena },
        { "bag", kGold, bag },
        { "banner", kCrimson, banner },
        { "book", kViolet, book },
        { "bow", kEmerald, bow },
        { "chat", kArcane, chat },
        { "chest", kGold, chest },
        { "coins", kGold, coins },
        { "compass", kTeal, compass },
        { "crown", kGold, crown },
        { "download", kArcane, download },
        { "feather", kArcane, feather },
        { "fish", kTeal, fish },
        { "flame", kArcane, flame },
        { "gear", kArcane, gear },
        { "gem", kViolet, gem },
        { "heart", kCrimson, heart },
        { "helmet", kArcane, helmet },
        { "herb", kEmerald, herb },
        { "horseshoe", kGold, horseshoe },
        { "hourglass", kGold, hourglass },
        { "key", kViolet, key },
        { "lantern", kGold, lantern },
        { "map", kGold, map },
        { "moon", kEmber, moon },
        { "pickaxe", kEmber, pickaxe },
        { "play", kEmerald, play },
        { "potion", kCrimson, potion },
        { "scales", kGold, scales },
        { "scroll", kGold, scroll },
        { "shield", kArcane, shield },
        { "ship", kTeal, ship },
        { "skull", kCrimson, skull },
        { "sword", kArcane, sword },
        { "tower", kEmber, tower },
        { "waystone", kTeal, waystone },
        { "wrench", kArcane, wrench },
    };
    return icons;
}

} // namespace hinticons
