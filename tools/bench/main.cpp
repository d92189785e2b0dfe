// Driver of scripts/bench: makes the fixtures and runs one measured operation per call, so that
// each figure is the whole process, as for the standard tools it is compared with.
//   zephyn-bench fixtures <dir> <files> <MiB>   make (or reuse) the fixture set
//   zephyn-bench gaps <dir>                     hasFileGaps over dir/installed
//   zephyn-bench install <package url> <dest>   installPackage from a server
#include "benchfixtures.h"
#include "launcher/package.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QUrl>
#include <cstdio>
#include <sys/resource.h>

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: zephyn-bench fixtures <dir> <files> <MiB>\n"
                 "       zephyn-bench gaps <dir>\n"
                 "       zephyn-bench install <package url> <dest>\n");
    return 2;
}

int fail(const QString& text)
{
    std::fprintf(stderr, "zephyn-bench: %s\n", qUtf8Printable(text));
    return 1;
}

VelPackageDoc localDocument(const QString& dir)
{
    QFile file(dir + QStringLiteral("/cdn/launcher/linux/package.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parsePackageDocument(file.readAll(), nullptr);
}

qint64 peakResidentKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The memory an installation may use: its largest file packed and unpacked at once.
qint64 largestFileKiB(const VelPackageDoc& doc)
{
    qint64 largest = 0;
    for (const VelFile& file : doc.files)
        largest = qMax(largest, file.packedsize + file.unpackedsize);
    return largest / 1024;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);
    PackageClient client;
    QElapsedTimer timer;

    if (command == u"fixtures" && args.size() == 4) {
        QString error;
        if (!ensureBenchFixtures(args[1], args[2].toInt(), args[3].toLongLong() << 20, &error))
            return fail(error);
        std::printf("fixtures %s\n", qUtf8Printable(args[1]));
        return 0;
    }
    if (command == u"gaps" && args.size() == 2) {
        const VelPackageDoc doc = localDocument(args[1]);
        if (doc.files.isEmpty())
            return fail(QStringLiteral("no fixtures in ") + args[1]);
        timer.start();
        const bool gaps = client.hasFileGaps(doc, args[1] + QStringLiteral("/installed"));
        std::printf("seconds %.3f\n", double(timer.nsecsElapsed()) / 1e9);
        return gaps ? fail(QStringLiteral("the fixture installation has gaps")) : 0;
    }
    if (command == u"install" && args.size() == 3) {
        const QUrl packageUrl(args[1]);
        QString error;
        timer.start();
        const VelPackageDoc doc = client.fetchPackage(packageUrl, &error);
        if (doc.files.isEmpty())
            return fail(error);
        if (!client.installPackage(packageUrl, doc, args[2], &error))
            return fail(error);
        std::printf("seconds %.3f\n", double(timer.nsecsElapsed()) / 1e9);
        std::printf("peak_rss_kib %lld\n", peakResidentKiB());
        std::printf("largest_file_kib %lld\n", largestFileKiB(doc));
        return 0;
    }
    return usage();
}
