#include "launcher/client/package.h"
#include "launcher/ui/progressdisplay.h"
#include "launcherwindowaccess.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QSettings>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextStream>

using namespace Qt::StringLiterals;
using Access = LauncherWindowTestAccess;

namespace {

// A hint as the news panel shows one, with a picture from the compiled-in images.
const auto SampleHint
    = u"<table><tr><td width=\"44\"><img src=\"qrc:/images/launcher/Icon_Update.png\"></td>"
      "<td><p>Torches burn twice as long in the Ashen Vale. Carry a spare before you descend "
      "into the mines below Karth Hold, and <a href=\"https://zephyn.example/guides\">read the "
      "miner's guide</a> first.</p></td></tr></table>"_s;

bool save(QWidget& window, const QDir& out, const QString& name)
{
    // Let the layouts catch up with the last changes before the picture is taken.
    QApplication::processEvents();
    window.adjustSize();
    const QString path = out.filePath(name);
    if (!window.grab().save(path)) {
        QTextStream(stderr) << "cannot write " << path << '\n';
        return false;
    }
    QTextStream(stdout) << path << '\n';
    return true;
}

} // namespace

// Renders the agreement page, the main page, an installation to resume, the busy states (download,
// a retry, files being put together) and a failure into the folder given.
int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (QStyle* fusion = QStyleFactory::create(u"Fusion"_s))
        QApplication::setStyle(fusion);
    QCoreApplication::setOrganizationName(u"Zephyn"_s);
    QCoreApplication::setApplicationName(u"Launcher"_s);
    QStandardPaths::setTestModeEnabled(true);
    // A throwaway settings store: the agreement shows as on a first run.
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());

    const QStringList args = QCoreApplication::arguments();
    const QDir out(args.size() > 1 ? args.at(1) : u"build/screenshots"_s);
    QDir().mkpath(out.path());

    PackageClient client;
    LauncherWindow window(&client);
    window.show();
    bool ok = save(window, out, u"eula.png"_s);

    Access::setPage(window, 1);
    window.findChild<QLabel*>(u"version"_s)->setText(u"1.4.2.a81f3c"_s);
    window.findChild<QLabel*>(u"buildLabel"_s)->setText(u"a81f3c"_s);
    window.findChild<QTextBrowser*>(u"news"_s)->setHtml(SampleHint);
    Access::setActionSkin(window, u"Green"_s, u"Play"_s);
    Access::setActionEnabled(window, true); // as a read CDN leaves it, with the focus
    ok = save(window, out, u"main.png"_s) && ok;

    auto* bar = window.findChild<QProgressBar*>(u"progress"_s);
    auto* status = window.findChild<QLabel*>(u"status"_s);
    // An interrupted installation, as the next start finds it.
    Access::setActionSkin(window, u"Orange"_s, u"Update"_s);
    status->setText(downloadSizeText(67000000, 107000000));
    ok = save(window, out, u"resume.png"_s) && ok;

    Access::setBusy(window, true);
    const ProgressDisplay downloading
        = progressDisplay(qint64(5000000), qint64(20000000), qint64(2000));
    bar->setValue(downloading.barValue);
    status->setText(downloading.text);
    ok = save(window, out, u"busy.png"_s) && ok;
    status->setText(retryingText(2, 4));
    ok = save(window, out, u"retrying.png"_s) && ok;
    const ProgressDisplay installing = installingDisplay(120000000, 300000000);
    bar->setValue(installing.barValue);
    status->setText(installing.text);
    ok = save(window, out, u"installing.png"_s) && ok;
    Access::setBusy(window, false);
    Access::settle(window, u"Download failed: Connection refused"_s);
    ok = save(window, out, u"failed.png"_s) && ok;
    return ok ? 0 : 1;
}
