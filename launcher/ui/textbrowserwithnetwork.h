#pragma once

#include <QByteArray>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPixmap>
#include <QSet>
#include <QString>
#include <QTextBrowser>
#include <QUrl>
#include <QVariant>

namespace shared {

// A rich-text browser for content that comes from outside: it shows http and https images, each
// downloaded once (at most kMaxImageBytes, at most kMaxImageSide pixels wide and high), kept in
// memory for the browser's life within a budget of bytes and decoded pixels, and renders the
// content again when a batch has arrived. A picture beyond a bound or the budget shows nothing
// and is never asked for again. A picture whose server sends nothing for ZEPHYN_STALL_SECONDS
// fails as a picture that cannot be downloaded does. Nothing the content names is read from the
// local disk, and a link is handed to the desktop's browser only when it is http or https; the
// browser never navigates itself.
class QTextBrowserWithNetwork : public QTextBrowser
{
    Q_OBJECT

public:
    static constexpr qint64 kMaxImageBytes = 8 * 1024 * 1024;
    // Far wider and higher than the panel, read from the picture's header before it is decoded.
    static constexpr int kMaxImageSide = 2048;
    // All bytes kept and in flight at once.
    static constexpr qint64 kMaxKeptBytes = 32 * 1024 * 1024;
    // All pixels of the kept pictures once decoded: 64 MiB at four bytes each.
    static constexpr qint64 kMaxKeptPixels = 16 * 1024 * 1024;

    explicit QTextBrowserWithNetwork(QWidget* parent = nullptr);
    ~QTextBrowserWithNetwork() override;

    QVariant loadResource(int type, const QUrl& name) override;

    // Opens `url` in the desktop's browser when it is http or https; returns whether it did.
    static bool openLink(const QUrl& url);

public Q_SLOTS:
    void onDownloadFinished(QUrl url, QByteArray data);
    void onDownloadFailed(QUrl url, QNetworkReply::NetworkError code, QString errorString);

private:
    void request(const QUrl& url);
    QVariant picture(const QByteArray& bytes) const;

    QNetworkAccessManager m_nam;
    // Whether `url`'s bytes may be kept: small enough, and within what is left of the budget.
    bool mayKeep(const QByteArray& bytes, qint64* pixels) const;

    QHash<QUrl, QByteArray> m_cache;
    QHash<QUrl, qint64> m_cachePixels;
    QSet<QUrl> m_pending;
    QSet<QUrl> m_tooLarge; // too large, beyond the budget or no picture; never asked for again
    qint64 m_keptBytes = 0;
    qint64 m_keptPixels = 0;
    qint64 m_inFlightBytes = 0;
    QPixmap m_nothing; // what the content shows where it may not have a picture
};

} // namespace shared
