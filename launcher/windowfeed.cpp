// The hint shown under the package frame.
#include "launcher/textbrowserwithnetwork.h"
#include "launcher/window.h"

#include <QGroupBox>

void LauncherWindow::loadFeed()
{
    const QString base = m_client->cdnBase();
    const QUrl url
        = base.isEmpty() ? QUrl() : QUrl(base + QStringLiteral("/hints.json"), QUrl::TolerantMode);
    QString error;
    applyHint(m_client->fetchHintList(url, &error));
}

void LauncherWindow::applyHint(const QVector<vanor::app::Hint>& hints)
{
    // Plain-text hints are not worth the panel: the built-in ones have pictures.
    const QVector<vanor::app::Hint> feed
        = vanor::app::hasRichHints(hints) ? hints : vanor::app::loadBundledHints();
    const vanor::app::Hint hint = vanor::app::randomHint(feed);
    if (hint.richText.isEmpty())
        return;
    m_hintBox->setTitle(hint.title.isEmpty() ? QStringLiteral("Hint") : hint.title);
    m_news->setHtml(vanor::app::hintHtml(hint, m_client->cdnBase()));
}
