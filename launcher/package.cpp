// PackageClient: construction, the distribution documents and the HTTP transport.
#include "package.h"

#include "fileplacement.h"
#include "weblocation.h"

#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVariant>
#include <cmath>
#include <limits>

namespace {

const QString kPackageParseError
    = QStringLiteral("JSON package configuration file could not be parsed, using default package.");
const QString kAssetParseError
    = QStringLiteral("JSON asset configuration file could not be parsed, using default package.");

QString jsonString(const QJsonObject& obj, const char* key)
{
    const QJsonValue value = obj.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

QUrl jsonUrl(const QJsonObject& obj, const char* key)
{
    return QUrl(jsonString(obj, key), QUrl::TolerantMode);
}

qint64 jsonInt(const QJsonValue& value)
{
    if (value.isString()) {
        bool ok = false;
        const qint64 n = value.toString().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    if (!value.isDouble())
        return 0;
    // Integers are kept exactly by the JSON reader; only fractions go through a double.
    const QVariant exact = value.toVariant();
    if (exact.typeId() == QMetaType::LongLong)
        return exact.toLongLong();
    const double d = std::trunc(value.toDouble());
    if (std::isnan(d))
        return 0;
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(d);
}

QJsonArray jsonArray(const QJsonObject& obj, const char* key)
{
    return obj.value(QLatin1String(key)).toArray();
}

VelBuild buildFromJson(const QJsonObject& obj)
{
    VelBuild build;
    build.os = jsonString(obj, "os");
    build.architecture = jsonString(obj, "architecture");
    build.packageUrl = jsonUrl(obj, "url");
    build.versionUrl = jsonUrl(obj, "versionurl");
    build.assetsUrl = jsonUrl(obj, "assetsurl");
    build.assetsVersionUrl = jsonUrl(obj, "assetsversionurl");
    return build;
}

QVector<VelBuild> buildsFromArray(const QJsonArray& array)
{
    QVector<VelBuild> builds;
    for (const QJsonValue& element : array) {
        if (element.isObject())
            builds.append(buildFromJson(element.toObject()));
    }
    return builds;
}

QVector<VelFile> filesFromArray(const QJsonArray& array)
{
    QVector<VelFile> files;
    files.reserve(array.size());
    for (const QJsonValue& element : array) {
        if (!element.isObject())
            continue;
        const QJsonObject obj = element.toObject();
        VelFile file;
        file.url = jsonString(obj, "url");
        file.localfile = jsonString(obj, "localfile");
        file.packedhash = jsonString(obj, "packedhash");
        file.packedsize = jsonInt(obj.value(QLatin1String("packedsize")));
        file.unpackedhash = jsonString(obj, "unpackedhash");
        file.unpackedsize = jsonInt(obj.value(QLatin1String("unpackedsize")));
        files.append(file);
    }
    return files;
}

// The top-level object of a document, or nothing when it is not valid JSON or not an object.
bool parseObject(const QByteArray& body, QJsonObject* obj)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    *obj = doc.object();
    return true;
}

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// The location as it may appear in a log: never with its password.
QString loggable(const QUrl& url)
{
    return url.toString(QUrl::RemovePassword);
}

// The network layer's description of a failed reply, with any password of its URLs taken out.
QString describeFailure(const QNetworkReply* reply)
{
    QString description = reply->errorString();
    for (const QUrl& url : { reply->request().url(), reply->url() }) {
        if (!url.password().isEmpty())
            description.replace(url.toString(), loggable(url));
    }
    return description;
}

QString failureText(const QString& location, const QString& description)
{
    qWarning("Download failed: %s %s", qUtf8Printable(location), qUtf8Printable(description));
    return QStringLiteral("Download failed: ") + description;
}

QString failureText(const QNetworkReply* reply)
{
    if (reply->error() == QNetworkReply::OperationCanceledError) {
        qInfo("Download stopped: %s", qUtf8Printable(loggable(reply->request().url())));
        return QStringLiteral("Download stopped");
    }
    return failureText(loggable(reply->request().url()), describeFailure(reply));
}

// A location that is not on the web fails the way an unreachable one does, without a request:
// file:, data: and qrc: would read the local disk or memory, and a document may name anything.
QString refusalText(const QUrl& url)
{
    const QString location = shownLocation(url);
    return failureText(
        location,
        QStringLiteral("Only http and https locations are downloaded, not '%1'").arg(location));
}

} // namespace

PackageClient::PackageClient(QObject* parent)
    : QObject(parent)
    , m_nam(new QNetworkAccessManager(this))
{ }

PackageClient::~PackageClient() = default;

void PackageClient::setCdnBase(const QString& base)
{
    m_cdn = base;
    while (m_cdn.endsWith(u'/'))
        m_cdn.chop(1);
}

QString PackageClient::cdnBase() const
{
    return m_cdn;
}

void PackageClient::setDataDir(const QString& dir)
{
    m_dataDir = dir;
}

QString PackageClient::dataDir() const
{
    return m_dataDir;
}

// --- Documents ---------------------------------------------------------------------------

VelMetadata PackageClient::parseMetadata(const QByteArray& body, QString* error) const
{
    VelMetadata metadata;
    if (body.isEmpty())
        return metadata;
    QJsonObject root;
    if (!parseObject(body, &root)) {
        setError(error, kPackageParseError);
        return metadata;
    }
    metadata.launcherBuilds
        = buildsFromArray(jsonArray(root.value(QLatin1String("launcher")).toObject(), "builds"));
    for (const QJsonValue& element : jsonArray(root, "packages")) {
        if (!element.isObject())
            continue;
        const QJsonObject obj = element.toObject();
        VelPackageInfo package;
        package.name = jsonString(obj, "name");
        package.variant = jsonString(obj, "variant");
        package.directoryname = jsonString(obj, "directoryname");
        package.logolinktarget = jsonString(obj, "logolinktarget");
        package.installautomatically
            = obj.value(QLatin1String("installautomatically")).toBool(false);
        package.builds = buildsFromArray(jsonArray(obj, "builds"));
        metadata.packages.append(package);
    }
    metadata.hintsUrl = jsonUrl(root, "hints");

    if (!m_dataDir.isEmpty()) {
        QDir().mkpath(m_dataDir);
        writeAtomically(m_dataDir + QStringLiteral("/launchermetadata.json"), body);
    }
    return metadata;
}

VelPackageDoc PackageClient::parsePackage(const QByteArray& body, QString* error) const
{
    VelPackageDoc doc;
    if (body.isEmpty())
        return doc;
    QJsonObject root;
    if (!parseObject(body, &root)) {
        setError(error, kPackageParseError);
        return doc;
    }
    doc.version = jsonString(root, "version");
    doc.executable = jsonString(root, "executable");
    doc.generation = jsonString(root, "generation");
    doc.files = filesFromArray(jsonArray(root, "files"));
    return doc;
}

QVector<VelFile> PackageClient::parseAssetFiles(const QByteArray& body, QString* error) const
{
    if (body.isEmpty())
        return {};
    QJsonObject root;
    if (!parseObject(body, &root)) {
        setError(error, kAssetParseError);
        return {};
    }
    return filesFromArray(jsonArray(root, "files"));
}

const VelBuild* PackageClient::matchBuild(const QVector<VelBuild>& builds, const QString& os,
                                          const QString& arch)
{
    const VelBuild* fallback = nullptr;
    for (const VelBuild& build : builds) {
        if (build.os != os)
            continue;
        if (build.architecture == arch
            || build.architecture.split(u';', Qt::KeepEmptyParts).contains(arch)) {
            return &build;
        }
        if (!fallback)
            fallback = &build;
    }
    return fallback;
}

QString PackageClient::hostOs() const
{
    return QStringLiteral("linux");
}

QString PackageClient::hostArch() const
{
    return QStringLiteral("x86_64");
}

// --- Transport ---------------------------------------------------------------------------

QUrl PackageClient::resolve(const QUrl& base, const QString& url) const
{
    const QUrl parsed(url, QUrl::TolerantMode);
    if (parsed.isRelative())
        return base.resolved(parsed);
    if (m_cdn.isEmpty())
        return parsed;
    const QString path = pathOnCdn(parsed);
    return path.isEmpty() ? parsed : QUrl(m_cdn + path, QUrl::TolerantMode);
}

QString PackageClient::pathOnCdn(const QUrl& url)
{
    const QString path = url.path(QUrl::FullyDecoded);
    const qsizetype launcher = path.indexOf(QLatin1String("/launcher/"));
    if (launcher >= 0)
        return path.mid(launcher);
    if (path.endsWith(QLatin1String("/hints.json")))
        return QStringLiteral("/hints.json");
    return {};
}

QString PackageClient::publicationLocation(const QUrl& url) const
{
    if (url.isRelative() && !m_cdn.isEmpty())
        return pathOnCdn(QUrl(m_cdn, QUrl::TolerantMode).resolved(url));
    return pathOnCdn(url);
}

QNetworkReply* PackageClient::issueGet(const QUrl& url, QString* error)
{
    QUrl target = url;
    if (!target.isRelative())
        target = resolve(QUrl(), url.toString());
    if (target.isRelative() && !m_cdn.isEmpty())
        target = QUrl(m_cdn, QUrl::TolerantMode).resolved(target);
    if (!isWebLocation(target)) {
        setError(error, refusalText(target));
        return nullptr;
    }
    QNetworkRequest request(target);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    return m_nam->get(request);
}

QByteArray PackageClient::waitForBody(QNetworkReply* reply, QString* error)
{
    if (!reply->isFinished()) {
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::AllEvents);
    }
    // The loop also ends when the application quits: what arrived by then is no body.
    if (!reply->isFinished())
        reply->abort();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        setError(error, failureText(reply));
        return {};
    }
    return body;
}

void PackageClient::abortDownloads()
{
    const QList<QNetworkReply*> replies = m_nam->findChildren<QNetworkReply*>();
    for (QNetworkReply* reply : replies)
        reply->abort();
}

QByteArray PackageClient::get(const QUrl& url, QString* error)
{
    if (m_publication.enabled())
        return getSigned(url, error);
    QNetworkReply* reply = issueGet(url, error);
    return reply ? waitForBody(reply, error) : QByteArray();
}

QByteArray PackageClient::getForInstall(const QUrl& url, qint64 donePacked, qint64 totalPacked,
                                        int fileIndex, int fileCount, QString* error)
{
    QNetworkReply* reply = issueGet(url, error);
    if (!reply)
        return {};
    connect(reply, &QNetworkReply::downloadProgress, this, [=, this](qint64 received, qint64) {
        Q_EMIT progress(donePacked + received, totalPacked, fileIndex, fileCount);
    });
    return waitForBody(reply, error);
}

void PackageClient::getAsync(const QUrl& url, GetCallback done)
{
    QString refused;
    QNetworkReply* reply = issueGet(url, &refused);
    if (!reply) {
        // Later, as a reply would finish, and never once the client is gone.
        QMetaObject::invokeMethod(
            this,
            [refused, done = std::move(done)] {
                if (done)
                    done({}, refused);
            },
            Qt::QueuedConnection);
        return;
    }
    if (m_emitProgress) {
        connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
            Q_EMIT progress(m_progressDone + received, m_progressTotal, m_progressFileIndex,
                            m_progressFileCount);
        });
    }
    connect(reply, &QNetworkReply::finished, this, [reply, done = std::move(done)] {
        const QByteArray body = reply->readAll();
        QString error;
        if (reply->error() != QNetworkReply::NoError)
            error = failureText(reply);
        reply->deleteLater();
        if (done)
            done(body, error);
    });
}

VelMetadata PackageClient::fetchMetadata(QString* error)
{
    const QUrl url(m_cdn + QStringLiteral("/launcher/vanormetadata.json"), QUrl::TolerantMode);
    return parseMetadata(get(url, error), error);
}

QString PackageClient::fetchVersion(const QUrl& versionUrl, QString* error)
{
    return QString::fromUtf8(get(versionUrl, error)).trimmed();
}

VelPackageDoc PackageClient::fetchPackage(const QUrl& packageUrl, QString* error)
{
    return parsePackage(get(packageUrl, error), error);
}

QVector<VelFile> PackageClient::fetchAssetFiles(const QUrl& assetsUrl, QString* error)
{
    return parseAssetFiles(get(assetsUrl, error), error);
}
