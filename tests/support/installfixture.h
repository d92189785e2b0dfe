#pragma once

#include "httptestserver.h"
#include "launcher/client/package.h"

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
// Without `storeSize` the stream stores no size and ends with an end marker instead.
PublishedFile publish(const QString& localfile, const QString& url, const QByteArray& content,
                      bool storeSize = true);

// Where the server answers for `file`: its url beside the document.
QByteArray servedPath(const PublishedFile& file);
// Adds the reply that serves `file` at its path.
void serve(QHash<QByteArray, HttpTestReply>& replies, const PublishedFile& file);
// `relative` inside `folder`, or `relative` itself when it is absolute.
QString pathIn(const QString& folder, const QString& relative);

// One version of a tree as the publisher leaves it: the package document at
// kDocumentFolder + "package.json" naming its chunk index, the packed files, the index beside
// the document and the chunk store (zstd -3).
struct ChunkedRelease
{
    VelPackageDoc doc;
    QByteArray document; // as served
    QHash<QByteArray, HttpTestReply> replies; // every file of the tree, by path
    QHash<QString, QByteArray> contents; // by local file
    QByteArray indexPath;
    QByteArray index;
    QList<QByteArray> chunkPaths; // in the order of the files and their chunks
    QHash<QString, QList<QByteArray>> chunksOf; // by local file
};
ChunkedRelease chunkedRelease(const QString& version, const QHash<QString, QByteArray>& contents);

// How many of `requests` have a path holding `part`.
int countOf(const QList<HttpTestRequest>& requests, const QByteArray& part);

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

// What an installation shows from outside. Expected logs are written as one file after another:
//   "<bytes>/<total> <index>/<count>"  a progress report of the installer: an installed file
//                                      passed over, or a downloaded file put in place
//   "GET <path>"                       a request reaching the server
//   "~<index>"                         the transfer reports of that file: one or more reports
//                                      while it is the file in line, bytes never going back
//   "END"                              the transfer ended
// Several files download at once, so requests reach the server in the network's order and
// before earlier files are done; what stays in order are the reports. A log is therefore
// compared as two views: the reports, and the requests as a set.
class InstallLog : public QObject
{
    Q_OBJECT

public:
    // Watches the client's progress signal.
    explicit InstallLog(PackageClient& client);

    // `handler`, noting each request before it answers (so before any byte of the reply).
    HttpTestServer::Handler watch(HttpTestServer::Handler handler);

    // The reports: each run of reports for one file as "~<index>" ("~?" when the bytes go back),
    // followed by the last report of the run when that is the file's own (put in place or passed
    // over); a run of one report is that report. With `lastInTransfer` the last run is of a file
    // that failed during its transfer: transfer reports only.
    QStringList reports(bool lastInTransfer) const;
    // The requests that reached the server, sorted.
    QStringList requests() const;

    // The entry of one progress report.
    static QString progressEntry(qint64 bytes, qint64 total, int index, int count);
    // The entries of one download: request, transfer reports, end.
    static QStringList download(const QByteArray& path, int index);

    // The two views of an expected log, and whether it ends with a file failing in transfer.
    static QStringList reportsOf(const QStringList& log);
    static QStringList requestsOf(const QStringList& log);
    static bool endsInTransfer(const QStringList& log);

private:
    struct Report
    {
        qint64 bytes;
        qint64 total;
        int index;
        int count;
    };
    QList<Report> m_reports;
    QStringList m_requests;
};

struct InstallOutcome
{
    bool ok = false;
    QString error;
    int callbacks = 0; // calls of the completion callback
};

// Runs one installation through `start`, which hands the completion callback to an asynchronous
// installation; waits until it has been called and the event loop has nothing more to deliver.
InstallOutcome runInstall(const std::function<void(PackageClient::InstallCallback)>& start);

// One table row of a case.
template<typename CaseMaker> void addCaseRow(const char* name, const CaseMaker& make)
{
    QTest::addRow("%s", name) << make;
}
