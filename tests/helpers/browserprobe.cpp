// Shows hint content that names one local thing in every way hint HTML can name it, in a process
// of its own, so that a read of a FIFO (which blocks) or of /dev/zero (which never ends) shows as
// this process failing instead of hanging or exhausting the test:
//   browserprobe <picture name> <style sheet name>
// Run offscreen. Prints {"resources": {<type>: <what loadResource gave>}, "red": [<forms>]} as
// JSON: what the browser answered for each resource type, and the forms whose rendering shows red,
// the colour of the pictures and style sheets a test plants. Ends with 3 when its memory grows
// beyond 1 GiB and is killed by SIGALRM after 30 s.
#include "launcher/ui/textbrowserwithnetwork.h"
#include "resourceanswer.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QTextDocument>
#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr long kMemoryLimitMiB = 1024;

// Resident memory in MiB, from /proc.
long residentMiB()
{
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    long size = 0;
    long resident = 0;
    const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
    std::fclose(statm);
    return read == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024 : 0;
}

bool showsRed(QWidget& widget)
{
    const QImage shown = widget.grab().toImage();
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            const QRgb pixel = shown.pixel(x, y);
            if (qRed(pixel) > 200 && qGreen(pixel) < 60 && qBlue(pixel) < 60)
                return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    alarm(30);
    std::atomic<bool> done { false };
    std::thread watchdog([&done] {
        while (!done) {
            if (residentMiB() > kMemoryLimitMiB) {
                std::fputs("browserprobe: memory beyond the limit\n", stderr);
                _exit(3);
            }
            usleep(10000);
        }
    });

    QApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QString picture = QString::fromLocal8Bit(argv[1]);
    const QString style = QString::fromLocal8Bit(argv[2]);

    shared::QTextBrowserWithNetwork browser;
    browser.resize(400, 300);
    browser.show();

    const std::pair<const char*, int> types[] = {
        { "image", QTextDocument::ImageResource },
        { "stylesheet", QTextDocument::StyleSheetResource },
        { "html", QTextDocument::HtmlResource },
        { "markdown", QTextDocument::MarkdownResource },
        { "user", QTextDocument::UserResource },
    };
    QJsonObject resources;
    for (const auto& [label, type] : types) {
        const QString name = type == QTextDocument::ImageResource ? picture : style;
        resources.insert(
            QLatin1String(label),
            describeResource(browser.loadResource(type, QUrl(name, QUrl::TolerantMode))));
    }

    const QString p = picture.toHtmlEscaped();
    const QString s = style.toHtmlEscaped();
    const std::pair<const char*, QString> forms[] = {
        { "img", u"<p>x<img src=\"%1\">x</p>"_s.arg(p) },
        { "img with a size", u"<p><img src=\"%1\" width=\"80\" height=\"80\"></p>"_s.arg(p) },
        { "table background",
          u"<table background=\"%1\" width=\"300\"><tr><td>x</td></tr></table>"_s.arg(p) },
        { "background-image",
          u"<p style=\"background-image: url('%1')\">xxxxxxxx xxxxxxxx</p>"_s.arg(p) },
        { "link stylesheet", u"<link rel=\"stylesheet\" href=\"%1\"><p>xxxxxxxx</p>"_s.arg(s) },
        { "@import", u"<style>@import url(\"%1\");</style><p>xxxxxxxx</p>"_s.arg(s) },
        { "a href", u"<p><a href=\"%1\">xxxxxxxx</a></p>"_s.arg(s) },
    };
    QJsonArray red;
    for (const auto& [label, html] : forms) {
        browser.setHtml(html);
        if (showsRed(browser))
            red.append(QLatin1String(label));
    }

    done = true;
    watchdog.join();
    const QJsonObject report { { u"resources"_s, resources }, { u"red"_s, red } };
    std::fputs(QJsonDocument(report).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fflush(stdout);
    return 0;
}
