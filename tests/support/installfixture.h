#pragma once

#include "httptestserver.h"
#include "launcher/package.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTest>
#include <functional>
#include <utility>

// One file as the CDN publishes it: its entry and the bytes served for it.
struct PublishedFile
{
    VelFile entry;
    QByteArray content;
    QByteArray packed;
};

// Where one installation case runs: the installation folder, a folder beside it, the server.
struct InstallPlace
{
    QString dest;
    QString outside;
    QUrl server;
};

// Names of the marker files the installers keep in the package folder, spelled out here so
// that the tests pin them.
inline const QString kPartialMarker = QStringLiteral("partial.package.json.version");
inline const QString kLocalCopy = QStringLiteral("package.json");
inline const QString kVersionMarker = QStringLiteral("package.json.version");
inline const QString kAssetStamp = QStringLiteral("assets.json.sha256");

// The folder of the package document on the test server; its files are served beside it.
inline const QByteArray kDocumentFolder = "/launcher/linux/";

// Compressible, text-like bytes that differ for every seed.
QByteArray sampleContent(int seed, qsizetype size);

// Packs `content` as an LZMA-alone stream and describes it with correct sizes and digests.
PublishedFile publish(const QString& localfile, const QString& url, const QByteArray& content);

// Where the server answers for `file`: its url beside the document.
QByteArray servedPath(const PublishedFile& file);
// Adds the reply that serves `file` at its path.
void serve(QHash<QByteArray, HttpTestReply>& replies, const PublishedFile& file);
// `relative` inside `folder`, or `relative` itself when it is absolute.
QString pathIn(const QString& folder, const QString& relative);

// Answers each path with its reply and everything else with 404.
HttpTestServer::Handler serving(const QHash<QByteArray, HttpTestReply>& replies);

// Writes `data` to `path`, creating its folders; false when it cannot.
bool writeFile(const QString& path, const QByteArray& data);
// The file's bytes, or a null array when it cannot be read.
QByteArray readFile(const QString& path);
// The system environment without the variables through which a shell steers the launcher or
// the game, for tests that start the launcher as a process.
QProcessEnvironment launcherProcessEnvironment();

// The file's JSON object; empty when it cannot be read or holds no object.
QJsonObject readJson(const QString& path);
// Copies every file below `from`, hidden ones too, to the same place below `to`.
bool copyTree(const QString& from, const QString& to);
// Every entry below `root`, hidden ones too, by relative path: a link as its target (never
// followed), a folder as "folder", a FIFO or other special file as "special" (never opened), a
// file as its bytes (base64) and permissions. Two snapshots are equal when nothing was written,
// made executable or deleted.
QMap<QString, QString> folderSnapshot(const QString& root);

// Every file below `root`, hidden ones too, by relative path with its content.
QMap<QString, QByteArray> contentsBelow(const QString& root);

// Everything an installation shows from outside, in the order it happened:
//   "<bytes>/<total> <index>/<count>"  a progress emission of the installer itself
//   "GET <path>"                       a request reaching the server
//   "~<index>"                         the transfer reports of that request (one or more
//                                      emissions, bytes never going back); "~?" when they
//                                      disagree on the index or go back
//   "END"                              the reply finished
class InstallLog : public QObject
{
    Q_OBJECT

public:
    // Watches the client's progress signal and its replies.
    explicit InstallLog(PackageClient& client);

    // `handler`, noting each request before it answers (so before any byte of the reply).
    HttpTestServer::Handler watch(HttpTestServer::Handler handler);
    QStringList entries() const;

    // The entry of one progress emission.
    static QString progressEntry(qint64 bytes, qint64 total, int index, int count);
    // The entries of one download: request, transfer reports (a failed or empty reply reports
    // once too), end.
    static QStringList download(const QByteArray& path, int index);

private:
    void flushTransfers();

    QStringList m_entries;
    QList<std::pair<qint64, int>> m_transfers; // bytes, index of the reports of one request
    bool m_inTransfer = false;
};

enum class InstallForm
{
    Blocking,
    Callback,
};

struct InstallOutcome
{
    bool ok = false;
    QString error;
    int callbacks = 0; // calls of the completion callback (callback form)
};

// Runs one installation in the given form; for the callback form, waits until the callback
// has been called and the event loop has nothing more to deliver.
InstallOutcome runInstall(InstallForm form, const std::function<bool(QString*)>& blocking,
                          const std::function<void(PackageClient::InstallCallback)>& callback);

Q_DECLARE_METATYPE(InstallForm)

// One table row per form, so that both forms pass the same cases.
template<typename CaseMaker> void addRowForBothForms(const char* name, const CaseMaker& make)
{
    QTest::addRow("blocking: %s", name) << InstallForm::Blocking << make;
    QTest::addRow("callback: %s", name) << InstallForm::Callback << make;
}
