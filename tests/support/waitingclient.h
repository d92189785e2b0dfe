#pragma once

#include "launcher/client/package.h"
#include "waiting.h"

#include <QString>
#include <utility>

// A PackageClient whose calls return their answers: each starts the asynchronous form the
// launcher uses and waits for it (see waitFor). `error` is set only when the call fails, or when
// no answer came.
class WaitingClient : public PackageClient
{
public:
    using PackageClient::PackageClient;

    VelMetadata fetchMetadata(QString* error)
    {
        return read<VelMetadata>([this](Read<VelMetadata> done) { fetchMetadataAsync(done); },
                                 error);
    }
    QString fetchVersion(const QUrl& url, QString* error)
    {
        return read<QString>([&](Read<QString> done) { fetchVersionAsync(url, done); }, error);
    }
    VelPackageDoc fetchPackage(const QUrl& url, QString* error)
    {
        return read<VelPackageDoc>([&](Read<VelPackageDoc> done) { fetchPackageAsync(url, done); },
                                   error);
    }
    QVector<VelFile> fetchAssetFiles(const QUrl& url, QString* error)
    {
        return read<QVector<VelFile>>(
            [&](Read<QVector<VelFile>> done) { fetchAssetFilesAsync(url, done); }, error);
    }
    QVector<vanor::app::Hint> fetchHintList(const QUrl& url, QString* error)
    {
        return read<QVector<vanor::app::Hint>>(
            [&](Read<QVector<vanor::app::Hint>> done) { fetchHintListAsync(url, done); }, error);
    }
    // The hint document's texts, each hint's one after the other.
    QString fetchHints(const QUrl& url, QString* error)
    {
        return vanor::app::hintTexts(fetchDocument(url, error)).join(QStringLiteral("\n\n"));
    }
    // A document as the pass reads it (see fetchDocumentAsync).
    QByteArray fetchDocument(const QUrl& url, QString* error, qint64 limit = kDocumentLimit)
    {
        return read<QByteArray>(
            [&](Read<QByteArray> done) { fetchDocumentAsync(url, done, limit); }, error);
    }
    void beginPublication()
    {
        waitFor<bool>([this](std::function<void(bool)> finish) {
            beginPublicationAsync([finish] { finish(true); });
        });
    }
    bool hasFileGaps(const VelPackageDoc& doc, const QString& destDir)
    {
        const auto gaps = waitFor<bool>(
            [&](std::function<void(bool)> finish) { hasFileGapsAsync(doc, destDir, finish); });
        return gaps.value_or(true);
    }
    bool installPackage(const QUrl& url, const VelPackageDoc& doc, const QString& destDir,
                        QString* error)
    {
        return installed(
            [&](InstallCallback done) { installPackageAsync(url, doc, destDir, done); }, error);
    }
    bool installAssets(const QUrl& url, const QVector<VelFile>& files, const QString& version,
                       const QString& destDir, QString* error)
    {
        return installed(
            [&](InstallCallback done) { installAssetsAsync(url, files, version, destDir, done); },
            error);
    }

private:
    using Answer = std::pair<bool, QString>;

    template<typename T> T read(const std::function<void(Read<T>)>& start, QString* error)
    {
        using Got = std::pair<T, QString>;
        const auto got = waitFor<Got>([&](std::function<void(Got)> finish) {
            start([finish](const T& value, const QString& text) { finish({ value, text }); });
        });
        if (!got) {
            noAnswer(error);
            return {};
        }
        if (error && !got->second.isEmpty())
            *error = got->second;
        return got->first;
    }
    bool installed(const std::function<void(InstallCallback)>& start, QString* error)
    {
        const auto answer = waitFor<Answer>([&](std::function<void(Answer)> finish) {
            start([finish](bool ok, const QString& text) { finish({ ok, text }); });
        });
        if (!answer) {
            noAnswer(error);
            return false;
        }
        if (error && !answer->first)
            *error = answer->second;
        return answer->first;
    }
    static void noAnswer(QString* error)
    {
        if (error)
            *error = QStringLiteral("no answer within the wait");
    }
};
