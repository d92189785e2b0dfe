/*
 * Turns the JSON distribution documents into plain structs and picks the build that suits a
 * platform. Each parse function first gets the top-level object from documentRoot(), then fills
 * its result through the small typed readers. Those are lenient: a missing member or one of the
 * wrong type becomes an empty string, zero, false or an empty list, and sets no error. Only a body
 * that is not a JSON object does, so a caller that needs a field must check it itself.
 */
#include "launcher/documents/documents.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>
#include <cmath>
#include <limits>

namespace {

// Used for the metadata document as well as for package documents.
const QString kPackageParseError
    = QStringLiteral("JSON package configuration file could not be parsed, using default package.");
const QString kAssetParseError
    = QStringLiteral("JSON asset configuration file could not be parsed, using default package.");

// A number is not converted: 3 reads as an empty string, not as "3".
QString jsonString(const QJsonObject& obj, const char* key)
{
    const QJsonValue value = obj.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// Tolerant mode lets Qt repair small mistakes, such as a space in the path, instead of giving an
// invalid URL. A missing member gives an empty URL.
QUrl jsonUrl(const QJsonObject& obj, const char* key)
{
    return QUrl(jsonString(obj, key), QUrl::TolerantMode);
}

// Accepts a JSON number or a string of decimal digits. A string that is not wholly a number, such
// as "12x", or that does not fit 64 bits gives 0, while a number that is too large is clamped to
// the nearest limit.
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
    // Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2.
    const double d = std::trunc(value.toDouble());
    if (std::isnan(d))
        return 0;
    // As a double this limit is 2^63, one more than the largest qint64. Converting it or anything
    // above is undefined in C++, so the test must include equality and come before the cast.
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

// Elements that are not objects are skipped. The document's order is kept, and selectBuild()
// depends on it when several builds fit.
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
        // Only a JSON true counts; the string "true" or the number 1 leaves the file without
        // execute bits.
        file.executable = obj.value(QLatin1String("executable")).toBool(false);
        files.append(file);
    }
    return files;
}

// The top-level object of a document. False for an empty body, which reads as an empty
// document, and for one that is not a JSON object, which also sets `error` to `errorText`.
bool documentRoot(const QByteArray& body, const QString& errorText, QString* error,
                  QJsonObject* root)
{
    if (body.isEmpty())
        return false;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    // A valid document can still be an array, as "[]" is, so the parse error alone does not
    // decide.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        if (error)
            *error = errorText;
        return false;
    }
    *root = doc.object();
    return true;
}

} // namespace

VelMetadata parseMetadataDocument(const QByteArray& body, QString* error)
{
    VelMetadata metadata;
    QJsonObject root;
    if (!documentRoot(body, kPackageParseError, error, &root))
        return metadata;
    // When "launcher" is missing or not an object, toObject() gives an empty object and the list
    // of builds stays empty.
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
    return metadata;
}

// An empty and an unreadable body both return a default document; only `error` tells them apart.
VelPackageDoc parsePackageDocument(const QByteArray& body, QString* error)
{
    VelPackageDoc doc;
    QJsonObject root;
    if (!documentRoot(body, kPackageParseError, error, &root))
        return doc;
    doc.version = jsonString(root, "version");
    doc.executable = jsonString(root, "executable");
    doc.generation = jsonString(root, "generation");
    doc.files = filesFromArray(jsonArray(root, "files"));
    return doc;
}

QVector<VelFile> parseAssetDocument(const QByteArray& body, QString* error)
{
    QJsonObject root;
    if (!documentRoot(body, kAssetParseError, error, &root))
        return {};
    return filesFromArray(jsonArray(root, "files"));
}

// The result points into `builds`, so it is valid only while that vector lives and is not changed.
// Names are compared exactly, including case.
const VelBuild* selectBuild(const QVector<VelBuild>& builds, const QString& os, const QString& arch)
{
    const VelBuild* fallback = nullptr;
    for (const VelBuild& build : builds) {
        if (build.os != os)
            continue;
        // The list is split so that whole names are compared: "arm" does not match "arm64;x86_64",
        // though it is part of the text.
        if (build.architecture == arch
            || build.architecture.split(u';', Qt::KeepEmptyParts).contains(arch)) {
            return &build;
        }
        // Only the first build for the system is kept as the fallback, and the loop goes on, since
        // a later one may name the architecture.
        if (!fallback)
            fallback = &build;
    }
    return fallback;
}
