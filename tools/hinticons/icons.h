#pragma once

#include <QColor>
#include <QVector>
#include <functional>

class QPainter;

namespace hinticons {

struct Icon
{
    const char* name; // file name without ".png"
    QColor accent; // colour of the light behind the symbol
    std::function<void(QPainter&)> draw; // the symbol, in 100 x 100 units
};

const QVector<Icon>& allIcons();

} // namespace hinticons
