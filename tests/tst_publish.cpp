#include "httptestserver.h"
#include "installfixture.h"
#include "launcher/client/package.h"
#include "launcher/documents/chunkcodec.h"
#include "launcher/documents/chunkindex.h"
#include "launcher/documents/chunklists.h"
#include "launcher/documents/publication.h"
#include "launcher/install/unpack.h"
#include "packageclientaccess.h"
#include "waitingclient.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A base with a path of its own: launchers must find everything from "/launcher/" on.
const QString kBase = u"https://cdn.vanor.example/live"_s;

struct Run
{
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString out;
    QString err;
};

Run publish(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(PUBLISH_TOOL), arguments);
    process.waitForFinished(300000);
    return { process.exitCode(), process.exitStatus(),
             QString::fromUtf8(process.readAllStandardOutput()),
             QString::fromUtf8(process.readAllStandardError()) };
}

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Text that packs well, different for every seed.
QByteArray text(int seed, int lines)
{
    QByteArray bytes;
    for (int i = 0; i < lines; ++i)
        bytes += "line " + QByteArray::number(i) + " of part " + QByteArray::number(seed) + "\n";
    return bytes;
}

QStringList filesBelow(const QString& root)
{
    QStringList names;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        names.append(QDir(root).relativeFilePath(it.next()));
    names.sort();
    return names;
}

// Every file of a tree with its digest, modification time and inode.
QMap<QString, QString> snapshot(const QString& root)
{
    QMap<QString, QString> result;
    for (const QString& name : filesBelow(root)) {
        const QString path = root + u'/' + name;
        struct stat info
        {
        };
        ::stat(QFile::encodeName(path).constData(), &info);
        result.insert(name,
                      sha256(readFile(path)) + u'@'
                          + QString::number(QFileInfo(path).lastModified().toMSecsSinceEpoch())
                          + u'#' + QString::number(info.st_ino));
    }
    return result;
}

// Moves every file's mtime far into the past, so that any rewrite shows.
void backdate(const QString& root)
{
    const QDateTime past(QDate(2001, 1, 1), QTime(12, 0), Qt::UTC);
    for (const QString& name : filesBelow(root)) {
        QFile file(root + u'/' + name);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.setFileTime(past, QFileDevice::FileModificationTime));
    }
}

// The tree path a published location names.
QString treePath(const QUrl& location)
{
    const QString text = location.toString();
    return text.startsWith(kBase + u'/') ? text.mid(kBase.size() + 1) : QString();
}

VelPackageDoc readPackage(const QString& tree, const QUrl& location)
{
    WaitingClient client;
    return client.parsePackage(readFile(tree + u'/' + treePath(location)), nullptr);
}

// The chunk index a published document names, as its tree path; empty when it names none.
QString chunkIndexOf(const QString& tree, const QString& documentPath)
{
    const ChunkIndexReference reference = chunkIndexReference(readFile(tree + u'/' + documentPath));
    return reference.isNull() ? QString() : QFileInfo(documentPath).path() + u'/' + reference.url;
}

// Every file of a chunk index with its chunk list.
QList<ChunkedFile> chunkIndexFiles(const QByteArray& bytes, QString* error)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    ChunkIndexReader reader(&buffer);
    QList<ChunkedFile> files;
    ChunkedFile file;
    if (!reader.readHeader(error))
        return {};
    while (reader.readFile(&file, error))
        files.append(file);
    return files;
}

// What the standard zstd tool makes of the file at `path`; false when it fails.
bool zstdDecoded(const QString& path, QByteArray* bytes)
{
    QProcess zstd;
    zstd.start(u"zstd"_s, { u"-dc"_s, path });
    if (!zstd.waitForFinished() || zstd.exitStatus() != QProcess::NormalExit
        || zstd.exitCode() != 0)
        return false;
    *bytes = zstd.readAllStandardOutput();
    return true;
}

QHash<QString, VelFile> byLocalfile(const QVector<VelFile>& files)
{
    QHash<QString, VelFile> result;
    for (const VelFile& file : files)
        result.insert(file.localfile, file);
    return result;
}

bool sameEntry(const VelFile& a, const VelFile& b)
{
    return a.url == b.url && a.localfile == b.localfile && a.packedhash == b.packedhash
        && a.packedsize == b.packedsize && a.unpackedhash == b.unpackedhash
        && a.unpackedsize == b.unpackedsize;
}

} // namespace

class tst_Publish : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void treeServesTheLauncher();
    void republishingUnchangedChangesNothing();
    void damagedStreamIsWrittenAgain_data();
    void damagedStreamIsWrittenAgain();
    void changedFileChangesOnlyItsEntries();
    void metadataKeepsOtherPackagesAndBuilds();
    void badInputLeavesTreeAsItWas_data();
    void badInputLeavesTreeAsItWas();
    void killedRunLeavesTreeAsItWas();
    void keygenWritesAPrivateKeyOnce();
    void chunkStoreHoldsEveryFile();
    void chunkStoreKeepsTwoPublications();
    void operatorWarnings();
    void keygenReplacesWhatStandsAtThePublicKey_data();
    void keygenReplacesWhatStandsAtThePublicKey();
    void signedRecordListsEveryDocument();
    void signedTreeStaysSignedUnlessAsked();
    void builtInHintImages_data();
    void builtInHintImages();
    void progressInALog();
    void programChecks_data();
    void programChecks();

private:
    QString build() const { return m_dir->filePath(u"build"_s); }
    QString assets() const { return m_dir->filePath(u"assets"_s); }
    QString launcherBuild() const { return m_dir->filePath(u"launcher-build"_s); }
    QString out() const { return m_dir->filePath(u"cdn"_s); }
    QString hints() const { return m_dir->filePath(u"hints.json"_s); }
    QString key() const { return m_dir->filePath(u"keys/publication.key"_s); }
    // The tree's signed record as launchers trusting `key()` read it.
    PublicationRecord record(QString* error = nullptr) const;
    QStringList packageArgs(const QString& version = u"1.0.0"_s) const;
    QStringList everythingArgs() const;
    void verifyFiles(WaitingClient& client, const QUrl& documentUrl, const QVector<VelFile>& files,
                     const QString& sourceFolder);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_Publish::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(writeFile(build() + u"/bin/vanor", "#!/bin/sh\necho vanor\n"));
    QVERIFY(writeFile(build() + u"/bin/vanor-crash-reporter", "#!/bin/sh\necho report\n"));
    const QFileDevice::Permissions program = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup;
    QVERIFY(QFile::setPermissions(build() + u"/bin/vanor", program));
    QVERIFY(QFile::setPermissions(build() + u"/bin/vanor-crash-reporter", program));
    QVERIFY(writeFile(build() + u"/lib/libvanor.so.1", text(1, 4000)));
    QVERIFY(QFile::link(u"libvanor.so.1"_s, build() + u"/lib/libvanor.so"));
    QVERIFY(writeFile(build() + u"/data/empty.dat", {}));
    QVERIFY(writeFile(build() + u"/data/notes.txt", text(2, 10)));
    QVERIFY(writeFile(build() + u"/dir with space/\u00e9t\u00e9.txt", "summer\n"));
    QVERIFY(writeFile(build() + u"/.hidden", "kept\n"));
    QVERIFY(writeFile(assets() + u"/img/logo.png", QByteArray(5000, 'x') + text(3, 50)));
    QVERIFY(writeFile(assets() + u"/maps/copy.bin", text(1, 4000))); // same bytes as a build file
    QVERIFY(writeFile(launcherBuild() + u"/zephyn-launcher", "#!/bin/sh\nlauncher program\n"));
    QVERIFY(QFile::setPermissions(launcherBuild() + u"/zephyn-launcher",
                                  QFile::permissions(launcherBuild() + u"/zephyn-launcher")
                                      | QFile::ExeOwner));
    QVERIFY(writeFile(launcherBuild() + u"/lib/libzephyn.so", text(4, 100)));
    const QByteArray document
        = R"([{"title": "Tip", "richText": "<p><img src=\"/images/hints/cup.png\"> Drink water.</p>"}])";
    QVERIFY(writeFile(hints(), document));
}

QStringList tst_Publish::packageArgs(const QString& version) const
{
    return { u"--out"_s,          out(),          u"--base-url"_s, kBase,
             u"--package-name"_s, u"Vanor"_s,     u"--version"_s,  version,
             u"--executable"_s,   u"bin/vanor"_s, u"--build"_s,    build(),
             u"--quiet"_s };
}

QStringList tst_Publish::everythingArgs() const
{
    return packageArgs()
        + QStringList { u"--assets"_s,
                        assets(),
                        u"--launcher-build"_s,
                        launcherBuild(),
                        u"--launcher-version"_s,
                        u"2.0"_s,
                        u"--hints"_s,
                        hints(),
                        u"--install-automatically"_s };
}

void tst_Publish::verifyFiles(WaitingClient& client, const QUrl& documentUrl,
                              const QVector<VelFile>& files, const QString& sourceFolder)
{
    QStringList listed;
    for (const VelFile& file : files) {
        listed.append(file.localfile);
        // Resolved and fetched the way the installer does it.
        const QUrl location = PackageClientTestAccess::resolve(client, documentUrl, file.url);
        QString error;
        const QByteArray packed = client.fetchDocument(location, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(sha256(packed), file.packedhash);
        QCOMPARE(packed.size(), file.packedsize);
        QByteArray unpacked;
        QVERIFY2(unpackLzmaAlone(packed, unpacked, nullptr), qPrintable(file.localfile));
        QCOMPARE(unpacked, readFile(sourceFolder + u'/' + file.localfile));
        QCOMPARE(sha256(unpacked), file.unpackedhash);
        QCOMPARE(unpacked.size(), file.unpackedsize);
        // Programs of the build folder are marked as such, and only they.
        QCOMPARE(file.executable,
                 QFileInfo(sourceFolder + u'/' + file.localfile)
                     .permissions()
                     .testFlag(QFileDevice::ExeOwner));
    }
    listed.sort();
    QCOMPARE(listed, filesBelow(sourceFolder));
}

void tst_Publish::treeServesTheLauncher()
{
    const Run run = publish(everythingArgs());
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(run.status, QProcess::NormalExit);

    // The tree from a mirror that is not the base URL, through the launcher's own transport.
    const QString root = out();
    HttpTestServer server([root](const HttpTestRequest& request) {
        const QString path = root + QUrl::fromPercentEncoding(request.path());
        return QFileInfo(path).isFile() ? HttpTestReply::ok(readFile(path))
                                        : HttpTestReply::withStatus(404);
    });
    WaitingClient client;
    client.setCdnBase(server.url().toString());

    QString error;
    const VelMetadata metadata = client.fetchMetadata(&error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(metadata.packages.size(), 1);
    const VelPackageInfo& package = metadata.packages[0];
    QCOMPARE(package.name, u"Vanor"_s);
    QCOMPARE(package.directoryname, u"Vanor"_s);
    QVERIFY(package.installautomatically);
    QCOMPARE(metadata.hintsUrl, QUrl(kBase + u"/hints.json"));
    QCOMPARE(client.fetchDocument(metadata.hintsUrl, &error), readFile(hints()));

    const VelBuild* build
        = PackageClient::matchBuild(package.builds, client.hostOs(), client.hostArch());
    QVERIFY(build);
    for (const QUrl& location :
         { build->packageUrl, build->versionUrl, build->assetsUrl, build->assetsVersionUrl })
        QVERIFY2(location.toString().startsWith(kBase + u"/launcher/"),
                 qPrintable(location.toString()));
    const VelPackageDoc doc = client.fetchPackage(build->packageUrl, &error);
    QCOMPARE(doc.version, u"1.0.0"_s);
    QCOMPARE(doc.executable, u"bin/vanor"_s);
    QCOMPARE(client.fetchVersion(build->versionUrl, &error), doc.version);
    verifyFiles(client, build->packageUrl, doc.files, this->build());
    const QHash<QString, VelFile> entries = byLocalfile(doc.files);
    QVERIFY(entries.value(u"bin/vanor-crash-reporter"_s).executable);
    QVERIFY(!entries.value(u"data/notes.txt"_s).executable);

    const QVector<VelFile> assetFiles = client.fetchAssetFiles(build->assetsUrl, &error);
    QVERIFY(!client.fetchVersion(build->assetsVersionUrl, &error).isEmpty());
    verifyFiles(client, build->assetsUrl, assetFiles, assets());
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const VelBuild* self
        = PackageClient::matchBuild(metadata.launcherBuilds, client.hostOs(), client.hostArch());
    QVERIFY(self);
    const VelPackageDoc launcherDoc = client.fetchPackage(self->packageUrl, &error);
    QCOMPARE(launcherDoc.version, u"2.0"_s);
    QCOMPARE(launcherDoc.executable, u"zephyn-launcher"_s);
    QCOMPARE(client.fetchVersion(self->versionUrl, &error), u"2.0"_s);
    verifyFiles(client, self->packageUrl, launcherDoc.files, launcherBuild());

    // Equal contents share one packed file; any web server user can read everything.
    const QHash<QString, VelFile> buildFiles = byLocalfile(doc.files);
    QCOMPARE(byLocalfile(assetFiles).value(u"maps/copy.bin"_s).packedhash,
             buildFiles.value(u"lib/libvanor.so.1"_s).packedhash);
    for (const QString& name : filesBelow(out()))
        QVERIFY2(QFileInfo(out() + u'/' + name).permissions() & QFileDevice::ReadOther,
                 qPrintable(name));
}

void tst_Publish::republishingUnchangedChangesNothing()
{
    Run run = publish(everythingArgs());
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    backdate(out());
    const QMap<QString, QString> before = snapshot(out());
    QVERIFY(std::any_of(before.keyBegin(), before.keyEnd(), [](const QString& name) {
        return name.startsWith(u"launcher/chunks/files/");
    }));

    run = publish(everythingArgs());
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(u" 0 packed anew"), qPrintable(run.out));
    QCOMPARE(snapshot(out()), before);
}

void tst_Publish::damagedStreamIsWrittenAgain_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("a byte changed") << u"byte"_s;
    QTest::newRow("cut short") << u"shorter"_s;
    QTest::newRow("a byte more") << u"longer"_s;
    QTest::newRow("missing") << u"missing"_s;
}

void tst_Publish::damagedStreamIsWrittenAgain()
{
    QFETCH(QString, damage);
    QVERIFY(publish(packageArgs()).exitCode == 0);
    const QString document = u"launcher/packages/vanor/linux-x86_64/package.json"_s;
    QString error;
    const QList<ChunkedFile> files
        = chunkIndexFiles(readFile(out() + u'/' + chunkIndexOf(out(), document)), &error);
    const auto file = std::find_if(files.begin(), files.end(),
                                   [](const ChunkedFile& f) { return f.chunks.size() > 1; });
    QVERIFY(file != files.end());
    const QString stream = out() + u'/' + chunkStreamLocation(file->digest);
    const QByteArray good = readFile(stream);
    QVERIFY(!good.isEmpty());
    QByteArray bad = good;
    if (damage == u"byte")
        bad[bad.size() / 2] = char(bad[bad.size() / 2] ^ 1);
    else if (damage == u"shorter")
        bad.chop(1);
    else if (damage == u"longer")
        bad += 'x';
    // The publisher trusts the bytes, not the name.
    QVERIFY(QFile::remove(stream));
    if (damage != u"missing")
        QVERIFY(writeFile(stream, bad));

    const Run run = publish(packageArgs());
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(readFile(stream), good);
}

void tst_Publish::changedFileChangesOnlyItsEntries()
{
    // Without deltas, which keep the packed files of the versions they start from.
    const QStringList noDeltas { u"--delta-versions"_s, u"0"_s };
    QVERIFY(publish(packageArgs(u"1.0"_s) + noDeltas).exitCode == 0);
    const QString tree = out();
    const QUrl packageUrl(kBase + u"/launcher/packages/vanor/linux-x86_64/package.json");
    const QHash<QString, VelFile> first = byLocalfile(readPackage(tree, packageUrl).files);
    backdate(out());
    const QMap<QString, QString> before = snapshot(out());

    // The link and its target change together.
    QVERIFY(writeFile(build() + u"/lib/libvanor.so.1", text(5, 4000)));
    Run run = publish(packageArgs(u"1.1"_s) + noDeltas);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(u" 1 packed anew"), qPrintable(run.out));
    const QHash<QString, VelFile> second = byLocalfile(readPackage(tree, packageUrl).files);
    QCOMPARE(second.keys().size(), first.keys().size());
    const QStringList changed = { u"lib/libvanor.so"_s, u"lib/libvanor.so.1"_s };
    for (const QString& name : first.keys()) {
        QVERIFY2(sameEntry(first[name], second[name]) != changed.contains(name), qPrintable(name));
    }
    const QMap<QString, QString> after = snapshot(out());
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (it.key().startsWith(u"launcher/files/")) // old packed files stay, untouched
            QCOMPARE(after.value(it.key()), it.value());
    }
    QCOMPARE(readFile(tree + u"/launcher/packages/vanor/linux-x86_64/version.txt"), "1.1");

    // One publication later, what only the first one named is gone.
    QVERIFY(writeFile(build() + u"/data/notes.txt", text(6, 10)));
    run = publish(packageArgs(u"1.2"_s) + noDeltas);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    const QString packedFolder = tree + u"/launcher/packages/vanor/linux-x86_64/";
    QVERIFY(!QFile::exists(packedFolder + first[u"lib/libvanor.so.1"_s].url));
    // Still named by the previous publication.
    QVERIFY(QFile::exists(packedFolder + first[u"data/notes.txt"_s].url));
    QVERIFY(QFile::exists(packedFolder + second[u"lib/libvanor.so.1"_s].url));
    QVERIFY(QFile::exists(packedFolder + first[u"bin/vanor"_s].url));

    // New files under an old version are published, with a word to the operator.
    QVERIFY(writeFile(build() + u"/data/notes.txt", text(7, 10)));
    run = publish(packageArgs(u"1.2"_s) + noDeltas);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains(u"warning: The files of Vanor changed but its version 1.2 did not"),
             qPrintable(run.err));

    // Hints without pictures are published, but launchers fall back to their own.
    const QByteArray document = R"(["Drink water."])";
    QVERIFY(writeFile(hints(), document));
    run = publish({ u"--out"_s, out(), u"--base-url"_s, kBase, u"--hints"_s, hints() });
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains(u"warning: No hint in"), qPrintable(run.err));
    QCOMPARE(readFile(tree + u"/hints.json"), readFile(hints()));
}

void tst_Publish::metadataKeepsOtherPackagesAndBuilds()
{
    const QStringList logo = { u"--logo-link"_s, u"https://vanor.example/"_s };
    QVERIFY(publish(packageArgs()
                    + QStringList { u"--assets"_s, assets(), u"--install-automatically"_s } + logo)
                .exitCode
            == 0);
    QVERIFY(publish(packageArgs() + QStringList { u"--platform"_s, u"linux/arm64"_s }).exitCode
            == 0);
    QStringList other = packageArgs();
    other[other.indexOf(u"Vanor"_s)] = u"Vanor PTR"_s;
    QVERIFY(publish(other + QStringList { u"--directory-name"_s, u"VanorPTR"_s }).exitCode == 0);
    // Options left out keep what the tree says.
    Run run = publish(packageArgs(u"1.0.1"_s));
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));

    WaitingClient client;
    VelMetadata metadata
        = client.parseMetadata(readFile(out() + u"/launcher/vanormetadata.json"), nullptr);
    QCOMPARE(metadata.packages.size(), 2);
    const VelPackageInfo& vanor = metadata.packages[0];
    QCOMPARE(vanor.name, u"Vanor"_s);
    QCOMPARE(vanor.logolinktarget, u"https://vanor.example/"_s);
    QVERIFY(vanor.installautomatically);
    QCOMPARE(vanor.builds.size(), 2);
    QCOMPARE(vanor.builds[0].architecture, u"x86_64"_s);
    QVERIFY(!vanor.builds[0].assetsUrl.isEmpty());
    QCOMPARE(vanor.builds[1].architecture, u"arm64"_s);
    QVERIFY(vanor.builds[1].assetsUrl.isEmpty());
    QVERIFY(vanor.builds[0].packageUrl != vanor.builds[1].packageUrl);
    QCOMPARE(readPackage(out(), vanor.builds[0].packageUrl).version, u"1.0.1"_s);
    QCOMPARE(readPackage(out(), vanor.builds[1].packageUrl).version, u"1.0.0"_s);
    QCOMPARE(metadata.packages[1].name, u"Vanor PTR"_s);
    QCOMPARE(metadata.packages[1].directoryname, u"VanorPTR"_s);
    QVERIFY(!metadata.packages[1].installautomatically);

    run = publish(packageArgs(u"1.0.1"_s) + QStringList { u"--drop-assets"_s });
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    metadata = client.parseMetadata(readFile(out() + u"/launcher/vanormetadata.json"), nullptr);
    QVERIFY(metadata.packages[0].builds[0].assetsUrl.isEmpty());
    QVERIFY(metadata.packages[0].builds[0].assetsVersionUrl.isEmpty());
    QVERIFY(!QFile::exists(out() + u"/launcher/packages/vanor/linux-x86_64/assets.json"));
}

PublicationRecord tst_Publish::record(QString* error) const
{
    const QByteArrayList trusted
        = publicationKeysFromBase64({ QString::fromLatin1(readFile(key() + u".pub"_s).trimmed()) });
    PublicationRecord read;
    readSignedPublication(readFile(out() + u"/launcher/publication.json"_s), trusted, &read, error);
    return read;
}

void tst_Publish::badInputLeavesTreeAsItWas_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("arguments"); // replace or add to the usual ones
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("missing build folder")
        << QString() << QStringList { u"--build"_s, u"{tmp}/nothing"_s } << 1
        << u"does not exist"_s;
    QTest::newRow("missing asset folder")
        << QString() << QStringList { u"--assets"_s, u"{tmp}/nothing"_s } << 1 << u"asset folder"_s;
    QTest::newRow("link leading outside")
        << u"link outside"_s << QStringList() << 1 << u"leads outside"_s;
    QTest::newRow("broken link") << u"broken link"_s << QStringList() << 1
                                 << u"broken symbolic link"_s;
    QTest::newRow("link to a folder")
        << u"folder link"_s << QStringList() << 1 << u"symbolic link to a folder"_s;
    QTest::newRow("named pipe") << u"pipe"_s << QStringList() << 1 << u"not a regular file"_s;
    QTest::newRow("unreadable file")
        << u"unreadable file"_s << QStringList() << 1 << u"cannot be read"_s;
    QTest::newRow("unreadable folder")
        << u"unreadable folder"_s << QStringList() << 1 << u"cannot be read"_s;
    QTest::newRow("executable not in the build")
        << QString() << QStringList { u"--executable"_s, u"bin/missing"_s } << 1
        << u"not a file in the build folder"_s;
    QTest::newRow("file named like an installer record")
        << u"installer record"_s << QStringList() << 1 << u"own records"_s;
    QTest::newRow("file in the installer's staging folder")
        << u"staged file"_s << QStringList() << 1 << u"own records"_s;
    QTest::newRow("file in build and assets")
        << u"in both"_s << QStringList { u"--assets"_s, u"{tmp}/assets"_s } << 1
        << u"both in the build folder and in the asset folder"_s;
    QTest::newRow("launcher file the self-update skips")
        << u"launcher record"_s
        << QStringList { u"--launcher-build"_s, u"{tmp}/launcher-build"_s, u"--launcher-version"_s,
                         u"2.0"_s }
        << 1 << u"self-update skips"_s;
    QTest::newRow("output inside the build")
        << QString() << QStringList { u"--out"_s, u"{tmp}/build/cdn"_s } << 1
        << u"inside each other"_s;
    QTest::newRow("hint document of another shape")
        << u"bad hints"_s << QStringList { u"--hints"_s, u"{tmp}/hints.json"_s } << 1
        << u"holds no hint"_s;
    QTest::newRow("hint document with a syntax error")
        << u"hint syntax"_s << QStringList { u"--hints"_s, u"{tmp}/hints.json"_s } << 1
        << u"is not JSON: unterminated object at line 2, column 1 (byte 25)."_s;
    QTest::newRow("empty version") << QString() << QStringList { u"--version"_s, QString() } << 2
                                   << u"--build needs --version (given empty or not at all)."_s;
    QTest::newRow("chunk level out of range")
        << QString() << QStringList { u"--chunk-level"_s, u"20"_s } << 2 << u"--chunk-level"_s;
    QTest::newRow("hint document with only titles")
        << u"titles only"_s << QStringList { u"--hints"_s, u"{tmp}/hints.json"_s } << 1
        << u"holds no hint"_s;
    QTest::newRow("damaged published metadata")
        << u"damaged metadata"_s << QStringList() << 1 << u"cannot be read"_s;
    QTest::newRow("version with a trailing blank")
        << QString() << QStringList { u"--version"_s, u"1.0 "_s } << 2 << u"--version"_s;
    QTest::newRow("version with a blank inside")
        << QString() << QStringList { u"--version"_s, u"1.0 beta"_s } << 2 << u"--version"_s;
    QTest::newRow("version with a line break")
        << QString() << QStringList { u"--version"_s, u"1.0\n1.1"_s } << 2 << u"--version"_s;
    QTest::newRow("version with a control character")
        << QString() << QStringList { u"--version"_s, u"1.0\u0007"_s } << 2 << u"--version"_s;
    const QString versionRule = u"must be 1 to 64 of the characters A-Z a-z 0-9 . _ + - (one "
                                u"path segment, not \".\" or \"..\")"_s;
    QTest::newRow("version with a slash")
        << QString() << QStringList { u"--version"_s, u"v1.0/x"_s } << 2
        << u"--version "_s + versionRule + u", not \"v1.0/x\"."_s;
    QTest::newRow("version ..") << QString() << QStringList { u"--version"_s, u".."_s } << 2
                                << u"--version "_s + versionRule;
    QTest::newRow("version .") << QString() << QStringList { u"--version"_s, u"."_s } << 2
                               << u"--version "_s + versionRule;
    QTest::newRow("version of 65 characters")
        << QString() << QStringList { u"--version"_s, QString(65, u'1') } << 2
        << u"--version "_s + versionRule;
    QTest::newRow("version with a letter outside ASCII")
        << QString() << QStringList { u"--version"_s, u"1.0-b\u00eata"_s } << 2
        << u"--version "_s + versionRule;
    QTest::newRow("version with a shell character")
        << QString() << QStringList { u"--version"_s, u"1.0;rm"_s } << 2
        << u"--version "_s + versionRule;
    QTest::newRow("launcher version with a backslash")
        << QString() << QStringList { u"--launcher-version"_s, u"2.0\\x"_s } << 2
        << u"--launcher-version "_s + versionRule;
    QTest::newRow("launcher version with a blank")
        << QString() << QStringList { u"--launcher-version"_s, u"2.0\u00a0rc"_s } << 2
        << u"--launcher-version"_s;
    QTest::newRow("base URL inside a launcher folder")
        << QString() << QStringList { u"--base-url"_s, u"https://cdn.example/launcher"_s } << 2
        << u"--base-url"_s;
    QTest::newRow("base URL with a password")
        << QString() << QStringList { u"--base-url"_s, u"https://user:secret@cdn.example"_s } << 2
        << u"password"_s;
    QTest::newRow("compression level out of range")
        << QString() << QStringList { u"--level"_s, u"10"_s } << 2 << u"--level"_s;
    QTest::newRow("missing signing key")
        << QString() << QStringList { u"--signing-key"_s, u"{tmp}/nothing.key"_s } << 1
        << u"Cannot read the signing key"_s;
    QTest::newRow("signing key that is no Ed25519 key")
        << u"not a key"_s << QStringList { u"--signing-key"_s, u"{tmp}/build/bin/vanor"_s } << 1
        << u"holds no unencrypted Ed25519 private key"_s;
    QTest::newRow("validity without a unit")
        << QString() << QStringList { u"--signing-key"_s, u"{tmp}/k"_s, u"--valid-for"_s, u"30"_s }
        << 2 << u"--valid-for"_s;
    QTest::newRow("validity without a key")
        << QString() << QStringList { u"--valid-for"_s, u"30d"_s } << 2 << u"need --signing-key"_s;
}

void tst_Publish::badInputLeavesTreeAsItWas()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    if (setup.startsWith(u"unreadable") && ::geteuid() == 0)
        QSKIP("root reads every file");
    QVERIFY(publish(everythingArgs()).exitCode == 0);
    backdate(out());

    if (setup == u"link outside") {
        QVERIFY(writeFile(m_dir->filePath(u"outside.txt"_s), "private"));
        QVERIFY(QFile::link(m_dir->filePath(u"outside.txt"_s), build() + u"/lib/outside.so"));
    } else if (setup == u"broken link") {
        QVERIFY(QFile::link(u"nowhere"_s, build() + u"/lib/broken.so"));
    } else if (setup == u"folder link") {
        QVERIFY(QFile::link(u"lib"_s, build() + u"/lib64"));
    } else if (setup == u"pipe") {
        QCOMPARE(::mkfifo(QFile::encodeName(build() + u"/data/pipe").constData(), 0644), 0);
    } else if (setup == u"unreadable file") {
        QVERIFY(QFile::setPermissions(build() + u"/data/notes.txt", {}));
    } else if (setup == u"unreadable folder") {
        QVERIFY(QFile::setPermissions(build() + u"/data", {}));
    } else if (setup == u"installer record") {
        QVERIFY(writeFile(build() + u"/package.json.version", "1.0"));
    } else if (setup == u"staged file") {
        QVERIFY(writeFile(build() + u"/.zephyn-staging/run-abc123/0-0", "staged"));
    } else if (setup == u"in both") {
        QVERIFY(writeFile(assets() + u"/bin/vanor", "other"));
    } else if (setup == u"launcher record") {
        QVERIFY(writeFile(launcherBuild() + u"/share/package.json.txt", "notes"));
    } else if (setup == u"bad hints") {
        const QByteArray document = R"({"tips": []})";
        QVERIFY(writeFile(hints(), document));
    } else if (setup == u"hint syntax") {
        QVERIFY(writeFile(hints(), "[{\"title\": \"Tip\", \"x\": 1\n"));
    } else if (setup == u"titles only") {
        const QByteArray document = R"([{"title": "Tip"}, 7])";
        QVERIFY(writeFile(hints(), document));
    } else if (setup == u"not a key") {
        QVERIFY(writeFile(build() + u"/bin/vanor", "-----BEGIN PRIVATE KEY-----\nnope\n"));
    } else if (setup == u"damaged metadata") {
        QVERIFY(writeFile(out() + u"/launcher/vanormetadata.json", "{ not json"));
    }
    const QMap<QString, QString> before = snapshot(out());

    QStringList args = everythingArgs();
    for (int i = 0; i + 1 < arguments.size(); i += 2) {
        const QString value = QString(arguments[i + 1]).replace(u"{tmp}"_s, m_dir->path());
        const qsizetype at = args.indexOf(arguments[i]);
        if (at >= 0)
            args[at + 1] = value;
        else
            args << arguments[i] << value;
    }
    const Run run = publish(args);
    QCOMPARE(run.status, QProcess::NormalExit);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QCOMPARE(snapshot(out()), before);
    QVERIFY(!QFileInfo::exists(m_dir->filePath(u".cdn.next"_s)));
    QVERIFY(!QFileInfo::exists(m_dir->filePath(u".cdn.lock"_s)));
    QVERIFY(!QFileInfo::exists(build() + u"/cdn"));
}

void tst_Publish::keygenWritesAPrivateKeyOnce()
{
    QVERIFY(QDir().mkpath(QFileInfo(key()).path()));
    Run run = publish({ u"keygen"_s, key() });
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // The public key is printed and kept beside; the private one is its owner's alone.
    const QByteArray publicKey = readFile(key() + u".pub"_s).trimmed();
    QCOMPARE(run.out.trimmed().toLatin1(), publicKey);
    QCOMPARE(publicationKeysFromBase64({ QString::fromLatin1(publicKey) }).size(), 1);
    const QByteArray privateKey = readFile(key());
    QVERIFY(privateKey.startsWith("-----BEGIN PRIVATE KEY-----"));
    QVERIFY(!run.out.contains(QString::fromLatin1(privateKey.split('\n').value(1))));
    struct stat info
    {
    };
    QCOMPARE(::stat(QFile::encodeName(key()).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0600u);

    run = publish({ u"keygen"_s, key() });
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(u"File exists"), qPrintable(run.err));
    QCOMPARE(readFile(key()), privateKey);
}

void tst_Publish::chunkStoreHoldsEveryFile()
{
    // Repeated bytes make a file that lists some chunks more than once.
    QVERIFY(writeFile(assets() + u"/maps/repeated.bin", text(9, 5000).repeated(4)));
    const Run run = publish(everythingArgs());
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    const QString game = u"launcher/packages/vanor/linux-x86_64/"_s;
    const QList<std::pair<QString, QString>> documents {
        { game + u"package.json"_s, build() },
        { game + u"assets.json"_s, assets() },
        { u"launcher/self/linux-x86_64/package.json"_s, launcherBuild() },
    };
    const bool haveZstd = !QStandardPaths::findExecutable(u"zstd"_s).isEmpty();
    QSet<QString> named;
    int streams = 0;
    int singleChunks = 0;
    bool repeatedChunk = false;
    for (const auto& [document, folder] : documents) {
        const ChunkIndexReference reference
            = chunkIndexReference(readFile(out() + u'/' + document));
        QVERIFY2(!reference.isNull(), qPrintable(document));
        QVERIFY2(reference.streams, qPrintable(document));
        const QByteArray index = readFile(out() + u'/' + chunkIndexOf(out(), document));
        QCOMPARE(index.size(), reference.size);
        QCOMPARE(sha256(index), reference.sha256);
        QVERIFY(reference.url.contains(reference.sha256)); // named by its bytes
        QString error;
        const QList<ChunkedFile> files = chunkIndexFiles(index, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Beside the index, the table of per-file chunk lists, named by its bytes too.
        QVERIFY2(!reference.lists.isNull(), qPrintable(document));
        const QByteArray tableBytes
            = readFile(out() + u'/' + QFileInfo(document).path() + u'/' + reference.lists.url);
        QCOMPARE(tableBytes.size(), reference.lists.size);
        QCOMPARE(sha256(tableBytes), reference.lists.sha256);
        QVERIFY(reference.lists.url.endsWith(reference.lists.sha256 + u".chunklists"_s));
        ChunkListTable table;
        QVERIFY2(table.read(tableBytes, &error), qPrintable(error));
        QCOMPARE(table.fileCount(), qint64(files.size()));

        // Every file of the document is in the index, and its chunks give back its bytes.
        const QVector<VelFile> entries = document.endsWith(u"assets.json")
            ? PackageClient().parseAssetFiles(readFile(out() + u'/' + document), nullptr)
            : readPackage(out(), QUrl(kBase + u'/' + document)).files;
        QVERIFY(!entries.isEmpty());
        for (const VelFile& entry : entries) {
            const auto file = std::find_if(files.begin(), files.end(), [&](const ChunkedFile& f) {
                return f.digest.toHex() == entry.unpackedhash.toLatin1()
                    && f.size == entry.unpackedsize;
            });
            QVERIFY2(file != files.end(), qPrintable(entry.localfile));
            // The table gives the same chunks: inline for one chunk, else through its own list.
            ListedFile listed;
            QVERIFY(table.find(file->digest, file->size, &listed));
            ChunkedFile fromList;
            if (listed.hasList()) {
                const QString list = chunkListLocation(listed.list);
                named.insert(list);
                QVERIFY2(readChunkList(readFile(out() + u'/' + list), table.sizes(), listed,
                                       &fromList, &error),
                         qPrintable(error));
            } else {
                fromList = listed.inlined();
            }
            QCOMPARE(fromList.chunks, file->chunks);
            QByteArray joined;
            for (const ChunkEntry& chunk : file->chunks) {
                const QString path = out() + u'/' + chunkLocation(chunk.digest);
                named.insert(chunkLocation(chunk.digest));
                const QByteArray stored = readFile(path);
                QCOMPARE(stored.size(), qsizetype(chunk.storedSize));
                QByteArray bytes;
                if (haveZstd) // the standard tool reads every chunk as it lies on the CDN
                    QVERIFY(zstdDecoded(path, &bytes));
                else
                    QVERIFY(decompressChunk(stored, chunk.size, &bytes));
                QCOMPARE(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256), chunk.digest);
                joined += bytes;
            }
            const QByteArray source = readFile(folder + u'/' + entry.localfile);
            QCOMPARE(joined, source);

            // A file of several chunks is also stored as its chunks one after another, each
            // at the sum of the stored sizes before it; one of a single chunk is not.
            const QString stream = chunkStreamLocation(file->digest);
            if (file->chunks.size() < 2) {
                QVERIFY2(!QFile::exists(out() + u'/' + stream), qPrintable(entry.localfile));
                ++singleChunks;
                continue;
            }
            ++streams;
            named.insert(stream);
            const QByteArray streamBytes = readFile(out() + u'/' + stream);
            qint64 offset = 0;
            QSet<QByteArray> digests;
            for (const ChunkEntry& chunk : file->chunks) {
                QCOMPARE(streamBytes.mid(offset, chunk.storedSize),
                         readFile(out() + u'/' + chunkLocation(chunk.digest)));
                offset += chunk.storedSize;
                repeatedChunk = repeatedChunk || digests.contains(chunk.digest);
                digests.insert(chunk.digest);
            }
            QCOMPARE(streamBytes.size(), offset);
            QByteArray bytes;
            if (haveZstd) {
                QVERIFY(zstdDecoded(out() + u'/' + stream, &bytes));
                QCOMPARE(bytes, source);
            }
        }
    }
    QVERIFY(streams > 0);
    QVERIFY(singleChunks > 0);
    QVERIFY(repeatedChunk);
    // The store holds the chunks the indexes name and nothing else.
    QStringList stored = filesBelow(out() + u"/launcher/chunks"_s);
    for (QString& name : stored)
        name.prepend(u"launcher/chunks/"_s);
    QCOMPARE(QSet<QString>(stored.begin(), stored.end()), named);
    if (!haveZstd)
        QSKIP("zstd is not installed (scripts/setup --test): chunks read by our decoder only");
}

void tst_Publish::chunkStoreKeepsTwoPublications()
{
    // Three publications, each changing one file: the third keeps what the second named and
    // drops what only the first did.
    const QString document = u"launcher/packages/vanor/linux-x86_64/package.json"_s;
    const ChunkSizes sizes = ChunkSizes::forAverage(kDefaultChunkAverage);
    const auto chunksOf = [&](const QString& index) {
        QSet<QString> names;
        QString error;
        for (const ChunkedFile& file : chunkIndexFiles(readFile(out() + u'/' + index), &error)) {
            for (const ChunkEntry& chunk : file.chunks)
                names.insert(chunkLocation(chunk.digest));
            if (file.chunks.size() > 1) {
                names.insert(chunkStreamLocation(file.digest));
                const QByteArray list = chunkListBytes(sizes, file);
                names.insert(
                    chunkListLocation(QCryptographicHash::hash(list, QCryptographicHash::Sha256)));
            }
        }
        return names;
    };
    QStringList indexes;
    QStringList tables;
    QList<QSet<QString>> chunks;
    for (int i = 0; i < 3; ++i) {
        QVERIFY(writeFile(build() + u"/lib/libvanor.so.1", text(20 + i, 40000)));
        const Run run = publish(packageArgs(u"1."_s + QString::number(i)));
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        indexes.append(chunkIndexOf(out(), document));
        tables.append(QFileInfo(document).path() + u'/'
                      + chunkIndexReference(readFile(out() + u'/' + document)).lists.url);
        chunks.append(chunksOf(indexes.last()));
    }
    QCOMPARE(QSet<QString>(indexes.begin(), indexes.end()).size(), 3);
    QCOMPARE(QSet<QString>(tables.begin(), tables.end()).size(), 3);
    // Tables of chunk lists go and stay with their indexes.
    for (const QStringList& written : { indexes, tables }) {
        QVERIFY2(!QFile::exists(out() + u'/' + written[0]), qPrintable(written[0]));
        QVERIFY(QFile::exists(out() + u'/' + written[1]));
        QVERIFY(QFile::exists(out() + u'/' + written[2]));
    }
    QVERIFY(std::any_of(chunks[0].begin(), chunks[0].end(), [&](const QString& name) {
        return name.startsWith(u"launcher/chunks/lists/") && !chunks[1].contains(name)
            && !chunks[2].contains(name);
    }));
    for (const QString& name : chunks[1] + chunks[2])
        QVERIFY2(QFile::exists(out() + u'/' + name), qPrintable(name));
    const QSet<QString> onlyFirst = chunks[0] - chunks[1] - chunks[2];
    QVERIFY(!onlyFirst.isEmpty());
    QVERIFY(std::any_of(onlyFirst.begin(), onlyFirst.end(), [](const QString& name) {
        return name.startsWith(u"launcher/chunks/files/");
    }));
    for (const QString& name : onlyFirst)
        QVERIFY2(!QFile::exists(out() + u'/' + name), qPrintable(name));
    // Unchanged files share their chunks across the publications.
    QVERIFY(!(chunks[0] & chunks[2]).isEmpty());
}

void tst_Publish::operatorWarnings()
{
    QVERIFY(QDir().mkpath(QFileInfo(key()).path()));
    QCOMPARE(publish({ u"keygen"_s, key() }).exitCode, 0);
    Run run = publish(packageArgs(u"1.10"_s) + QStringList { u"--signing-key"_s, key() });
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(!run.err.contains(u"warning"), qPrintable(run.err));

    run = publish(packageArgs(u"1.9"_s) + QStringList { u"--signing-key"_s, key() });
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains(u"warning: Version 1.9 of Vanor is lower than 1.10, the version "
                              "the tree offered; launchers install it all the same."),
             qPrintable(run.err));
    QCOMPARE(readFile(out() + u"/launcher/packages/vanor/linux-x86_64/version.txt"), "1.9");

    QStringList other = packageArgs(u"1.11"_s) + QStringList { u"--signing-key"_s, key() };
    other[other.indexOf(kBase)] = u"https://mirror.vanor.example"_s;
    run = publish(other);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains(u"warning: The tree's documents name " + kBase
                              + u" as their base, not --base-url https://mirror.vanor.example"),
             qPrintable(run.err));
}

void tst_Publish::keygenReplacesWhatStandsAtThePublicKey_data()
{
    // What stands at "<key>.pub" before the key is made; "victim.txt" lies outside.
    QTest::addColumn<QString>("planted");
    QTest::newRow("a link to a file outside") << u"link"_s;
    QTest::newRow("a dangling link") << u"dangling link"_s;
    QTest::newRow("a FIFO") << u"fifo"_s; // and no waiting for a reader
}

void tst_Publish::keygenReplacesWhatStandsAtThePublicKey()
{
    QFETCH(QString, planted);
    QVERIFY(QDir().mkpath(QFileInfo(key()).path()));
    const QString publicFile = key() + u".pub"_s;
    const QString victim = m_dir->filePath(u"victim.txt"_s);
    if (planted == u"link")
        QVERIFY(writeFile(victim, "a player's own file"));
    if (planted == u"fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(publicFile).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(victim, publicFile));

    const Run run = publish({ u"keygen"_s, key() });
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY(!QFileInfo(publicFile).isSymLink());
    QVERIFY(QFileInfo(publicFile).isFile());
    QCOMPARE(readFile(publicFile).trimmed(), run.out.trimmed().toLatin1());
    if (planted == u"link")
        QCOMPARE(readFile(victim), "a player's own file");
    else
        QVERIFY(!QFileInfo::exists(victim));
}

void tst_Publish::signedRecordListsEveryDocument()
{
    QVERIFY(QDir().mkpath(QFileInfo(key()).path()));
    QCOMPARE(publish({ u"keygen"_s, key() }).exitCode, 0);
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    Run run = publish(everythingArgs() + QStringList { u"--signing-key"_s, key() });
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(u"Signed as publication 1, valid until "), qPrintable(run.out));

    QString error;
    PublicationRecord signedRecord = record(&error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(signedRecord.number, 1);
    QVERIFY(signedRecord.expires >= before.addDays(30)
            && signedRecord.expires <= QDateTime::currentDateTimeUtc().addDays(30));
    // Every document a launcher reads, by the location it reads it from; no packed file.
    const QString folder = u"/launcher/packages/vanor/linux-x86_64/"_s;
    QStringList expected { u"/hints.json"_s,
                           u"/launcher/vanormetadata.json"_s,
                           folder + u"package.json"_s,
                           folder + u"version.txt"_s,
                           folder + u"assets.json"_s,
                           folder + u"assets-version.txt"_s,
                           u"/launcher/self/linux-x86_64/package.json"_s,
                           u"/launcher/self/linux-x86_64/version.txt"_s };
    // Each document's chunk index and table of chunk lists are signed with it.
    for (const QString& document :
         QStringList { folder + u"package.json"_s, folder + u"assets.json"_s,
                       u"/launcher/self/linux-x86_64/package.json"_s }) {
        const QString index = chunkIndexOf(out(), document.mid(1));
        QVERIFY2(index.endsWith(u".chunks"), qPrintable(document));
        expected.append(u'/' + index);
        const ChunkIndexReference reference = chunkIndexReference(readFile(out() + document));
        QVERIFY2(reference.lists.url.endsWith(u".chunklists"), qPrintable(document));
        expected.append(QFileInfo(document).path() + u'/' + reference.lists.url);
    }
    expected.sort();
    QStringList listed = signedRecord.documents.keys();
    listed.sort();
    QCOMPARE(listed, expected);
    for (const QString& location : std::as_const(listed)) {
        const QByteArray bytes = readFile(out() + location);
        QCOMPARE(signedRecord.documents[location].size, bytes.size());
        QCOMPARE(signedRecord.documents[location].sha256, sha256(bytes));
    }

    // Each publication counts on; re-signing alone touches nothing but the record.
    run = publish(packageArgs(u"1.1"_s)
                  + QStringList { u"--signing-key"_s, key(), u"--valid-for"_s, u"2h"_s });
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    signedRecord = record();
    QCOMPARE(signedRecord.number, 2);
    QVERIFY(signedRecord.expires <= QDateTime::currentDateTimeUtc().addSecs(7200));
    QCOMPARE(signedRecord.documents[folder + u"version.txt"_s].sha256, sha256("1.1"));
    backdate(out());
    QMap<QString, QString> documents = snapshot(out());
    run = publish({ u"--out"_s, out(), u"--base-url"_s, kBase, u"--signing-key"_s, key() });
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(u"as it was: publication 3"), qPrintable(run.out));
    QCOMPARE(record().number, 3);
    QMap<QString, QString> after = snapshot(out());
    documents.remove(u"launcher/publication.json"_s);
    after.remove(u"launcher/publication.json"_s);
    QCOMPARE(after, documents);

    QVERIFY(writeFile(build() + u"/data/notes.txt", text(7, 50)));
    run = publish(packageArgs(u"1.2"_s) + QStringList { u"--signing-key"_s, key() });
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    signedRecord = record();
    // A changed file's delta list is signed with its document.
    const QString deltas = QJsonDocument::fromJson(readFile(out() + folder + u"package.json"_s))
                               .object()
                               .value(u"deltas")
                               .toObject()
                               .value(u"url")
                               .toString();
    QVERIFY(deltas.endsWith(u".deltas"));
    QCOMPARE(signedRecord.documents.value(folder + deltas).sha256,
             sha256(readFile(out() + folder + deltas)));
}

void tst_Publish::signedTreeStaysSignedUnlessAsked()
{
    QVERIFY(QDir().mkpath(QFileInfo(key()).path()));
    QCOMPARE(publish({ u"keygen"_s, key() }).exitCode, 0);
    QCOMPARE(publish(packageArgs() + QStringList { u"--signing-key"_s, key() }).exitCode, 0);
    QCOMPARE(publish(packageArgs() + QStringList { u"--signing-key"_s, key() }).exitCode, 0);
    backdate(out());
    const QMap<QString, QString> signedTree = snapshot(out());

    // A run that forgot its key would leave a record that no longer matches.
    Run run = publish(packageArgs(u"1.1"_s));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(u"The tree is signed"), qPrintable(run.err));
    QCOMPARE(snapshot(out()), signedTree);
    // Numbers launchers have seen are never given again.
    run = publish(packageArgs(u"1.1"_s)
                  + QStringList { u"--signing-key"_s, key(), u"--publication-number"_s, u"2"_s });
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(u"--publication-number must be above 2"), qPrintable(run.err));
    QCOMPARE(snapshot(out()), signedTree);

    run = publish(packageArgs(u"1.1"_s) + QStringList { u"--unsigned"_s });
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains(u"give --publication-number above 2"), qPrintable(run.err));
    QVERIFY(!QFile::exists(out() + u"/launcher/publication.json"_s));
    run = publish(packageArgs(u"1.2"_s)
                  + QStringList { u"--signing-key"_s, key(), u"--publication-number"_s, u"10"_s });
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(record().number, 10);
}

void tst_Publish::killedRunLeavesTreeAsItWas()
{
    QVERIFY(publish(packageArgs()).exitCode == 0);
    backdate(out());
    const QMap<QString, QString> before = snapshot(out());

    // Incompressible data at the slowest level keeps the packer busy long enough to be killed.
    QByteArray noise(24 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < noise.size(); i += 8)
        *reinterpret_cast<quint64*>(noise.data() + i) = QRandomGenerator::global()->generate64();
    QVERIFY(writeFile(build() + u"/data/noise.bin", noise));
    QProcess process;
    process.start(QStringLiteral(PUBLISH_TOOL),
                  packageArgs(u"1.1"_s)
                      + QStringList { u"--level"_s, u"9"_s, u"--jobs"_s, u"1"_s });
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_dir->filePath(u".cdn.next/launcher"_s)), 60000);
    process.kill();
    QVERIFY(process.waitForFinished());
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    QCOMPARE(snapshot(out()), before);

    // The next run clears what the killed one left beside the tree.
    QFile::remove(build() + u"/data/noise.bin");
    const Run run = publish(packageArgs(u"1.1"_s));
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY(!QFileInfo::exists(m_dir->filePath(u".cdn.next"_s)));
    QCOMPARE(readFile(out() + u"/launcher/packages/vanor/linux-x86_64/version.txt"), "1.1");
}

void tst_Publish::builtInHintImages_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("ownImage"); // the tree has its own waystone.png before the run
    QTest::addColumn<bool>("added");

    QTest::newRow("by default") << QStringList() << false << true;
    QTest::newRow("the tree's own image stays") << QStringList() << true << true;
    QTest::newRow("--no-hint-images") << QStringList { u"--no-hint-images"_s } << false << false;
}

void tst_Publish::builtInHintImages()
{
    QFETCH(QStringList, options);
    QFETCH(bool, ownImage);
    QFETCH(bool, added);
    const QString treeImages = out() + u"/images/hints/"_s;
    const QByteArray own = "the operator's own waystone";
    if (ownImage)
        QVERIFY(writeFile(treeImages + u"waystone.png"_s, own));

    const Run run = publish(packageArgs() + options);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));

    const QStringList shipped = filesBelow(QStringLiteral(HINT_IMAGES));
    QVERIFY(shipped.contains(u"waystone.png"_s));
    for (const QString& name : shipped) {
        const QByteArray published = readFile(treeImages + name);
        if (ownImage && name == u"waystone.png")
            QCOMPARE(published, own);
        else if (added)
            QVERIFY2(published == readFile(QStringLiteral(HINT_IMAGES) + u'/' + name),
                     qPrintable(name));
        else
            QVERIFY2(published.isNull(), qPrintable(name));
    }
    if (!added)
        return;
    // Every picture a built-in hint shows is served by the tree.
    const QRegularExpression image(uR"(/images/hints/[A-Za-z0-9._-]+)"_s);
    const QString document = QString::fromUtf8(readFile(QStringLiteral(HINT_DOCUMENT)));
    int named = 0;
    for (const QRegularExpressionMatch& match : image.globalMatch(document)) {
        ++named;
        QVERIFY2(QFileInfo::exists(out() + match.captured()), qPrintable(match.captured()));
    }
    QVERIFY(named > 0);

    // Published again, nothing changes.
    backdate(out());
    const QMap<QString, QString> before = snapshot(out());
    QVERIFY(publish(packageArgs() + options).exitCode == 0);
    QCOMPARE(snapshot(out()), before);
}

void tst_Publish::progressInALog()
{
    // Standard error is a pipe here, as in a CI job's log.
    QVERIFY(QDir().mkpath(QFileInfo(key()).path()));
    QCOMPARE(publish({ u"keygen"_s, key() }).exitCode, 0);
    QStringList args = packageArgs();
    args.removeAll(u"--quiet"_s);
    args << u"--jobs"_s << u"1"_s << u"--signing-key"_s << key();
    const Run run = publish(args);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(!run.err.contains(u'\r') && !run.err.contains(u'\033'), qPrintable(run.err));

    QStringList phases;
    QStringList packing;
    for (const QString& line : run.err.split(u'\n', Qt::SkipEmptyParts)) {
        if (line.startsWith(u"zephyn-publish:"))
            continue;
        const QString phase = line.section(u' ', 0, 0);
        if (phases.isEmpty() || phases.constLast() != phase)
            phases.append(phase);
        if (phase == u"Packing")
            packing.append(line);
    }
    QCOMPARE(phases,
             QStringList({ u"Hashing"_s, u"Packing"_s, u"Chunks"_s, u"Streams"_s, u"Signing"_s,
                           u"Switching"_s }));
    // One file at a time, in the order of their names: a line names the file being packed, and
    // the closing one names none, as every file is done.
    QVERIFY2(packing.size() >= 3, qPrintable(run.err));
    QVERIFY2(packing.constFirst().startsWith(u"Packing 0/"), qPrintable(run.err));
    QVERIFY2(packing[1].startsWith(u"Packing 0/") && packing[1].endsWith(u" (0%) .hidden"),
             qPrintable(run.err));
    QVERIFY2(packing.constLast().contains(u"(100%)") && packing.constLast().endsWith(u"(100%)"),
             qPrintable(run.err));
}

void tst_Publish::programChecks_data()
{
    QTest::addColumn<QString>("option"); // whose program is replaced
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<bool>("executeBit");
    QTest::addColumn<bool>("strict");
    QTest::addColumn<QString>("warning"); // empty: none

    const QByteArray elf("\x7f"
                         "ELF\x02\x01\x01",
                         7);
    const QString notProgram = u"is neither an ELF program nor a script starting with #!"_s;
    QTest::newRow("script") << u"--executable"_s << QByteArray("#!/bin/sh\n") << true << true
                            << QString();
    QTest::newRow("ELF program") << u"--executable"_s << elf << true << true << QString();
    QTest::newRow("script without execute bit")
        << u"--executable"_s << QByteArray("#!/bin/sh\n") << false << false
        << u"--executable bin/vanor has no execute bit"_s;
    QTest::newRow("ELF program without execute bit")
        << u"--executable"_s << elf << false << false
        << u"--executable bin/vanor has no execute bit"_s;
    QTest::newRow("text with execute bit") << u"--executable"_s << QByteArray("run me\n") << true
                                           << false << u"--executable bin/vanor "_s + notProgram;
    QTest::newRow("three bytes of text")
        << u"--executable"_s << QByteArray("abc") << false << false
        << u"--executable bin/vanor "_s + notProgram + u" and has no execute bit"_s;
    QTest::newRow("empty file") << u"--executable"_s << QByteArray() << true << false
                                << u"--executable bin/vanor "_s + notProgram;
    QTest::newRow("strict: text") << u"--executable"_s << QByteArray("abc") << true << true
                                  << u"--executable bin/vanor "_s + notProgram;
    QTest::newRow("launcher program of text")
        << u"--launcher-executable"_s << QByteArray("launcher") << true << false
        << u"--launcher-executable zephyn-launcher "_s + notProgram;
    QTest::newRow("strict: launcher program without execute bit")
        << u"--launcher-executable"_s << QByteArray("#!/bin/sh\n") << false << true
        << u"--launcher-executable zephyn-launcher has no execute bit"_s;
}

void tst_Publish::programChecks()
{
    QFETCH(QString, option);
    QFETCH(QByteArray, start);
    QFETCH(bool, executeBit);
    QFETCH(bool, strict);
    QFETCH(QString, warning);

    const QString program = option == u"--executable"
        ? QString(build() + u"/bin/vanor")
        : QString(launcherBuild() + u"/zephyn-launcher");
    QVERIFY(writeFile(program, start + "echo\n"));
    const QFile::Permissions readWrite = QFile::ReadOwner | QFile::WriteOwner;
    QVERIFY(QFile::setPermissions(
        program, executeBit ? readWrite | QFile::ExeOwner | QFile::ExeGroup : readWrite));
    QStringList args = everythingArgs() << u"--json"_s;
    if (strict)
        args << u"--strict"_s;
    const Run run = publish(args);
    QCOMPARE(run.status, QProcess::NormalExit);

    const bool refused = strict && !warning.isEmpty();
    QCOMPARE(run.exitCode, refused ? 1 : 0);
    QCOMPARE(QFileInfo::exists(out()), !refused);
    if (warning.isEmpty())
        QVERIFY2(!run.err.contains(u"warning"), qPrintable(run.err));
    else
        QVERIFY2(run.err.contains(u"zephyn-publish: warning: "_s + warning
                                  + u": is it the program "
                                    u"players start?"),
                 qPrintable(run.err));
    if (refused)
        QVERIFY2(run.err.contains(u"--strict: the warnings above stop the publication."),
                 qPrintable(run.err));

    // Every warning in the one JSON object on standard output.
    QJsonParseError syntax;
    const QJsonObject outcome = QJsonDocument::fromJson(run.out.toUtf8(), &syntax).object();
    QVERIFY2(syntax.error == QJsonParseError::NoError, qPrintable(run.out));
    QCOMPARE(outcome.value(u"ok"_s).toBool(), !refused);
    const QJsonArray warnings = outcome.value(u"warnings"_s).toArray();
    QCOMPARE(warnings.size(), warning.isEmpty() ? 0 : 1);
    if (!warning.isEmpty())
        QVERIFY(warnings[0].toString().startsWith(warning));
    QCOMPARE(outcome.contains(u"error"_s), refused);
    QCOMPARE(outcome.value(u"summary"_s).toString().startsWith(u"Published Vanor 1.0.0"), !refused);
}

QTEST_GUILESS_MAIN(tst_Publish)
#include "tst_publish.moc"
