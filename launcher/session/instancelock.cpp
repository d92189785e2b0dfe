/*
 * Keeps a data folder to one launcher with a file lock, and lets later starts reach the holder
 * through a local socket. acquire() opens the lock file, then loops: try the lock, else wait for a
 * launcher that is handing over, else ask the holder to show its window. Whoever gets the lock
 * starts listening at once, and only the holder may replace the socket. The descriptor carries the
 * lock, so it stays open for as long as the lock is held.
 */
#include "launcher/session/instancelock.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The launcher that started this one and is ending for it; read once, never passed further.
const char* const kHandOverPid = "ZEPHYN_HANDOVER_PID";
const QByteArray kShowRequest = "show\n";
// How long a later start keeps trying to reach the running launcher, which may be between
// taking the lock and listening.
constexpr int kAnswerWaitMs = 10000;
constexpr int kRetryMs = 50;

bool processRuns(qint64 pid)
{
    // Signal 0 delivers nothing and only tests whether the process exists; EPERM means it does,
    // under another user. Zero and negative numbers are kept out because kill() takes them for
    // process groups.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Per user: their runtime folder when the session has one, else the temporary folder.
QString socketName(const QString& dataDir)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString folder
        = !runtime.isEmpty() && QFileInfo(runtime).isDir() ? runtime : QDir::tempPath();
    // Links are resolved so that two spellings of one folder give the same socket name. A folder
    // that does not exist has no canonical path, and the path is then hashed as given.
    const QString real = QFileInfo(dataDir).canonicalFilePath();
    const QByteArray digest = QCryptographicHash::hash((real.isEmpty() ? dataDir : real).toUtf8(),
                                                       QCryptographicHash::Sha256);
    return folder + QStringLiteral("/zephyn-launcher-")
        + QString::fromLatin1(digest.toHex().left(16));
}

} // namespace

InstanceLock::InstanceLock(const QString& dataDir, QObject* parent)
    : QObject(parent)
    , m_dataDir(dataDir)
    , m_socketName(socketName(dataDir))
{ }

InstanceLock::~InstanceLock()
{
    release();
}

QString InstanceLock::lockPath() const
{
    return QDir(m_dataDir).filePath(QStringLiteral("launcher.lock"));
}

void InstanceLock::handOverTo(QProcessEnvironment& environment)
{
    // The new launcher's acquire() watches this process id, so the call has to come from the
    // process that holds the lock.
    environment.insert(QLatin1String(kHandOverPid),
                       QString::number(QCoreApplication::applicationPid()));
}

InstanceLock::Outcome InstanceLock::acquire(int handOverWaitMs)
{
    // An unset or non-numeric variable reads as 0, which processRuns() rejects: such a start does
    // not wait for a hand-over.
    const qint64 handingOver = qEnvironmentVariableIntValue(kHandOverPid);
    qunsetenv(kHandOverPid);

    const QByteArray path = QFile::encodeName(lockPath());
    // Never waits on a FIFO or a device standing at the name.
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // O_CLOEXEC matters for the lock: flock belongs to the open file, and a child that inherited
    // the descriptor would keep it locked after this launcher ended.
    m_fd = ::open(path.constData(), flags, 0600);
    // unlink() takes away the link itself, not its target. There is one more attempt; if that
    // fails too, errno gives the reason reported below.
    if (m_fd < 0 && errno == ELOOP && ::unlink(path.constData()) == 0) // a planted link
        m_fd = ::open(path.constData(), flags, 0600);
    struct stat opened = {};
    // A folder already fails in open() because it is opened for writing; this catches a FIFO or a
    // device.
    if (m_fd >= 0 && (::fstat(m_fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
        release();
        return unavailable(QStringLiteral("it is not a regular file"));
    }
    if (m_fd < 0)
        return unavailable(QString::fromLocal8Bit(std::strerror(errno)));

    // Both timers start here: after a hand-over wait of more than 10 s, a single failed request to
    // the holder ends in NoAnswer.
    QDeadlineTimer handOver(handingOver > 0 ? handOverWaitMs : 0);
    QDeadlineTimer answer(kAnswerWaitMs);
    bool announced = false;
    for (;;) {
        // Tried first in every round, so that a lock let go of meanwhile is taken before the
        // holder is asked again.
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            listen();
            return Outcome::Held;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            // Saved first, since close() in release() may overwrite errno.
            const int cause = errno;
            release();
            return unavailable(QString::fromLocal8Bit(std::strerror(cause)));
        }
        // The launcher that handed over lets go of the lock when it ends.
        if (processRuns(handingOver) && !handOver.hasExpired()) {
            // The launcher handing over is not asked for its window: a successful request would
            // end this start as Shown while that one ends as well, leaving none.
            if (!announced)
                qInfo("waiting for launcher %lld to hand over %s", handingOver, path.constData());
            announced = true;
        } else if (askHolderToShow()) {
            release();
            return Outcome::Shown;
        } else if (answer.hasExpired()) {
            qWarning("Another launcher holds %s and does not answer", path.constData());
            release();
            return Outcome::NoAnswer;
        }
        QThread::msleep(kRetryMs);
    }
}

InstanceLock::Outcome InstanceLock::unavailable(const QString& reason)
{
    qWarning("Cannot lock %s: %s", qUtf8Printable(lockPath()), qUtf8Printable(reason));
    m_failure = QStringLiteral("Cannot lock %1: %2. Without the lock another launcher could change "
                               "the same files at the same time, so nothing is installed or "
                               "started. Remove what stands there or make it this user's, then "
                               "start the launcher again.")
                    .arg(lockPath(), reason);
    return Outcome::Unavailable;
}

void InstanceLock::release()
{
    // The server goes before the lock. Closing it removes the socket file, and with the lock
    // already free that could be the socket of the next holder. Resetting both members makes a
    // second call harmless.
    delete m_server;
    m_server = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool InstanceLock::askHolderToShow() const
{
    QLocalSocket socket;
    socket.connectToServer(m_socketName);
    if (!socket.waitForConnected(1000))
        return false;
    socket.write(kShowRequest);
    // True means the request was written, not that the holder has acted on it.
    const bool sent = socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return sent;
}

void InstanceLock::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left by a launcher that was killed; only the holder of the lock gets here.
    QLocalServer::removeServer(m_socketName);
    if (!m_server->listen(m_socketName)) {
        qWarning("Later starts cannot reach this launcher: %s",
                 qUtf8Printable(m_server->errorString()));
        // The lock is still held and acquire() still returns Held; later starts then end in
        // NoAnswer.
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so all are taken.
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // Without its newline the request is compared as "show". Other text is read and
            // dropped, and the connection is closed either way, which frees the socket through the
            // handler above.
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // One short request; anything longer is not from a launcher.
                if (socket->readAll().startsWith(kShowRequest.trimmed()))
                    Q_EMIT activationRequested();
                socket->disconnectFromServer();
            });
        }
    });
}
