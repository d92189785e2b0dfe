#include "launcher/textbrowserwithnetwork.h"

#include <QNetworkRequest>
#include <QTextDocument>

using namespace Qt::StringLiterals;

namespace shared {

QTextBrowserWithNetwork::QTextBrowserWithNetwork(QWidget* parent)
    : QTextBrowser(parent)
{ }

QTextBrowserWithNetwork::~QTextBrowserWithNetwork() = default;

QVariant QTextBrowserWithNetwork::loadResource(int type, const QUrl& name)
{
    if (type != QTextDocument::ImageResource)
        return QTextBrowser::loadResource(type, name);

    // Content set with setHtml has no source, so a relative name stays relative here.
    const QUrl url = name.isRelative() ? source().resolved(name) : name;
    if (!url.isValid())
        return QTextBrowser::loadResource(QTextDocument::ImageResource, name);

    const QString scheme = url.scheme();
    if (scheme == "qrc"_L1)
        return QTextBrowser::loadResource(QTextDocument::ImageResource, url);
    if (scheme != "http"_L1 && scheme != "https"_L1)
        return QTextBrowser::loadResource(QTextDocument::ImageResource, name);

    const auto cached = m_cache.constFind(url);
    if (cached != m_cache.constEnd())
        return QVariant(cached.value());
    // Lay out without the image for now; it comes back through onDownloadFinished.
    request(url);
    return {};
}

void QTextBrowserWithNetwork::request(const QUrl& url)
{
    if (m_pending.contains(url) || m_cache.contains(url))
        return;
    m_pending.insert(url);

    QNetworkRequest request(url);
    // Follow redirects, but never from https down to plain http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = m_nam.get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, url] {
        reply->deleteLater();
        m_pending.remove(url);
        if (reply->error() != QNetworkReply::NoError)
            onDownloadFailed(url, reply->error(), reply->errorString());
        else
            onDownloadFinished(url, reply->readAll());
    });
}

void QTextBrowserWithNetwork::onDownloadFinished(QUrl url, QByteArray data)
{
    // An empty body is not kept: the next layout asks for the image again.
    if (data.isEmpty())
        return;
    m_cache.insert(url, data);
    document()->addResource(QTextDocument::ImageResource, url, QVariant(data));
    if (!m_pending.isEmpty()) {
        viewport()->update();
        return;
    }
    // The last of the batch: lay out again so every image takes its real size.
    setHtml(toHtml());
}

void QTextBrowserWithNetwork::onDownloadFailed(QUrl url, QNetworkReply::NetworkError code,
                                               QString errorString)
{
    // A missing picture in a hint is not worth a message; the next layout tries again.
    Q_UNUSED(url);
    Q_UNUSED(code);
    Q_UNUSED(errorString);
}

} // namespace shared
