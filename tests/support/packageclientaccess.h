#pragma once

#include "launcher/package.h"

// Reaches PackageClient's private operations from the tests.
struct PackageClientTestAccess
{
    static QUrl resolve(const PackageClient& client, const QUrl& base, const QString& url)
    {
        return client.resolve(base, url);
    }
    static QByteArray get(PackageClient& client, const QUrl& url, QString* error)
    {
        return client.get(url, error);
    }
    static QByteArray getForInstall(PackageClient& client, const QUrl& url, qint64 donePacked,
                                    qint64 totalPacked, int fileIndex, int fileCount,
                                    QString* error)
    {
        return client.getForInstall(url, donePacked, totalPacked, fileIndex, fileCount, error);
    }
    static bool installFiles(PackageClient& client, const QUrl& packageUrl,
                             const QVector<VelFile>& files, const QString& destDir, QString* error)
    {
        return client.installFiles(packageUrl, files, destDir, error);
    }
    static void installFilesAsync(PackageClient& client, const QUrl& packageUrl,
                                  const QVector<VelFile>& files, const QString& destDir, int index,
                                  qint64 donePacked, qint64 totalPacked,
                                  PackageClient::InstallCallback done)
    {
        client.installFilesAsync(packageUrl, files, destDir, index, donePacked, totalPacked,
                                 std::move(done));
    }
    static bool fileAlreadyInstalled(const PackageClient& client, const VelFile& file,
                                     const QString& destDir)
    {
        return client.fileAlreadyInstalled(file, destDir);
    }
    static qint64 packedTotal(const QVector<VelFile>& files, const QString& destDir)
    {
        return PackageClient::packedTotal(files, destDir);
    }
    static bool writePackageMarkers(PackageClient& client, const VelPackageDoc& doc,
                                    const QString& destDir, QString* error)
    {
        return client.writePackageMarkers(doc, destDir, error);
    }
    // The asynchronous installer's progress state, as getAsync reads it.
    static void setProgressState(PackageClient& client, bool emitProgress, qint64 done,
                                 qint64 total, int fileIndex, int fileCount)
    {
        client.m_emitProgress = emitProgress;
        client.m_progressDone = done;
        client.m_progressTotal = total;
        client.m_progressFileIndex = fileIndex;
        client.m_progressFileCount = fileCount;
    }
    static bool emitsProgress(const PackageClient& client) { return client.m_emitProgress; }
    // The chunk records an installation of the `need` files of the document would read.
    static std::shared_ptr<const InstallChunks> fetchChunks(PackageClient& client,
                                                            const QUrl& documentUrl,
                                                            const QVector<VelFile>& files,
                                                            const QVector<bool>& need)
    {
        return client.fetchChunks(documentUrl, files, need);
    }
};
