#include "westoncompositor.h"

#include "installfixture.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHash>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

const QString kSocket = QStringLiteral("zephyn-test-wayland");
const QString kLog = QStringLiteral("/weston.log");

} // namespace

WestonCompositor::~WestonCompositor()
{
    stop();
}

QString WestonCompositor::executable()
{
    return QStandardPaths::findExecutable(QStringLiteral("weston"));
}

bool WestonCompositor::qtPlatformAvailable()
{
    return QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath)
                             + QStringLiteral("/platforms/libqwayland-generic.so"));
}

bool WestonCompositor::start(const QString& runDir, QString* error)
{
    m_runDir = runDir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* inherited : { "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "DISPLAY" })
        env.remove(QLatin1String(inherited));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runDir);
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // The protocol scope logs every request of every client.
    m_process.start(executable(),
                    { QStringLiteral("--backend=headless-backend.so"),
                      QStringLiteral("--socket=") + kSocket, QStringLiteral("--idle-time=0"),
                      QStringLiteral("--no-config"), QStringLiteral("--logger-scopes=log,proto"),
                      QStringLiteral("--log=") + runDir + kLog });
    const QDeadlineTimer deadline(10000);
    while (!QFileInfo::exists(runDir + u'/' + kSocket) && !deadline.hasExpired()) {
        if (m_process.waitForFinished(100) || m_process.state() == QProcess::NotRunning) {
            *error = QStringLiteral("weston ended: ")
                + QString::fromLocal8Bit(m_process.readAll() + readFile(runDir + kLog));
            return false;
        }
    }
    if (QFileInfo::exists(runDir + u'/' + kSocket))
        return true;
    *error
        = QStringLiteral("weston does not listen: ") + QString::fromLocal8Bit(m_process.readAll());
    stop();
    return false;
}

void WestonCompositor::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

void WestonCompositor::addClientEnvironment(QProcessEnvironment* environment) const
{
    environment->remove(QStringLiteral("DISPLAY"));
    environment->insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runDir);
    environment->insert(QStringLiteral("WAYLAND_DISPLAY"), kSocket);
    environment->insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
}

QList<WestonCompositor::Window> WestonCompositor::windows() const
{
    // "client 0x55d0 rq xdg_toplevel@15.set_title("Zephyn")": who asked, which object, what.
    static const QRegularExpression request(
        QStringLiteral(R"(client (\S+) rq (\w+)@(\d+)\.(\w+)\((.*)\)$)"));
    static const QRegularExpression newId(QStringLiteral(R"(new id \w+@(\d+))"));
    static const QRegularExpression surfaceArgument(QStringLiteral(R"(wl_surface@(\d+))"));
    static const QRegularExpression quoted(QStringLiteral(R"re(^"(.*)"$)re"));

    QList<Window> found;
    // Per client and object id: the xdg_surface's wl_surface, and the window an xdg_toplevel,
    // xdg_surface or wl_surface belongs to now (ids are reused once destroyed).
    QHash<QString, QString> surfaceOfXdg;
    QHash<QString, qsizetype> windowOf;
    QHash<qsizetype, bool> acknowledged;
    const QList<QByteArray> lines = readFile(m_runDir + kLog).split('\n');
    for (const QByteArray& line : lines) {
        const QRegularExpressionMatch m = request.match(QString::fromUtf8(line));
        if (!m.hasMatch())
            continue;
        const QString client = m.captured(1);
        const QString object = client + u' ' + m.captured(2) + u'@' + m.captured(3);
        const QString method = m.captured(4);
        const QString arguments = m.captured(5);
        const auto key = [&](const QString& interface, const QString& id) -> QString {
            return client + u' ' + interface + u'@' + id;
        };
        if (method == u"get_xdg_surface") {
            surfaceOfXdg.insert(
                key(QStringLiteral("xdg_surface"), newId.match(arguments).captured(1)),
                key(QStringLiteral("wl_surface"), surfaceArgument.match(arguments).captured(1)));
        } else if (method == u"get_toplevel") {
            found.append({ client, {}, {}, false });
            const qsizetype index = found.size() - 1;
            windowOf.insert(key(QStringLiteral("xdg_toplevel"), newId.match(arguments).captured(1)),
                            index);
            windowOf.insert(object, index);
            windowOf.insert(surfaceOfXdg.value(object), index);
        } else if (method == u"destroy") {
            windowOf.remove(object);
        } else if (windowOf.contains(object)) {
            const qsizetype index = windowOf.value(object);
            Window& window = found[index];
            if (method == u"set_title")
                window.title = quoted.match(arguments).captured(1);
            else if (method == u"set_app_id")
                window.appId = quoted.match(arguments).captured(1);
            else if (method == u"ack_configure")
                acknowledged.insert(index, true);
            else if (method == u"attach" && arguments.startsWith(u"wl_buffer@"))
                window.drawn = window.drawn || acknowledged.value(index);
        }
    }
    return found;
}
