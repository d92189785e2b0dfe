#include "installfixture.h"

#include "launcher/documents/chunkcodec.h"
#include "launcher/documents/chunker.h"
#include "launcher/documents/chunkindex.h"
#include "lzmaalonepack.h"
#include "waiting.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <memory>
#include <sys/stat.h>

QByteArray sampleContent(int seed, qsizetype size)
{
    static const char* const words[] = { "vanor", "client", "asset", "texture", "shader",
                                         "level", "sound",  "model", "patch",   "zephyn" };
    QByteArray data;
    data.reserve(size + 16);
    quint32 state = quint32(seed) * 2654435761u + 1;
    while (data.size() < size) {
        state = state * 1664525u + 1013904223u;
        data += words[(state >> 24) % 10];
        data += QByteArray::number(seed);
        data += (state & 0x100) ? '\n' : ' ';
    }
    data.truncate(size);
    return data;
}

PublishedFile publish(const QString& localfile, const QString& url, const QByteArray& content,
                      bool storeSize)
{
    PublishedFile file;
    file.content = content;
    LzmaAlonePackOptions options;
    options.level = 1;
    options.storeSize = storeSize;
    file.packed = packLzmaAlone(content, options);
    file.entry.url = url;
    file.entry.localfile = localfile;
    file.entry.packedhash = PackageClient::sha256Hex(file.packed);
    file.entry.packedsize = file.packed.size();
    file.entry.unpackedhash = PackageClient::sha256Hex(content);
    file.entry.unpackedsize = content.size();
    return file;
}

QByteArray servedPath(const PublishedFile& file)
{
    return kDocumentFolder + file.entry.url.toUtf8();
}

void serve(QHash<QByteArray, HttpTestReply>& replies, const PublishedFile& file)
{
    replies.insert(servedPath(file), HttpTestReply::ok(file.packed));
}

QString pathIn(const QString& folder, const QString& relative)
{
    return QDir(folder).filePath(relative);
}

namespace {

QByteArray rawDigest(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

} // namespace

ChunkedRelease chunkedRelease(const QString& version, const QHash<QString, QByteArray>& contents)
{
    ChunkedRelease release;
    release.contents = contents;
    const ChunkSizes sizes = ChunkSizes::forAverage(kDefaultChunkAverage);
    QVector<ChunkedFile> indexed;
    QStringList names = contents.keys();
    names.sort();
    QJsonArray files;
    for (const QString& name : std::as_const(names)) {
        const QByteArray& content = contents.value(name);
        const PublishedFile file
            = publish(name, QStringLiteral("files/%1-%2").arg(version, name), content);
        serve(release.replies, file);
        release.doc.files.append(file.entry);
        files.append(QJsonObject {
            { QStringLiteral("url"), file.entry.url },
            { QStringLiteral("localfile"), file.entry.localfile },
            { QStringLiteral("packedhash"), file.entry.packedhash },
            { QStringLiteral("packedsize"), QString::number(file.entry.packedsize) },
            { QStringLiteral("unpackedhash"), file.entry.unpackedhash },
            { QStringLiteral("unpackedsize"), QString::number(file.entry.unpackedsize) } });
        ChunkedFile chunked;
        chunked.digest = rawDigest(content);
        chunked.size = content.size();
        Chunker chunker(sizes);
        const Chunker::Emit keep = [&](const char* bytes, qint64 size) {
            const QByteArray stored = compressChunk(bytes, size, 3);
            const QByteArray digest = rawDigest(QByteArray(bytes, size));
            const QByteArray path = '/' + chunkLocation(digest).toLatin1();
            release.replies.insert(path, HttpTestReply::ok(stored));
            release.chunkPaths.append(path);
            release.chunksOf[name].append(path);
            chunked.chunks.append({ digest, quint32(size), quint32(stored.size()) });
            return true;
        };
        chunker.add(content.constData(), content.size(), keep);
        chunker.finish(keep);
        indexed.append(chunked);
    }
    release.doc.version = version;
    release.doc.executable = names.first();
    release.index = chunkIndexBytes(sizes, indexed);
    const QString indexName
        = QStringLiteral("package-%1.chunks").arg(PackageClient::sha256Hex(release.index));
    release.indexPath = kDocumentFolder + indexName.toLatin1();
    release.replies.insert(release.indexPath, HttpTestReply::ok(release.index));
    const QJsonObject document {
        { QStringLiteral("version"), version },
        { QStringLiteral("executable"), release.doc.executable },
        { QStringLiteral("files"), files },
        { QStringLiteral("chunks"),
          QJsonObject { { QStringLiteral("url"), indexName },
                        { QStringLiteral("size"), double(release.index.size()) },
                        { QStringLiteral("sha256"), PackageClient::sha256Hex(release.index) } } }
    };
    release.document = QJsonDocument(document).toJson(QJsonDocument::Compact);
    release.replies.insert(kDocumentFolder + "package.json", HttpTestReply::ok(release.document));
    return release;
}

int countOf(const QList<HttpTestRequest>& requests, const QByteArray& part)
{
    return int(std::count_if(requests.cbegin(), requests.cend(),
                             [&](const HttpTestRequest& r) { return r.path().contains(part); }));
}

HttpTestServer::Handler serving(const QHash<QByteArray, HttpTestReply>& replies)
{
    return [replies](const HttpTestRequest& request) {
        return replies.value(request.path(), HttpTestReply::withStatus(404, "not found"));
    };
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray data = file.readAll();
    return data.isNull() ? QByteArray("") : data;
}

QProcessEnvironment launcherProcessEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         { "ZEPHYN_CDN_URL", "ZEPHYN_AUTOPLAY", "ZEPHYN_DEV_JSON", "ZEPHYN_CLIENT_ARGS",
           "ZEPHYN_PORTAL_URL", "ZEPHYN_PLAY_BOOTSTRAP_CODE", "ZEPHYN_EXTRA_CA_CERTS",
           "ZEPHYN_SELF_UPDATED", "ZEPHYN_HANDOVER_PID" })
        env.remove(QString::fromLatin1(name));
    return env;
}

QJsonObject readJson(const QString& path)
{
    return QJsonDocument::fromJson(readFile(path)).object();
}

QMap<QString, QByteArray> contentsBelow(const QString& root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), readFile(path));
    }
    return files;
}

bool copyTree(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    const QDir source(from);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = QDir(to).filePath(source.relativeFilePath(path));
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (!QFile::copy(path, target))
            return false;
    }
    return true;
}

InstallLog::InstallLog(PackageClient& client)
{
    connect(&client, &PackageClient::progress, this,
            [this](qint64 bytes, qint64 total, int index, int count) {
                m_reports.append({ bytes, total, index, count });
            });
}

HttpTestServer::Handler InstallLog::watch(HttpTestServer::Handler handler)
{
    return [this, handler = std::move(handler)](const HttpTestRequest& request) {
        m_requests.append(QStringLiteral("GET ") + QString::fromUtf8(request.path()));
        return handler(request);
    };
}

QStringList InstallLog::reports(bool lastInTransfer) const
{
    QStringList entries;
    for (qsizetype start = 0; start < m_reports.size();) {
        qsizetype end = start + 1;
        while (end < m_reports.size() && m_reports[end].index == m_reports[start].index)
            ++end;
        const bool inTransfer = lastInTransfer && end == m_reports.size();
        // The file's own report comes last in its run; the ones before are transfer reports.
        const qsizetype transfers = inTransfer ? end - start : end - start - 1;
        if (transfers > 0) {
            bool forward = true;
            for (qsizetype i = start + 1; i < start + transfers; ++i)
                forward = forward && m_reports[i].bytes >= m_reports[i - 1].bytes;
            entries.append(forward ? QStringLiteral("~%1").arg(m_reports[start].index)
                                   : QStringLiteral("~?"));
        }
        if (!inTransfer) {
            const Report& last = m_reports[end - 1];
            entries.append(progressEntry(last.bytes, last.total, last.index, last.count));
        }
        start = end;
    }
    return entries;
}

QStringList InstallLog::requests() const
{
    QStringList sorted = m_requests;
    sorted.sort();
    return sorted;
}

QString InstallLog::progressEntry(qint64 bytes, qint64 total, int index, int count)
{
    return QStringLiteral("%1/%2 %3/%4").arg(bytes).arg(total).arg(index).arg(count);
}

QStringList InstallLog::download(const QByteArray& path, int index)
{
    return { QStringLiteral("GET ") + QString::fromUtf8(path), QStringLiteral("~%1").arg(index),
             QStringLiteral("END") };
}

QStringList InstallLog::reportsOf(const QStringList& log)
{
    QStringList entries;
    for (const QString& entry : log) {
        if (!entry.startsWith(u"GET ") && entry != u"END")
            entries.append(entry);
    }
    return entries;
}

QStringList InstallLog::requestsOf(const QStringList& log)
{
    QStringList entries;
    for (const QString& entry : log) {
        if (entry.startsWith(u"GET "))
            entries.append(entry);
    }
    entries.sort();
    return entries;
}

bool InstallLog::endsInTransfer(const QStringList& log)
{
    return !log.isEmpty() && log.last() == u"END";
}

InstallOutcome runInstall(const std::function<void(PackageClient::InstallCallback)>& start)
{
    // Shared, so that a call after this function returned still lands somewhere harmless.
    const auto outcome = std::make_shared<InstallOutcome>();
    waitFor<bool>([&](std::function<void(bool)> finish) {
        start([outcome, finish](bool ok, const QString& error) {
            ++outcome->callbacks;
            outcome->ok = ok;
            outcome->error = error;
            finish(true);
        });
    });
    // Whatever is still queued would show up as a second call.
    QCoreApplication::processEvents();
    return *outcome;
}

QMap<QString, QString> folderSnapshot(const QString& root)
{
    QMap<QString, QString> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString relative = QDir(root).relativeFilePath(path);
        struct stat found = {};
        if (info.isSymLink())
            entries.insert(relative, QStringLiteral("-> ") + info.symLinkTarget());
        else if (info.isDir())
            entries.insert(relative, QStringLiteral("folder"));
        else if (::lstat(QFile::encodeName(path).constData(), &found) != 0
                 || !S_ISREG(found.st_mode))
            entries.insert(relative, QStringLiteral("special"));
        else
            entries.insert(relative,
                           QString::fromLatin1(readFile(path).toBase64()) + u' '
                               + QString::number(int(info.permissions()), 16));
    }
    return entries;
}
