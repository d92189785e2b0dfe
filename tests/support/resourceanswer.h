#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>
#include <QVariant>

// What a text browser's loadResource gave, as its document sees it: "nothing" (an empty text, or
// the one clear pixel that stands where no picture may be), "picture WxH", "text", "null" for an
// answer that lets Qt look for the name itself, or the type of anything else.
inline QString describeResource(const QVariant& value)
{
    using namespace Qt::StringLiterals;
    if (value.isNull())
        return u"null"_s;
    if (value.userType() == QMetaType::QString)
        return value.toString().isEmpty() ? u"nothing"_s : u"text"_s;
    if (value.userType() == QMetaType::QPixmap) {
        const QImage image = value.value<QPixmap>().toImage();
        if (image.size() == QSize(1, 1) && qAlpha(image.pixel(0, 0)) == 0)
            return u"nothing"_s;
        return u"picture %1x%2"_s.arg(image.width()).arg(image.height());
    }
    return QString::fromLatin1(value.typeName());
}
