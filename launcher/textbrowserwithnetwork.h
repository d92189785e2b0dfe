#pragma once

#include <QByteArray>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QString>
#include <QTextBrowser>
#include <QUrl>
#include <QVariant>

namespace shared {

// A rich-text browser that also shows http and https images: each is downloaded once, kept
// in memory for the browser's life, and the content is rendered again when a batch has arrived.
class QTextBrowserWithNetwork : public QTextBrowser
{
    Q_OBJECT

public:
    explicit QTextBrowserWithNetwork(QWidget* parent = nullptr);
    ~QTextBrowserWithNetwork() override;

    QVariant loadResource(int type, const QUrl& name) override;

public Q_SLOTS:
    void onDownloadFinished(QUrl url, QByteArray data);
    void onDownloadFailed(QUrl url, QNetworkReply::NetworkError code, QString errorString);

private:
    void request(const QUrl& url);

    QNetworkAccessManager m_nam;
    QHash<QUrl, QByteArray> m_cache;
    QSet<QUrl> m_pending;
};

} // namespace shared
