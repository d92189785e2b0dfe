#include "launcher/textbrowserwithnetwork.h"

#include "launcher/weblocation.h"

#include <QDesktopServices>
#include <QNetworkRequest>
#include <QTextDocument>
#include <memory>

using namespace Qt::StringLiterals;

namespace shared {

namespace {

// How much of a picture the network layer may hold before we take it.
constexpr qint64 kReadChunk = 256 * 1024;

} // namespace

QTextBrowserWithNetwork::QTextBrowserWithNetwork(QWidget* parent)
    : QTextBrowser(parent)
    , m_nothing(1, 1)
{
    m_nothing.fill(Qt::transparent);
    // A click hands a web link to the desktop; the panel itself never follows one.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) { openLink(url); });
}

QTextBrowserWithNetwork::~QTextBrowserWithNetwork() = default;

bool QTextBrowserWithNetwork::openLink(const QUrl& url)
{
    return isWebLocation(url) && QDesktopServices::openUrl(url);
}

// Every answer is non-null on purpose: for a null one the document reads the name from the local
// disk itself, and the image handler tries the raw name as a file once more.
QVariant QTextBrowserWithNetwork::loadResource(int type, const QUrl& name)
{
    // Style sheets, pages and anything else stay out of display-only content.
    if (type != QTextDocument::ImageResource)
        return QVariant(QString());

    // Content set with setHtml has no source, so a relative name stays relative here.
    const QUrl url = name.isRelative() ? source().resolved(name) : name;
    if (url.isValid() && url.scheme() == "qrc"_L1) // compiled-in pictures, never the disk
        return picture(QTextBrowser::loadResource(QTextDocument::ImageResource, url).toByteArray());
    if (!isWebLocation(url) || m_tooLarge.contains(url))
        return m_nothing;

    const auto cached = m_cache.constFind(url);
    if (cached != m_cache.constEnd())
        return picture(cached.value());
    // Lay out without the image for now; it comes back through onDownloadFinished.
    request(url);
    return m_nothing;
}

// Bytes that do not decode show nothing: the image handler would look for the name on disk.
QVariant QTextBrowserWithNetwork::picture(const QByteArray& bytes) const
{
    QPixmap pixmap;
    if (!pixmap.loadFromData(bytes))
        return m_nothing;
    return pixmap;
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
    // The body is taken as it arrives, so the bound is ours to keep whatever the server announces
    // or sends: an endless body ends at kMaxImageBytes.
    reply->setReadBufferSize(kReadChunk);
    auto body = std::make_shared<QByteArray>();
    const auto refuseBeyond = [this, reply, url](qint64 bytes) {
        if (bytes <= kMaxImageBytes)
            return;
        m_tooLarge.insert(url);
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, refuseBeyond] {
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        if (announced.isValid())
            refuseBeyond(announced.toLongLong());
    });
    connect(reply, &QNetworkReply::readyRead, this, [reply, body, refuseBeyond] {
        if (!reply->isOpen())
            return;
        body->append(reply->readAll());
        refuseBeyond(body->size());
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, url, body] {
        reply->deleteLater();
        m_pending.remove(url);
        if (reply->error() != QNetworkReply::NoError) {
            onDownloadFailed(url, reply->error(), reply->errorString());
            return;
        }
        body->append(reply->readAll());
        onDownloadFinished(url, *body);
    });
}

void QTextBrowserWithNetwork::onDownloadFinished(QUrl url, QByteArray data)
{
    // An empty body is not kept: the next layout asks for the image again.
    if (data.isEmpty())
        return;
    m_cache.insert(url, data);
    document()->addResource(QTextDocument::ImageResource, url, picture(data));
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
