#include "artkit.h"

#include <QFont>
#include <QPainter>
#include <algorithm>
#include <vector>

namespace artkit {

QImage canvas(int width, int height, const QColor& fill)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(fill);
    return image;
}

namespace {

// One box pass along rows (horizontal) or columns, over premultiplied ARGB.
void boxPass(QImage& image, int radius, bool horizontal)
{
    const int width = image.width();
    const int height = image.height();
    const int lines = horizontal ? height : width;
    const int length = horizontal ? width : height;
    std::vector<quint32> line(static_cast<size_t>(length));
    for (int l = 0; l < lines; ++l) {
        auto pixel = [&](int i) -> QRgb& {
            return horizontal ? reinterpret_cast<QRgb*>(image.scanLine(l))[i]
                              : reinterpret_cast<QRgb*>(image.scanLine(i))[l];
        };
        for (int i = 0; i < length; ++i)
            line[static_cast<size_t>(i)] = pixel(i);
        int sum[4] = { 0, 0, 0, 0 };
        auto add = [&](int i, int sign) {
            const QRgb p = line[static_cast<size_t>(std::clamp(i, 0, length - 1))];
            sum[0] += sign * qAlpha(p);
            sum[1] += sign * qRed(p);
            sum[2] += sign * qGreen(p);
            sum[3] += sign * qBlue(p);
        };
        for (int i = -radius; i <= radius; ++i)
            add(i, 1);
        const int span = 2 * radius + 1;
        for (int i = 0; i < length; ++i) {
            pixel(i) = qRgba(sum[1] / span, sum[2] / span, sum[3] / span, sum[0] / span);
            add(i + radius + 1, 1);
            add(i - radius, -1);
        }
    }
}

} // namespace

void blur(QImage& image, int radius)
{
    if (radius < 1)
        return;
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int pass = 0; pass < 3; ++pass) {
        boxPass(image, radius, true);
        boxPass(image, radius, false);
    }
}

void grain(QImage& image, int amplitude, quint32 seed)
{
    QRandomGenerator random(seed);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int a = qAlpha(row[x]);
            if (a == 0)
                continue;
            const int n = random.bounded(-amplitude, amplitude + 1) * a / 255;
            row[x] = qRgba(std::clamp(qRed(row[x]) + n, 0, a), std::clamp(qGreen(row[x]) + n, 0, a),
                           std::clamp(qBlue(row[x]) + n, 0, a), a);
        }
    }
}

void glow(QPainter& painter, const QPainterPath& shape, const QColor& color, int radius, qreal dx,
          qreal dy)
{
    const QRectF box
        = shape.boundingRect().adjusted(-3 * radius, -3 * radius, 3 * radius, 3 * radius);
    QImage layer = canvas(int(box.width()) + 1, int(box.height()) + 1);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(-box.topLeft());
        p.fillPath(shape, color);
    }
    blur(layer, radius);
    painter.drawImage(box.topLeft() + QPointF(dx, dy), layer);
}

QPainterPath ridge(qreal left, qreal right, qreal yLeft, qreal yRight, qreal roughness, int depth,
                   qreal bottom, QRandomGenerator& random)
{
    std::vector<QPointF> points { { left, yLeft }, { right, yRight } };
    qreal spread = roughness;
    for (int level = 0; level < depth; ++level) {
        std::vector<QPointF> next;
        for (size_t i = 0; i + 1 < points.size(); ++i) {
            const QPointF a = points[i];
            const QPointF b = points[i + 1];
            next.push_back(a);
            const qreal offset = (random.generateDouble() * 2 - 1) * spread;
            next.push_back({ (a.x() + b.x()) / 2, (a.y() + b.y()) / 2 + offset });
        }
        next.push_back(points.back());
        points.swap(next);
        spread *= 0.6;
    }
    QPainterPath path(QPointF(left, bottom));
    for (const QPointF& p : points)
        path.lineTo(p);
    path.lineTo(right, bottom);
    path.closeSubpath();
    return path;
}

QPainterPath textPath(const QString& text, const QString& family, qreal pixelSize, int weight,
                      QPointF center, qreal letterSpacing)
{
    QFont font(family);
    font.setPixelSize(int(pixelSize));
    font.setWeight(QFont::Weight(weight));
    font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    font.setHintingPreference(QFont::PreferNoHinting);
    QPainterPath path;
    path.addText(0, 0, font, text);
    const QRectF box = path.boundingRect();
    path.translate(center - box.center());
    return path;
}

QPainterPath polygon(std::initializer_list<QPointF> points)
{
    QPainterPath path(*points.begin());
    for (auto point = points.begin() + 1; point != points.end(); ++point)
        path.lineTo(*point);
    path.closeSubpath();
    return path;
}

QPainterPath rhombus(QPointF center, qreal rx, qreal ry)
{
    return polygon({ center + QPointF(0, -ry), center + QPointF(rx, 0), center + QPointF(0, ry),
                     center + QPointF(-rx, 0) });
}

QColor mix(const QColor& a, const QColor& b, qreal t)
{
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

} // namespace artkit
