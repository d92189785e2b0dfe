// The hint browser's resource and link handling on whatever a hint may name. The first byte picks
// the resource type asked for; the rest is a name, then, after a line feed, a link (the name when
// there is none). Invariants: no answer is null (Qt would then read the name from the local disk
// itself); nothing but a picture is given for an image, and nothing at all for any other type;
// a picture comes only from the compiled-in resources for a name that is not on the web; only an
// http or https link with a host reaches the desktop. The name also goes into the places of a
// hint's HTML that load resources, which is laid out and painted.
#include "launcher/ui/textbrowserwithnetwork.h"

#include <QApplication>
#include <QDesktopServices>
#include <QImage>
#include <QNetworkProxy>
#include <QPainter>
#include <QPixmap>
#include <QTextDocument>
#include <cstdlib>

using shared::QTextBrowserWithNetwork;

namespace {

// Where the desktop would have opened a link.
class Desktop : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened.append(url); }
};

QTextBrowserWithNetwork* browser = nullptr;
Desktop* desktop = nullptr;

bool isNothing(const QVariant& value, int type)
{
    if (type != QTextDocument::ImageResource)
        return value.userType() == QMetaType::QString && value.toString().isEmpty();
    if (value.userType() != QMetaType::QPixmap)
        return false;
    const QImage image = value.value<QPixmap>().toImage();
    return image.size() == QSize(1, 1) && qAlpha(image.pixel(0, 0)) == 0;
}

bool isWeb(const QUrl& url)
{
    return url.isValid()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
        && !url.host().isEmpty();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(*argc, *argv);
    // Pictures asked for on the web go to a port where nothing listens, not to the internet.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 1));
    desktop = new Desktop;
    for (const char* scheme : { "http", "https", "file", "mailto", "ftp", "data", "qrc", "steam" })
        QDesktopServices::setUrlHandler(QLatin1String(scheme), desktop, "open");
    browser = new QTextBrowserWithNetwork;
    browser->resize(200, 100);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return -1;
    static const int types[] = { QTextDocument::ImageResource, QTextDocument::StyleSheetResource,
                                 QTextDocument::HtmlResource,  QTextDocument::MarkdownResource,
                                 QTextDocument::UserResource,  0x7fff };
    const int type = types[data[0] % 6];
    const QString text
        = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const qsizetype split = text.indexOf(u'\n');
    const QString name = split < 0 ? text : text.left(split);
    const QString linkText = split < 0 ? text : text.mid(split + 1);

    const QUrl url(name, QUrl::TolerantMode);
    const QVariant answer = browser->loadResource(type, url);
    if (answer.isNull())
        std::abort();
    const bool web = isWeb(url.isRelative() ? browser->source().resolved(url) : url);
    if (type != QTextDocument::ImageResource || (!web && url.scheme() != QLatin1String("qrc"))) {
        if (!isNothing(answer, type))
            std::abort();
    } else if (answer.userType() != QMetaType::QPixmap) {
        std::abort();
    }

    const QUrl link(linkText, QUrl::TolerantMode);
    desktop->opened.clear();
    Q_EMIT browser->anchorClicked(link);
    if (desktop->opened.size() != (isWeb(link) ? 1 : 0))
        std::abort();

    const QString n = name.toHtmlEscaped();
    browser->setHtml(
        QStringLiteral("<link rel=\"stylesheet\" href=\"%1\"><style>@import url(\"%1\");"
                       "</style><table background=\"%1\"><tr><td><p>x<img src=\"%1\">"
                       "<a href=\"%1\">y</a></p></td></tr></table>")
            .arg(n));
    QImage canvas(64, 64, QImage::Format_ARGB32);
    QPainter painter(&canvas);
    browser->document()->drawContents(&painter);
    painter.end();
    // Lets failed downloads end, so what is pending stays small.
    QCoreApplication::processEvents();
    return 0;
}

#include "fuzz_hintbrowser.moc"
