#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVector>

// One file of a package or asset set.
struct VelFile
{
    QString url; // packed file; relative to the listing document's folder
    QString localfile; // destination, relative to the installation folder
    QString packedhash; // SHA-256 of the packed bytes, lowercase hex
    qint64 packedsize = 0;
    QString unpackedhash; // SHA-256 of the unpacked bytes, lowercase hex
    qint64 unpackedsize = 0;
    // A program of the package: installed with its execute bits. Optional in a document ("true"
    // only); readers that do not know the key install the file as any other.
    bool executable = false;
};

// One build of a client package, or of the launcher, for one platform.
struct VelBuild
{
    QString os;
    QString architecture; // one name, or several joined by ";"
    QUrl packageUrl; // "url"
    QUrl versionUrl; // "versionurl"
    QUrl assetsUrl; // "assetsurl"
    QUrl assetsVersionUrl; // "assetsversionurl"
};

struct VelPackageInfo
{
    QString name;
    QString variant;
    QString directoryname;
    QString logolinktarget;
    bool installautomatically = false;
    QVector<VelBuild> builds;
};

struct VelMetadata
{
    QVector<VelBuild> launcherBuilds;
    QVector<VelPackageInfo> packages;
    QUrl hintsUrl;
};

struct VelPackageDoc
{
    QString version;
    QString executable;
    QString generation;
    QVector<VelFile> files;
};

// The distribution documents' readers. They need no network client: the launcher, the publisher
// and the fuzzers read documents with the same code. An empty body leaves `error` untouched, so
// a download's message survives the parse; an unreadable one sets it.
VelMetadata parseMetadataDocument(const QByteArray& body, QString* error);
VelPackageDoc parsePackageDocument(const QByteArray& body, QString* error);
QVector<VelFile> parseAssetDocument(const QByteArray& body, QString* error);

// The build for `os` and `arch` among `builds`: the first whose architecture (one name, or
// several joined by ";") names `arch`, else the first for `os`; null when there is none.
const VelBuild* selectBuild(const QVector<VelBuild>& builds, const QString& os,
                            const QString& arch);
