#pragma once

#include "app/hints.h"
#include "launcher/client/package.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <memory>

class WorkerGate;

// The launcher's flow, from reading the CDN to the game's end, without widgets. Every step
// starts an asynchronous operation of the client and returns; its completion decides the next
// step. A display follows stateChanged() and reads what the flow learnt through the getters.
//
// A pass (start()) reads the publication's signed record when there is one, the main metadata,
// the build's versions and package document, the hints and the launcher's own published build,
// checks the installed files, may hand over to a newer launcher, and ends in the automatic
// action of the launcher's arguments or in Ready.
class LauncherSession : public QObject
{
    Q_OBJECT

public:
    enum class State
    {
        Idle, // nothing began yet
        Reading, // the publication record and the documents
        Checking, // the installed files against the package document
        SelfUpdating, // a newer launcher is being installed to take over
        Installing, // the game's package and assets
        Ready, // waits for the player's action
        Playing, // the game is being started or runs
        Failed, // the pass could not read what the CDN publishes
        Refused, // the documents are not what was published
        Stopped, // cancelled, or handed over to a newer launcher: nothing happens any more
    };
    Q_ENUM(State)

    // How the last step ended, and what the player is told about it.
    struct Result
    {
        enum class Kind
        {
            None,
            Installed,
            InstallFailed, // the game's files or documents could not be installed
            LauncherUpdateFailed, // the newer launcher could not be installed; this one carries on
            CannotStart, // the game did not start, or ended abnormally
            Unread, // the main metadata could not be read, or names nothing for this host
            Refused, // the signed record refused the pass
            HandedOver, // a newer launcher took over
            Cancelled,
        };
        Kind kind = Kind::None;
        QString message; // empty when there is nothing to say
    };

    // What the player's action does now. The window draws it; act() does exactly it.
    enum class ActionKind
    {
        Nothing, // the session works, plays or has ended: no action waits
        Play,
        Install, // nothing is installed yet
        Update, // another version is published
        Resume, // an installation or update was interrupted: its kept bytes are asked for no more
        Repair, // files of the installed version are missing or differ, or its assets
        ReadAgain, // the CDN could not be read: read it, then install or update what it names
    };
    Q_ENUM(ActionKind)
    struct Action
    {
        using Kind = ActionKind;
        Kind kind = Kind::Nothing;
        QString reason; // why, in the launcher's log words
    };

    explicit LauncherSession(PackageClient* client, QObject* parent = nullptr);
    ~LauncherSession() override;

    // The launcher's arguments ("--patch" asks for update-then-play) and the folder its own
    // files live in (which its update replaces).
    void setArguments(const QStringList& arguments) { m_arguments = arguments; }
    void setLauncherDir(const QString& dir) { m_launcherDir = dir; }

    State state() const { return m_state; }
    Result result() const { return m_result; }
    // Whether a step runs: the player's action waits for its end.
    bool working() const;

    // A new pass; ignored while a step runs.
    void start();
    // The player's action: nextAction(). Reading again after an unread pass goes on to install
    // what it finds unless the game is current. Ignored while a step runs.
    void act();
    Action nextAction() const;
    // How often, and after how long, documents that name different versions are read again
    // before the pass goes on with the package document's version.
    void setRereads(int times, int pauseMs)
    {
        m_rereads = times;
        m_rereadPauseMs = pauseMs;
    }
    // Installs or repairs when the package is not current, then plays when `thenPlay`.
    // Like play() and check(), ignored while a step runs.
    void install(bool thenPlay);
    // Checks the installed files again, then Ready.
    void check();
    void play();
    void spawn(const QString& executable, const QString& workDir, const QString& revision);
    // Ends what runs: downloads fail as stopped, and no step follows. A running game is left be.
    void cancel();

    // What the pass learnt.
    VelPackageInfo package() const { return m_package; }
    QString remoteVersion() const { return m_remoteVersion; }
    // Whether a file of the package document is missing or differs, as last checked.
    bool hasGaps() const { return m_hasGaps; }
    // Packed bytes an installation would fetch, estimated from the package document's packed
    // sizes: every file before a first installation, else the files whose entries differ from
    // the installed local copy. 0 when nothing is to fetch or no document was read. As of the
    // last check.
    qint64 downloadSize() const { return m_downloadSize; }
    // Of those, the bytes an interrupted installation kept (packed prefixes and chunks).
    qint64 keptBytes() const { return m_keptBytes; }
    QVector<vanor::app::Hint> hints() const { return m_hints; }
    QString packageDir() const;
    QString localVersion() const;
    QString localAssetsStamp() const;
    bool assetsCurrent() const;
    bool packageCurrent() const;
    // The running game, null when none runs.
    QProcess* game() const { return m_game; }

Q_SIGNALS:
    void stateChanged(LauncherSession::State state);
    // The installation's progress, passed on from the client as it comes.
    void progress(qint64 bytes, qint64 totalBytes, int fileIndex, int fileCount);
    // Unpacked bytes written of the files being installed, of all of them.
    void installing(qint64 written, qint64 total);
    // A download is tried again: attempt `attempt` of `of`, after `reason`.
    void retrying(int attempt, int of, const QString& reason);
    // The main metadata named a package (package() has it).
    void packageRead();
    // The pass fetched its hints (hints() has them; empty when they could not be read).
    void hintsRead();
    void clientStarted();
    // The game asks for the launcher's window while it runs.
    void showRequested();
    // The game ended abnormally: the launcher is to be seen again.
    void clientEnded();
    // The game asked for the launcher's flow again: it is to be seen again, and a new pass
    // begins.
    void restartRequested();
    // The launcher is to end: the game ended normally, or a newer launcher took over.
    void quitRequested();

private:
    friend struct LauncherSessionTestAccess;

    using Step = std::function<void()>;
    // `call` for the pass running now; dropped when the pass was cancelled or replaced meanwhile,
    // or the session is gone.
    template<typename Call> auto current(Call call);

    void setState(State state);
    void startPass(bool installAfterRead);
    void settle(State state, const Result& result);
    bool refused();

    void readMetadata();
    void readBuild();
    // The version document and the package document name one version, or one of them is
    // missing; else they are read again, a bounded number of times.
    void documentsRead();
    void keepInstalledVersion();
    void readHints();
    void readLauncherBuild();
    // The steps behind install() and play(), which the flow also takes while it works.
    void installNow(bool thenPlay);
    void playNow();
    void afterCheck();
    void automaticAction();
    void installDocument(const VelPackageDoc& doc, const QString& error, bool thenPlay);
    void installAssetsThen(const VelPackageDoc& doc, bool thenPlay);
    void installFailed(const QString& error);
    void installLauncher();
    // After an installation attempt: the files are checked again, then `next`.
    void recheckThen(Step next);
    // downloadSize() and keptBytes() for the documents known now, measured on a worker; then
    // `next`.
    void measureDownloadThen(Step next);
    void clientFinished(int exitCode, QProcess::ExitStatus status, bool restart);

    PackageClient* m_client = nullptr;
    std::shared_ptr<WorkerGate> m_gate; // for results of workers
    State m_state = State::Idle;
    Result m_result;
    int m_pass = 0; // counts passes and cancellations: a late answer belongs to an older one
    QStringList m_arguments = QCoreApplication::arguments();
    QString m_launcherDir = QCoreApplication::applicationDirPath();

    VelPackageInfo m_package;
    VelBuild m_build;
    VelPackageDoc m_packageDoc;
    QString m_remoteVersion;
    QString m_remoteAssetsVersion;
    bool m_hasGaps = false;
    qint64 m_downloadSize = 0;
    qint64 m_keptBytes = 0;
    QVector<vanor::app::Hint> m_hints;
    // Found newer by the pass: the launcher's build and its package document.
    VelBuild m_launcherBuild;
    VelPackageDoc m_launcherDoc;
    QString m_launcherVersion;
    QStringList m_handedOver;
    // Said by a step that let the pass go on, shown when it settles.
    Result m_pending;
    // The assets an installation brings along, read before anything is installed.
    QString m_assetsVersion;
    QVector<VelFile> m_assetFiles;
    QPointer<QProcess> m_game;
    int m_rereads = 3;
    int m_rereadPauseMs = 2000;
    int m_rereadsLeft = 0;
    // The player's click on an unread pass asked for an installation once the pass has read.
    bool m_installAfterRead = false;
};
