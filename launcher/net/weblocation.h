#pragma once

#include <QString>
#include <QUrl>

// Whether `url` names something on the web: http or https, with a host. Everything else that a
// document, a hint or a link can name (file:, data:, qrc:, a desktop's own URL handlers, a
// relative name) reaches the local machine, so only these are ever fetched or opened.
bool isWebLocation(const QUrl& url);

// `url` as a log line or a message may show it: without its password, and cut short when long
// (a data: location can carry megabytes).
QString shownLocation(const QUrl& url);
