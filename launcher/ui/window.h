#pragma once

#include "app/hints.h"
#include "launcher/client/package.h"
#include "launcher/session/launchersession.h"
#include "launcher/ui/progressdisplay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QString>
#include <QTimer>
#include <QVector>

class QCheckBox;
class QCloseEvent;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedLayout;

namespace shared {
class QTextBrowserWithNetwork;
}

// The launcher's one window: the service agreement on first run, then the package frame with
// its single action button, the hint panel and the footer.
class LauncherWindow : public QMainWindow
{
    Q_OBJECT

public:
    enum LogoState
    {
        Classic = 0,
        Updating = 1,
        Launching = 2
    };

    explicit LauncherWindow(PackageClient* client, QWidget* parent = nullptr);
    ~LauncherWindow() override;

    void start();
    // The flow the window shows; the entry point acts on its requests to quit.
    LauncherSession* session() const { return m_session; }
    // Instead of start(), when this run may do nothing: the news panel says why, and the action
    // stays disabled.
    void standStill(const QString& why);
    // Shows the window, raised and active, wherever it was.
    void bringToFront();

protected:
    // Return or Enter: on the main page what a click on the action button does, when a click
    // could; on the agreement page the acceptance.
    void keyPressEvent(QKeyEvent* event) override;
    // Asks first while the game's files are being written.
    void closeEvent(QCloseEvent* event) override;

private:
    friend struct LauncherWindowTestAccess;

    void applyStyle();
    void setActionEnabled(bool enabled);
    void showAbout();
    void acceptEula();
    void setActionSkin(const QString& color, const QString& icon);
    // The session's next action: its skin, whether it can be clicked and its accessible name.
    void drawAction(const LauncherSession::Action& action);
    void setLogoState(LogoState state);
    void setBusy(bool busy);
    void settleWithStatus(const QString& text);
    // `detail`, when there is one, is the tooltip and the accessible description; `path`, a part
    // of `text`, is shortened in its middle before the rest of the line is.
    void setStatus(const QString& text, const QString& detail = {}, const QString& path = {});
    void describeAction();
    static QString markLink(const QString& target);

    // What the window shows for each state of the session.
    void showState(LauncherSession::State state);
    // The action is unavailable while the session works; the status line says what it does.
    void showWorking(const QString& text);
    void showLabels();
    void showAction();
    void showMark();

    void refresh();
    void onAction();
    void installIfNeeded(bool thenPlay);
    QString packageDir() const;
    QString localVersion() const;
    QString localAssetsStamp() const;
    bool packageCurrent() const;

    void onProgress(qint64 bytes, qint64 totalBytes, int fileIndex, int fileCount);
    void onInstalling(qint64 written, qint64 total);
    void showInstalling();

    void play();
    void spawn(const QString& executable, const QString& workDir, const QString& revision);

    void loadFeed();
    void applyHint(const QVector<vanor::app::Hint>& hints);

    PackageClient* m_client = nullptr;
    LauncherSession* m_session = nullptr; // the flow; the window shows its state
    bool m_busy = false; // the busy display of an installation
    QElapsedTimer m_timer;
    RecentRate m_rate; // the installation's recent speed, for the time left
    bool m_allBytesIn = false; // every byte arrived: the files are being put in place
    qint64 m_written = 0; // unpacked bytes of the files put together so far
    qint64 m_writtenTotal = 0;
    QTimer* m_quiet = nullptr; // fires when an installation's bytes stop coming
    QStackedLayout* m_stack = nullptr;
    shared::QTextBrowserWithNetwork* m_news = nullptr;
    QLabel* m_logo = nullptr;
    QLabel* m_version = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_buildLabel = nullptr;
    QLabel* m_mark = nullptr;
    // The button had the focus when it was disabled, or has not had it yet: it takes it when
    // it is enabled.
    bool m_actionKeepsFocus = true;
    QCheckBox* m_defaultClient = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_action = nullptr;
    QGroupBox* m_packageBox = nullptr;
    QGroupBox* m_hintBox = nullptr;
    QString m_actionIcon; // the action button's icon: what a click on it does
    LauncherSession::ActionKind m_actionKind = LauncherSession::ActionKind::Nothing;
    QString m_workingText; // what the session does while no action waits
    bool m_firstInstall = false; // the installation running has nothing installed before it
    // The player asked for the pass again: its failure goes to the status line too, so the click
    // is answered where it was made.
    bool m_retryByClick = false;
};
