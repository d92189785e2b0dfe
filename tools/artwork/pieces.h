#pragma once

#include <QImage>

// Every picture of the launcher window, each painted at its final pixel size.

enum class ButtonColor
{
    Blue,
    Green,
    Orange
};
enum class ButtonState
{
    Idle,
    Hover,
    Pressed
};
enum class IconKind
{
    Download,
    Update,
    Play
};
enum class LogoKind
{
    Classic,
    Updating,
    Launching
};

QImage paintBackground(); // 800 x 454
QImage paintButton(ButtonColor color, ButtonState state); // 98 x 40
QImage paintIcon(IconKind kind); // 34 x 34
QImage paintLogo(LogoKind kind); // 240 x 96 or 196 x 152
QImage paintMakerLogo(); // 168 x 36
QImage paintProgressTrough(); // 106 x 42
QImage paintProgressChunk(); // 1 x 37
QImage paintCheckbox(bool checked); // 12 x 12
QImage paintPackageFrame(); // 102 x 102
QImage paintHintFrame(); // 104 x 117
QImage paintScrollTrack(); // 12 x 96
QImage paintScrollHandle(); // 12 x 44
QImage paintScrollButton(bool up, bool pressed); // 12 x 12
QImage paintAppIcon(); // 512 x 512, for the desktop
