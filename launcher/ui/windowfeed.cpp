// The hint shown under the package frame.
#include "launcher/ui/textbrowserwithnetwork.h"
#include "launcher/ui/window.h"

#include <QGroupBox>

// The hints the session's pass fetched.
void LauncherWindow::loadFeed()
{
    applyHint(m_session->hints());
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
