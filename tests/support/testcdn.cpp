#include "testcdn.h"

#include "lzmaalonepack.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kOrigin = QStringLiteral("https://origin.vanor.invalid/mirror");

QString sha256(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QString originUrl(const char* path)
{
    return QString(kOrigin + QString::fromLatin1(path));
}

} // namespace

TestCdn::TestCdn()
{
    m_server.setHandler([this](const HttpTestRequest& request) {
        const QByteArray path = request.path();
        if (const auto it = m_overrides.constFind(path); it != m_overrides.constEnd())
            return it.value();
        if (const auto it = m_files.constFind(path); it != m_files.constEnd())
            return HttpTestReply::ok(it.value());
        return HttpTestReply::withStatus(404, "not found");
    });
    rebuildMetadata();
    setHints(
        R"([{"title":"Waystones","richText":"<table><tr><td><p><img src=\"/images/hints/waystone.png\" width=\"80\" height=\"80\"></p></td><td><p>Attune every waystone you pass.</p></td></tr></table>"}])");
}

QString TestCdn::base() const
{
    return m_server.url().toString();
}

void TestCdn::setPackageInfo(const PackageInfo& info)
{
    m_info = info;
    rebuildMetadata();
}

QJsonObject TestCdn::filesJson(const QList<TestFile>& files, const QByteArray& folder,
                               const QByteArray& tag)
{
    QJsonArray entries;
    for (const TestFile& file : files) {
        const QByteArray packed = packLzmaAlone(file.content, { 1, true, false });
        // Content-addressed names, so versions can share packed files.
        const QByteArray name = tag + '-' + sha256(file.content).left(16).toLatin1() + ".lzma";
        m_files.insert(folder + "files/" + name, packed);
        m_packedPaths.insert(file.localfile, folder + "files/" + name);
        entries.append(QJsonObject {
            { QStringLiteral("url"),
              QString(QStringLiteral("files/") + QString::fromLatin1(name)) },
            { QStringLiteral("localfile"), file.localfile },
            { QStringLiteral("packedhash"), sha256(packed) },
            { QStringLiteral("packedsize"), double(packed.size()) },
            { QStringLiteral("unpackedhash"), sha256(file.content) },
            { QStringLiteral("unpackedsize"), double(file.content.size()) },
        });
    }
    return QJsonObject { { QStringLiteral("files"), entries } };
}

void TestCdn::publishDocument(const char* documentPath, const QByteArray& folder,
                              const QByteArray& tag, const QString& version,
                              const QList<TestFile>& files, const QString& executable)
{
    QJsonObject doc = filesJson(files, folder, tag);
    doc.insert(QStringLiteral("version"), version);
    doc.insert(QStringLiteral("executable"), executable);
    m_files.insert(documentPath, QJsonDocument(doc).toJson());
}

void TestCdn::publishPackage(const QString& version, const QList<TestFile>& files,
                             const QString& executable)
{
    publishDocument(kPackagePath, "/launcher/vanor/linux/", "pkg", version, files, executable);
    m_files.insert(kVersionPath, version.toUtf8() + '\n');
}

void TestCdn::publishAssets(const QString& version, const QList<TestFile>& files)
{
    m_files.insert(kAssetsPath,
                   QJsonDocument(filesJson(files, "/launcher/vanor/assets/", "asset")).toJson());
    m_files.insert(kAssetsVersionPath, version.toUtf8());
    m_hasAssets = true;
    rebuildMetadata();
}

void TestCdn::publishLauncher(const QString& version, const QList<TestFile>& files,
                              const QString& executable)
{
    publishDocument(kLauncherPackagePath, "/launcher/self/linux/", "self", version, files,
                    executable);
    m_files.insert(kLauncherVersionPath, version.toUtf8());
    m_hasLauncher = true;
    rebuildMetadata();
}

void TestCdn::setHints(const QByteArray& document)
{
    m_files.insert("/hints.json", document);
}

void TestCdn::override(const QByteArray& path, const HttpTestReply& reply)
{
    m_overrides.insert(path, reply);
}

void TestCdn::stallHalfway(const QByteArray& path, int delayMs)
{
    HttpTestReply half = HttpTestReply::ok(served(path));
    half.cutAfter = half.body.size() / 2;
    half.hold = true;
    half.delayMs = delayMs;
    override(path, half);
}

void TestCdn::clearOverride(const QByteArray& path)
{
    m_overrides.remove(path);
}

QByteArray TestCdn::packedPath(const QString& localfile) const
{
    return m_packedPaths.value(localfile);
}

void TestCdn::rebuildMetadata()
{
    QJsonObject build {
        { QStringLiteral("os"), m_info.os },
        { QStringLiteral("architecture"), m_info.architecture },
        { QStringLiteral("url"), originUrl(kPackagePath) },
        { QStringLiteral("versionurl"), originUrl(kVersionPath) },
    };
    if (m_hasAssets) {
        build.insert(QStringLiteral("assetsurl"), originUrl(kAssetsPath));
        build.insert(QStringLiteral("assetsversionurl"), originUrl(kAssetsVersionPath));
    }
    QJsonObject package {
        { QStringLiteral("name"), m_info.name },
        { QStringLiteral("variant"), QStringLiteral("live") },
        { QStringLiteral("directoryname"), m_info.directoryname },
        { QStringLiteral("installautomatically"), m_info.installautomatically },
        { QStringLiteral("builds"), QJsonArray { build } },
    };
    if (!m_info.logolinktarget.isEmpty())
        package.insert(QStringLiteral("logolinktarget"), m_info.logolinktarget);
    QJsonObject metadata { { QStringLiteral("packages"), QJsonArray { package } } };
    if (m_hasLauncher) {
        metadata.insert(
            QStringLiteral("launcher"),
            QJsonObject { { QStringLiteral("builds"),
                            QJsonArray { QJsonObject {
                                { QStringLiteral("os"), QStringLiteral("linux") },
                                { QStringLiteral("architecture"), QStringLiteral("x86_64") },
                                { QStringLiteral("url"), originUrl(kLauncherPackagePath) },
                                { QStringLiteral("versionurl"), originUrl(kLauncherVersionPath) },
                            } } } });
    }
    m_files.insert(kMetadataPath, QJsonDocument(metadata).toJson());
}
