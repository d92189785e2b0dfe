#pragma once

#include "app/hints.h"
#include "launcher/package.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QProcess>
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
    void acceptEula();
    void setActionSkin(const QString& color, const QString& icon);
    void setLogoState(LogoState state);
    void setBusy(bool busy);
    void settleWithStatus(const QString& text);
    void setStatus(const QString& text);
    void describeAction();
    static QString markLink(const QString& target);

    bool publicationRefused();
    // Returns whether a new launcher was started to take over.
    bool considerSelfUpdate(const VelMetadata& metadata);

    void refresh();
    void onAction();
    void installIfNeeded(bool thenPlay);
    QString packageDir() const;
    QString localVersion() const;
    QString localAssetsStamp() const;
    bool assetsCurrent() const;
    bool packageCurrent() const;

    void onProgress(qint64 bytes, qint64 totalBytes, int fileIndex, int fileCount);

    void play();
    void spawn(const QString& executable, const QString& workDir, const QString& revision);

    void loadFeed();
    void applyHint(const QVector<vanor::app::Hint>& hints);

    PackageClient* m_client = nullptr;
    VelPackageInfo m_package;
    VelBuild m_build;
    VelPackageDoc m_packageDoc;
    QString m_remoteVersion;
    QString m_remoteAssetsVersion;
    bool m_hasGaps = false;
    bool m_busy = false;
    QElapsedTimer m_timer;
    QTimer* m_quiet = nullptr; // fires when an installation's bytes stop coming
    QStackedLayout* m_stack = nullptr;
    shared::QTextBrowserWithNetwork* m_news = nullptr;
    QLabel* m_logo = nullptr;
    QLabel* m_version = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_buildLabel = nullptr;
    QLabel* m_mark = nullptr;
    QCheckBox* m_defaultClient = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_action = nullptr;
    QGroupBox* m_packageBox = nullptr;
    QGroupBox* m_hintBox = nullptr;
    QPointer<QProcess> m_game;
    QString m_actionIcon; // the action button's icon: what a click on it does
    bool m_closing = false; // the window was closed: the flows stop where they are
    // Where the running launcher lives (replaced by its own update) and how it was started.
    QString m_launcherDir = QCoreApplication::applicationDirPath();
    QStringList m_arguments = QCoreApplication::arguments();
};
