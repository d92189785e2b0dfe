#include "launcher/ui/textbrowserwithnetwork.h"

#include "launcher/net/transfer.h"
#include "launcher/net/weblocation.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QImageReader>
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
    // A server that stops sending fails the picture as any failure does, after the same silence
    // as the launcher's downloads (Qt restarts the clock with every byte).
    request.setTransferTimeout(TransferPolicy::fromEnvironment().stallSeconds * 1000);
    QNetworkReply* reply = m_nam.get(request);
    // The body is taken as it arrives, so the bound is ours to keep whatever the server announces
    // or sends: an endless body ends at kMaxImageBytes.
    reply->setReadBufferSize(kReadChunk);
    // Bodies in flight count against the budget too: many large pictures at once would
    // otherwise all be held before the first is kept.
    auto body = std::make_shared<QByteArray>();
    const auto refuseBeyond = [this, reply, url](qint64 bytes) {
        if (bytes <= kMaxImageBytes && m_keptBytes + m_inFlightBytes <= kMaxKeptBytes)
            return;
        m_tooLarge.insert(url);
        reply->abort();
    };
    const auto take = [this, reply, body] {
        const QByteArray chunk = reply->readAll();
        body->append(chunk);
        m_inFlightBytes += chunk.size();
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, refuseBeyond] {
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        if (announced.isValid())
            refuseBeyond(announced.toLongLong());
    });
    connect(reply, &QNetworkReply::readyRead, this, [reply, body, take, refuseBeyond] {
        if (!reply->isOpen())
            return;
        take();
        refuseBeyond(body->size());
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, url, body, take] {
        reply->deleteLater();
        m_pending.remove(url);
        if (reply->error() == QNetworkReply::NoError)
            take();
        m_inFlightBytes -= body->size();
        if (reply->error() != QNetworkReply::NoError) {
            onDownloadFailed(url, reply->error(), reply->errorString());
            return;
        }
        onDownloadFinished(url, *body);
    });
}

void QTextBrowserWithNetwork::onDownloadFinished(QUrl url, QByteArray data)
{
    // An empty body is not kept: the next layout asks for the image again.
    if (data.isEmpty())
        return;
    if (m_cache.contains(url)) {
        m_keptBytes -= m_cache.take(url).size();
        m_keptPixels -= m_cachePixels.take(url);
    }
    qint64 pixels = 0;
    if (!mayKeep(data, &pixels)) {
        m_tooLarge.insert(url);
        return;
    }
    m_cache.insert(url, data);
    m_cachePixels.insert(url, pixels);
    m_keptBytes += data.size();
    m_keptPixels += pixels;
    document()->addResource(QTextDocument::ImageResource, url, picture(data));
    if (!m_pending.isEmpty()) {
        viewport()->update();
        return;
    }
    // The last of the batch: lay out again so every image takes its real size.
    setHtml(toHtml());
}

bool QTextBrowserWithNetwork::mayKeep(const QByteArray& bytes, qint64* pixels) const
{
    // The header tells the size without decoding; a picture without a readable one is no picture.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    const QSize size = QImageReader(&buffer).size();
    if (size.isEmpty() || size.width() > kMaxImageSide || size.height() > kMaxImageSide)
        return false;
    *pixels = qint64(size.width()) * size.height();
    return bytes.size() <= kMaxImageBytes && m_keptBytes + bytes.size() <= kMaxKeptBytes
        && m_keptPixels + *pixels <= kMaxKeptPixels;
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
