/*
 * Lets tests call PackageClient's internal steps and get plain return values back. Most steps that
 * answer through a callback run inside waitFor, which yields an optional, so a missing answer has
 * to be turned into a failure value. The struct holds no state of its own: what a call sees
 * depends on the client passed in and on the destination folder. The question of what is already
 * installed goes through one method, and the single-file check and the byte total are both derived
 * from it.
 */
#pragma once

#include "launcher/client/package.h"
#include "launcher/install/installedfiles.h"
#include "launcher/install/installindex.h"
#include "waiting.h"

#include <QDir>

// Reaches PackageClient's private operations from the tests.
struct PackageClientTestAccess
{
    static QUrl resolve(const PackageClient& client, const QUrl& base, const QString& url)
    {
        return client.resolve(base, url);
    }
    // The files' installation as an asset installation runs it, without its marker.
    static bool installFiles(PackageClient& client, const QUrl& packageUrl,
                             const QVector<VelFile>& files, const QString& destDir, QString* error)
    {
        // The result is not looked at: a folder that could not be made shows up only through the
        // installation that follows.
        QDir().mkpath(destDir);
        using Answer = std::pair<bool, QString>;
        // Empty when no answer came, so the code below tests the optional before it reads the
        // pair.
        const auto answer = waitFor<Answer>([&](std::function<void(Answer)> finish) {
            client.checkAndInstallAsync(packageUrl, files, destDir,
                                        [finish](bool ok, const QString& text) {
                                            finish({ ok, text });
                                        });
        });
        // Written only for an answer that reports failure. Without an answer the method returns
        // false and leaves the text as the caller set it.
        if (error && answer && !answer->first)
            *error = answer->second;
        return answer && answer->first;
    }
    // Unlike installFiles this does not wait and does not create the folder. The outcome goes to
    // `done`, so the caller has to keep the callback's captures alive until it has run.
    static void installFilesAsync(PackageClient& client, const QUrl& packageUrl,
                                  const QVector<VelFile>& files, const QString& destDir, int index,
                                  qint64 donePacked, qint64 totalPacked,
                                  PackageClient::InstallCallback done)
    {
        client.installFilesAsync(packageUrl, files, destDir, index, donePacked, totalPacked,
                                 std::move(done));
    }
    // For each of `files`, whether the installation takes it as installed, with the install
    // index the client keeps for `destDir` (saved after).
    static QVector<bool> installed(PackageClient& client, const QVector<VelFile>& files,
                                   const QString& destDir)
    {
        // The client's own index is used, so entries recorded by earlier calls on the same client
        // can count here.
        const auto index = client.installIndex(destDir);
        const auto answers = waitFor<QVector<bool>>([&](std::function<void(QVector<bool>)> finish) {
            InstalledFiles::checkAsync(files, destDir, { index }, &client,
                                       [finish](const QVector<bool>& got) { finish(got); });
        });
        index->save();
        // One entry per file even without an answer, so callers can index the result by the file's
        // position.
        return answers.value_or(QVector<bool>(files.size(), false));
    }
    static bool fileAlreadyInstalled(PackageClient& client, const VelFile& file,
                                     const QString& destDir)
    {
        // value(0) gives false for an empty list, where at(0) would assert.
        return installed(client, { file }, destDir).value(0);
    }
    // Packed bytes still to download for `files`, as an installation counts them.
    static qint64 packedTotal(PackageClient& client, const QVector<VelFile>& files,
                              const QString& destDir)
    {
        const QVector<bool> have = installed(client, files, destDir);
        // The check says what is there and the total wants what is missing, so each flag is
        // inverted: have {true, false, false} becomes needed {false, true, true}.
        QVector<bool> needed(have.size());
        for (qsizetype i = 0; i < have.size(); ++i)
            needed[i] = !have.at(i);
        return Installer::totalOf(files, needed);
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
        // Sets the fields directly, so progress reports can be tested from a chosen state without
        // an installation having led there.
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
        const auto chunks = waitFor<std::shared_ptr<const InstallChunks>>(
            [&](std::function<void(std::shared_ptr<const InstallChunks>)> finish) {
                client.fetchChunksAsync(documentUrl, files, need, finish);
            });
        // A null pointer stands both for no answer and for a null answer from the client.
        return chunks.value_or(nullptr);
    }
};
