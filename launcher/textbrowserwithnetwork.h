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
// downloaded once (at most kMaxImageBytes), kept in memory for the browser's life, and renders the
// content again when a batch has arrived. Nothing the content names is read from the local disk,
// and a link is handed to the desktop's browser only when it is http or https; the browser never
// navigates itself.
class QTextBrowserWithNetwork : public QTextBrowser
{
    Q_OBJECT

public:
    static constexpr qint64 kMaxImageBytes = 8 * 1024 * 1024;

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
    QHash<QUrl, QByteArray> m_cache;
    QSet<QUrl> m_pending;
    QSet<QUrl> m_tooLarge; // refused for their size; never asked for again
    QPixmap m_nothing; // what the content shows where it may not have a picture
};

} // namespace shared
