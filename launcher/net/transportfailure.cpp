#include "launcher/net/transportfailure.h"

#include "launcher/net/weblocation.h"

#include <QLocale>
#include <QNetworkReply>
#include <QUrl>

namespace {

// The location as it may appear in a log: never with its password.
QString loggable(const QUrl& url)
{
    return url.toString(QUrl::RemovePassword);
}

} // namespace

void TransportFailure::log() const
{
    if (stopped)
        qInfo("Download stopped: %s", qUtf8Printable(location));
    else
        qWarning("Download failed: %s %s", qUtf8Printable(location), qUtf8Printable(description));
}

TransportFailure transportFailure(const QNetworkReply* reply)
{
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return { QStringLiteral("Download stopped"), loggable(reply->request().url()), {}, true };
    // A redirect away from the web is refused as the same location in a document would be; the
    // network layer only says that it does not know the scheme.
    if (reply->error() == QNetworkReply::ProtocolUnknownError) {
        const QUrl target
            = reply->url().resolved(reply->header(QNetworkRequest::LocationHeader).toUrl());
        if (!target.isEmpty() && !isWebLocation(target)) {
            TransportFailure refused = refusedLocation(shownLocation(target));
            refused.location = loggable(reply->request().url());
            return refused;
        }
    }
    QString description = reply->errorString();
    for (const QUrl& url : { reply->request().url(), reply->url() }) {
        if (!url.password().isEmpty())
            description.replace(url.toString(), loggable(url));
    }
    // No server to answer: the connection was refused, its host not found, or it timed out.
    // A connection closed early is not among them: a server that cuts a part may still send
    // another.
    const QNetworkReply::NetworkError error = reply->error();
    const bool unanswered = !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
        && (error == QNetworkReply::ConnectionRefusedError
            || error == QNetworkReply::HostNotFoundError || error == QNetworkReply::TimeoutError
            || error == QNetworkReply::TemporaryNetworkFailureError
            || error == QNetworkReply::NetworkSessionFailedError);
    return { QStringLiteral("Download failed: ") + description, loggable(reply->request().url()),
             description, false, unanswered };
}

TransportFailure transportFailure(const QNetworkReply* reply, const QUrl& requested)
{
    TransportFailure failure = transportFailure(reply);
    failure.location = loggable(requested);
    return failure;
}

TransportFailure transferFailure(const QUrl& requested, const QString& description)
{
    return { QStringLiteral("Download failed: ") + description, loggable(requested), description,
             false };
}

QString noDataText(qint64 seconds)
{
    const qint64 minutes = seconds / 60;
    const qint64 rest = seconds % 60;
    QString wait;
    if (minutes == 0)
        wait = QStringLiteral("%1 s").arg(rest);
    else if (rest == 0)
        wait = QStringLiteral("%1 min").arg(minutes);
    else
        wait = QStringLiteral("%1 min %2 s").arg(minutes).arg(rest);
    return QStringLiteral("No data from the server for ") + wait;
}

TransportFailure refusedLocation(const QString& location)
{
    const QString description
        = QStringLiteral("Only http and https locations are downloaded, not '%1'").arg(location);
    return { QStringLiteral("Download failed: ") + description, location, description, false };
}

TransportFailure oversizedBody(const QString& location, qint64 limit)
{
    const QString description
        = QStringLiteral("The document is larger than %1, far more than any real one")
              .arg(QLocale::c().formattedDataSize(limit, 0, QLocale::DataSizeIecFormat));
    return { QStringLiteral("Download failed: ") + description, location, description, false };
}
