// The window's side of the flow: it starts the session and shows its state.
#include "launcher/net/weblocation.h"
#include "launcher/ui/textbrowserwithnetwork.h"
#include "launcher/ui/window.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

using State = LauncherSession::State;

void LauncherWindow::start()
{
    m_session->start();
}

void LauncherWindow::showState(State state)
{
    if (state != State::Installing && m_busy)
        setBusy(false);
    const LauncherSession::Result result = m_session->result();
    switch (state) {
    case State::Idle:
        return;
    case State::Stopped:
        return setStatus({});
    case State::Reading:
        return showWorking(QStringLiteral("Reading the server…"));
    case State::Checking:
        return showWorking(QStringLiteral("Checking the installed files…"));
    case State::SelfUpdating:
        return showWorking(QStringLiteral("Updating the launcher…"));
    case State::Installing:
        if (!m_busy) {
            m_firstInstall = m_session->localVersion().isEmpty();
            m_rate = {};
            m_allBytesIn = false;
            m_written = m_writtenTotal = 0;
            setBusy(true);
            // Bytes kept from an interrupted run count as done until the first report says.
            const qint64 total = m_session->downloadSize();
            m_progress->setValue(
                total > 0 ? int(double(m_session->keptBytes()) * 100.0 / double(total)) : 0);
            m_timer.start();
        }
        return;
    case State::Ready:
        return settleWithStatus(result.message);
    case State::Failed:
    case State::Refused:
        // Said in the status line beside the button that tries again, never as a hint.
        m_news->clear();
        settleWithStatus(result.message);
        m_retryByClick = false;
        return;
    case State::Playing:
        setLogoState(Launching);
        setActionSkin(QStringLiteral("Green"), QStringLiteral("Play"));
        setActionEnabled(false);
        return;
    }
}

void LauncherWindow::showWorking(const QString& text)
{
    setLogoState(Classic);
    showLabels();
    m_progress->hide();
    m_workingText = text;
    drawAction({});
    setStatus(text);
}

void LauncherWindow::standStill(const QString& why)
{
    m_news->setPlainText(why);
    setActionEnabled(false);
}

void LauncherWindow::showMark()
{
    const QString link = m_session->package().logolinktarget;
    if (!m_mark || link.isEmpty())
        return;
    const QUrl target(link, QUrl::TolerantMode);
    // Fully encoded, so nothing in the link can break out of the attribute.
    if (isWebLocation(target))
        m_mark->setText(markLink(QString::fromUtf8(target.toEncoded())));
}
