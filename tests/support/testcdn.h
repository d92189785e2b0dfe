#pragma once

#include "httptestserver.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

struct TestFile
{
    QString localfile;
    QByteArray content;
};

// A small CDN on the in-process HTTP server: one game package (with optional assets), an
// optional launcher build and a hint document, published the way the launcher reads them.
// Documents name their locations on a foreign origin below "/launcher/", so every download
// also goes through the launcher's mapping onto its CDN base.
class TestCdn
{
public:
    TestCdn();

    HttpTestServer& server() { return m_server; }
    QString base() const; // the CDN base a launcher is configured with

    struct PackageInfo
    {
        QString name = QStringLiteral("Vanor");
        QString directoryname = QStringLiteral("Vanor");
        bool installautomatically = false;
        QString logolinktarget;
        QString os = QStringLiteral("linux");
        QString architecture = QStringLiteral("x86_64");
    };
    void setPackageInfo(const PackageInfo& info);

    // Publishes a build of the game package; file urls are relative to the package document.
    void publishPackage(const QString& version, const QList<TestFile>& files,
                        const QString& executable = QStringLiteral("bin/vanor"));
    void publishAssets(const QString& version, const QList<TestFile>& files);
    void publishLauncher(const QString& version, const QList<TestFile>& files,
                         const QString& executable);
    void setHints(const QByteArray& document);

    // Replaces what one path answers (a fault, a different body); survives later publishes.
    void override(const QByteArray& path, const HttpTestReply& reply);
    void clearOverride(const QByteArray& path);
    // `path` answers with the first half of its file, after `delayMs`, and then stays silent on
    // the open connection.
    void stallHalfway(const QByteArray& path, int delayMs = 0);

    int requestCount(const QByteArray& path) const { return m_server.requestCount(path); }
    QByteArray packedPath(const QString& localfile) const; // path of a file's packed download
    QByteArray served(const QByteArray& path) const { return m_files.value(path); } // as published

    static constexpr const char* kMetadataPath = "/launcher/vanormetadata.json";
    static constexpr const char* kPackagePath = "/launcher/vanor/linux/package.json";
    static constexpr const char* kVersionPath = "/launcher/vanor/linux/version.txt";
    static constexpr const char* kAssetsPath = "/launcher/vanor/assets/assets.json";
    static constexpr const char* kAssetsVersionPath = "/launcher/vanor/assets/version.txt";
    static constexpr const char* kLauncherPackagePath = "/launcher/self/linux/package.json";
    static constexpr const char* kLauncherVersionPath = "/launcher/self/linux/version.txt";

private:
    QJsonObject filesJson(const QList<TestFile>& files, const QByteArray& folder,
                          const QByteArray& tag);
    // Publishes the package document of a build of the game or the launcher at `documentPath`,
    // its packed files below `folder`.
    void publishDocument(const char* documentPath, const QByteArray& folder, const QByteArray& tag,
                         const QString& version, const QList<TestFile>& files,
                         const QString& executable);
    void rebuildMetadata();

    HttpTestServer m_server;
    QHash<QByteArray, QByteArray> m_files;
    QHash<QByteArray, HttpTestReply> m_overrides;
    QHash<QString, QByteArray> m_packedPaths;
    PackageInfo m_info;
    bool m_hasAssets = false;
    bool m_hasLauncher = false;
};
