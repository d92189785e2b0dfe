/*
 * Compares a package folder on disk with the releases it should come from and returns the
 * differences as readable lines. problemsBetween judges a folder caught in the middle of an
 * update, where old and new files may be mixed, and problemsComplete judges one where the update
 * has ended. Both compare file contents, then the markers and the local copy of the document, and
 * finish with a walk that reports files nobody accounts for. That walk needs the set of known
 * names, so it comes last. The remaining functions build and publish the releases that are
 * compared.
 */
#include "releasefixture.h"

#include "installfixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace {

// A missing file gives a null string, which compares equal to an empty one. Checks that accept an
// empty marker therefore accept an absent one too.
QString text(const QString& dir, const QString& name)
{
    const QByteArray bytes = readFile(QDir(dir).filePath(name));
    return bytes.isNull() ? QString() : QString::fromUtf8(bytes);
}

bool exists(const QString& dir, const QString& name)
{
    return QFile::exists(QDir(dir).filePath(name));
}

// Keeps a null array apart from an empty one: an empty file is described as "0 bytes", not as
// missing.
QString describe(const QByteArray& bytes)
{
    return bytes.isNull() ? QStringLiteral("missing")
                          : QStringLiteral("%1 bytes").arg(bytes.size());
}

// The local copy names exactly the files of `release`, with their unpacked digests and sizes.
bool localCopyIs(const QByteArray& copy, const Release& release)
{
    // Bytes that are missing or not valid JSON give an empty object, whose version then fails to
    // match a release that has one.
    const QJsonObject doc = QJsonDocument::fromJson(copy).object();
    if (doc.value(QLatin1String("version")).toString() != release.version)
        return false;
    const QJsonArray files = doc.value(QLatin1String("files")).toArray();
    // Comparing the counts first keeps the index into release.package in range below.
    if (files.size() != release.package.size())
        return false;
    // Entries are matched by position, so the document must list the files in the same order as
    // the release.
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QJsonObject entry = files.at(i).toObject();
        const TestFile& file = release.package.at(i);
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash(file.content, QCryptographicHash::Sha256).toHex());
        // The size is expected as a JSON string: five bytes of content must appear as "5". For a
        // JSON number toString() gives an empty text, which does not match.
        if (entry.value(QLatin1String("localfile")).toString() != file.localfile
            || entry.value(QLatin1String("unpackedhash")).toString() != digest
            || entry.value(QLatin1String("unpackedsize")).toString()
                != QString::number(file.content.size()))
            return false;
    }
    return true;
}

QHash<QString, QByteArray> contents(const QList<TestFile>& files)
{
    QHash<QString, QByteArray> map;
    for (const TestFile& file : files)
        map.insert(file.localfile, file.content);
    return map;
}

// Every file below `dir` that is neither in `known` nor a marker. Temporaries of an atomic
// save are counted, not reported; so are the installer's staged files when `staged` allows them
// (an installation that was stopped leaves them for the next one to remove).
QStringList strays(const QString& dir, const QSet<QString>& known, int* temporaries, bool staged)
{
    // The capture is the name being saved: "bin/vanor.aB3x9Z" gives "bin/vanor". The pattern alone
    // would also fit an ordinary six-letter extension, so the loop below also requires the
    // captured name to be an allowed one.
    static const QRegularExpression temporary(QStringLiteral("^(.+)\\.[A-Za-z0-9]{6}$"));
    // A run's staged files (entry, attempt, restart), and packed bytes and fetched chunks (whole
    // or in part) kept for the next run.
    static const QRegularExpression stagedFile(
        QStringLiteral("^\\.zephyn-staging/(run-[A-Za-z0-9]{6}/[0-9]+-[0-9]+-[0-9]+"
                       "|kept/[^/]+/[0-9a-f]{64}(\\.validator)?"
                       "|kept/[^/]+/chunks/[0-9a-f]{64}\\.zst(\\.part)?)$"));
    QSet<QString> allowed = known;
    // Markers join the allowed names before the walk, so the temporary of a marker's own save is
    // recognised as well.
    allowed.unite(QSet<QString> { kPartialMarker, kLocalCopy, kVersionMarker, kAssetStamp });
    QStringList problems;
    const QDir root(dir);
    // Hidden is needed for the walk to enter the staging folder, whose name starts with a dot;
    // without it, leftovers there would go unnoticed.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = root.relativeFilePath(it.next());
        if (allowed.contains(relative))
            continue;
        // With `staged` false these files fall through and are reported as strays, which is how a
        // finished installation is held to an empty staging folder.
        if (staged && stagedFile.match(relative).hasMatch()) {
            if (temporaries)
                ++*temporaries;
            continue;
        }
        const QRegularExpressionMatch match = temporary.match(relative);
        if (match.hasMatch() && allowed.contains(match.captured(1))) {
            if (temporaries)
                ++*temporaries;
            continue;
        }
        problems.append(QStringLiteral("stray file %1").arg(relative));
    }
    return problems;
}

// Files of a set that `old` replaces by `next`: each as one of them wrote it.
QStringList mixedFiles(const QString& dir, const QList<TestFile>& old, const QList<TestFile>& next,
                       QSet<QString>* known)
{
    const QHash<QString, QByteArray> before = contents(old);
    const QHash<QString, QByteArray> after = contents(next);
    QStringList problems;
    // The union of both lists, so files that were added or dropped between the releases are
    // checked along with those that both have.
    QSet<QString> names(before.keyBegin(), before.keyEnd());
    names.unite(QSet<QString>(after.keyBegin(), after.keyEnd()));
    for (const QString& name : std::as_const(names)) {
        known->insert(name);
        const QByteArray onDisk = readFile(QDir(dir).filePath(name));
        // A name `old` does not list counts as old while nothing is on disk, since the update has
        // not reached it yet. Each file is judged alone, so one may be old while the next is
        // already new.
        const bool isOld = before.contains(name) ? onDisk == before.value(name) : onDisk.isNull();
        // A file the new version no longer lists is gone in it.
        const bool isNew = after.contains(name) ? !onDisk.isNull() && onDisk == after.value(name)
                                                : onDisk.isNull();
        if (!isOld && !isNew)
            problems.append(
                QStringLiteral("%1 is neither old nor new (%2)").arg(name, describe(onDisk)));
    }
    return problems;
}

QSet<QString> namesOf(const QList<TestFile>& files)
{
    QSet<QString> names;
    for (const TestFile& file : files)
        names.insert(file.localfile);
    return names;
}

} // namespace

// The label sits in a shell comment, so it changes the file's bytes, and with them its digest,
// without changing what the script does; it has to stay on one line. The explicit exit at the end
// makes the status independent of whether the mark was requested or could be written.
QByteArray markingClient(const QString& label, int exitCode)
{
    return "#!/bin/sh\n# Vanor stand-in " + label.toUtf8()
        + "\n[ -n \"$ZEPHYN_TEST_CLIENT_MARK\" ] && : > \"$ZEPHYN_TEST_CLIENT_MARK\"\nexit "
        + QByteArray::number(exitCode) + "\n";
}

void publishRelease(TestCdn& cdn, const Release& release)
{
    cdn.publishPackage(release.version, release.package);
    if (!release.assetsVersion.isEmpty())
        cdn.publishAssets(release.assetsVersion, release.assets);
}

QStringList filesNotAt(const QString& dir, const QList<TestFile>& files)
{
    QStringList wrong;
    for (const TestFile& file : files) {
        if (readFile(QDir(dir).filePath(file.localfile)) != file.content)
            wrong.append(file.localfile);
    }
    return wrong;
}

QStringList problemsBetween(const QString& dir, const Release& old, const Release& next,
                            int* temporaries)
{
    QSet<QString> known;
    // Both calls add to `known`, which must hold package and asset names before strays() runs at
    // the end.
    QStringList problems = mixedFiles(dir, old.package, next.package, &known)
        + mixedFiles(dir, old.assets, next.assets, &known);

    // A marker may lag behind the files, never run ahead of them. An empty marker is one that
    // was cut between truncation and write: it claims nothing.
    const QString version = text(dir, kVersionMarker);
    if (version != old.version && version != next.version && !version.isEmpty())
        problems.append(QStringLiteral("version marker holds \"%1\"").arg(version));
    // Once the marker names the new version, old files are no longer acceptable, although
    // mixedFiles let them pass.
    if (version == next.version) {
        if (const QStringList lagging = filesNotAt(dir, next.package); !lagging.isEmpty())
            problems.append(QStringLiteral("version marker claims %1 while %2 lag behind")
                                .arg(version, lagging.join(u", ")));
    }
    const QByteArray copy = readFile(QDir(dir).filePath(kLocalCopy));
    const bool copyIsNext = localCopyIs(copy, next);
    // Unlike the markers, the copy may not be absent or cut short: at every moment it has to be
    // one of the two whole documents.
    if (!localCopyIs(copy, old) && !copyIsNext)
        problems.append(QStringLiteral("local copy is neither document (%1)").arg(describe(copy)));
    // This fixes an order for the updater: the local copy is replaced before the version marker.
    // Stopped between the two, the folder then shows the old version beside the new copy, which
    // passes; the reverse order would fail here.
    if (version == next.version && !copyIsNext)
        problems.append(
            QStringLiteral("version marker claims %1 beside an old local copy").arg(version));
    // The partial marker may be absent, but when present it names the version being installed, not
    // the one being replaced.
    if (exists(dir, kPartialMarker)) {
        const QString partial = text(dir, kPartialMarker);
        if (partial != next.version && !partial.isEmpty())
            problems.append(QStringLiteral("partial marker holds \"%1\"").arg(partial));
    }
    if (!next.assetsVersion.isEmpty()) {
        const QString stamp = text(dir, kAssetStamp);
        if (stamp != old.assetsVersion && stamp != next.assetsVersion && !stamp.isEmpty())
            problems.append(QStringLiteral("asset stamp holds \"%1\"").arg(stamp));
        // When both releases share an assets version, the stamp already held that value before the
        // update and says nothing about its progress, so only a changed stamp is held against the
        // files.
        if (stamp == next.assetsVersion && stamp != old.assetsVersion
            && !filesNotAt(dir, next.assets).isEmpty())
            problems.append(QStringLiteral("asset stamp claims %1 while %2 lag behind")
                                .arg(stamp, filesNotAt(dir, next.assets).join(u", ")));
    }
    // strays() adds to the caller's counter without resetting it, so one counter can sum several
    // folders and has to start at zero.
    return problems + strays(dir, known, temporaries, true);
}

QStringList problemsComplete(const QString& dir, const Release& release, const Release& previous)
{
    QStringList problems;
    for (const QString& file : filesNotAt(dir, release.package) + filesNotAt(dir, release.assets))
        problems.append(QStringLiteral("%1 does not hold %2").arg(file, release.version));
    if (text(dir, kVersionMarker) != release.version)
        problems.append(
            QStringLiteral("version marker holds \"%1\"").arg(text(dir, kVersionMarker)));
    if (!localCopyIs(readFile(QDir(dir).filePath(kLocalCopy)), release))
        problems.append(QStringLiteral("local copy is not the installed document"));
    if (exists(dir, kPartialMarker))
        problems.append(QStringLiteral("partial marker left behind"));
    if (!release.assetsVersion.isEmpty() && text(dir, kAssetStamp) != release.assetsVersion)
        problems.append(QStringLiteral("asset stamp holds \"%1\"").arg(text(dir, kAssetStamp)));
    // Package files of the previous version that this one no longer lists are gone.
    for (const QString& name : namesOf(previous.package) - namesOf(release.package)) {
        if (exists(dir, name))
            problems.append(QStringLiteral("%1 of %2 left behind").arg(name, previous.version));
    }
    // The previous package's names are included so that a file left behind is reported once, by
    // the loop above, and not again as a stray. The previous assets are included because they may
    // stay.
    const QSet<QString> known = namesOf(release.package) + namesOf(release.assets)
        + namesOf(previous.package) + namesOf(previous.assets);
    // No staged files are accepted here. Temporaries of an atomic save still pass, uncounted
    // because there is no counter.
    return problems + strays(dir, known, nullptr, false);
}
