#include "launcher/net/weblocation.h"

namespace {

constexpr qsizetype kShownLength = 200;

} // namespace

bool isWebLocation(const QUrl& url)
{
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

QString shownLocation(const QUrl& url)
{
    const QString shown = url.toString(QUrl::RemovePassword);
    return shown.size() > kShownLength ? shown.left(kShownLength) + QStringLiteral("...") : shown;
}
