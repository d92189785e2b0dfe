/*
 * Builds a file out of chunks named by their digest and downloads the ones not at hand. Installed
 * files offer chunks through the install index, chunksToFetch() lists what neither they nor the
 * kept folder has, ChunkFetcher stores those compressed in the kept folder, and assembleChunks()
 * joins both sources into a staged file. Local bytes are hashed before they count, while kept
 * files are judged by size until assembly checks their digest. The fetcher works through queued
 * calls on its own thread: requests for one digest share a job, and a job that ends calls the
 * waiters it still has.
 */
#include "chunkassembly.h"

#include "chunkcodec.h"
#include "digest.h"
#include "fileplacement.h"
#include "installindex.h"
#include "transfer.h"
#include "transportfailure.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray digestOf(const QByteArray& bytes)
{
    Sha256 hash;
    hash.add(bytes.constData(), bytes.size());
    // The hex text is turned back into raw bytes because chunk digests are compared in that form.
    return QByteArray::fromHex(hash.hex().toLatin1());
}

QString chunkName(const ChunkEntry& chunk)
{
    return QString::fromLatin1(chunk.digest.toHex());
}

// A regular file opened for reading without following a link or waiting on a FIFO; -1 else.
int openRegular(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info
    {
    };
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool readAt(int fd, qint64 offset, qint64 size, QByteArray* bytes)
{
    bytes->resize(qsizetype(size));
    qint64 done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, bytes->data() + done, size_t(size - done), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the file ends before the range does, which fails the read; `bytes` then holds
        // unusable leftovers at full size.
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

// The files the chunks of an assembly are read from, one open at a time: chunks of one file
// tend to follow each other.
class Reader
{
public:
    ~Reader() { close(); }

    bool read(const QString& path, qint64 offset, qint64 size, QByteArray* bytes)
    {
        // The path is remembered even when opening fails, so further chunks of the same unusable
        // file fail at once without another attempt.
        if (path != m_path) {
            close();
            m_path = path;
            m_fd = openRegular(path);
        }
        return m_fd >= 0 && readAt(m_fd, offset, size, bytes);
    }

private:
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_path.clear();
    }

    QString m_path;
    int m_fd = -1;
};

} // namespace

LocalChunks localChunksOf(const InstallIndex& index, const QString& installDir)
{
    LocalChunks chunks;
    const QHash<QString, IndexEntry> entries = index.entries();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QString path = QDir(installDir).filePath(it.key());
        // Offsets are not taken from the index but summed up, so the chunks must be listed in file
        // order without gaps: sizes 100, 50 and 70 give offsets 0, 100 and 150.
        qint64 offset = 0;
        for (const IndexChunk& chunk : it->chunks) {
            const QByteArray digest(reinterpret_cast<const char*>(chunk.sha256.data()),
                                    qsizetype(chunk.sha256.size()));
            chunks.insert(digest, { path, offset });
            offset += chunk.size;
        }
    }
    return chunks;
}

QUrl chunkStoreBase(const QUrl& documentUrl)
{
    const QString path = documentUrl.path();
    const qsizetype launcher = path.lastIndexOf(QLatin1String("/launcher/"));
    if (launcher < 0 || !documentUrl.isValid() || documentUrl.isRelative())
        return {};
    QUrl base = documentUrl;
    // The slash before "launcher" stays, so relative chunk locations resolve below this folder:
    // "/game/launcher/a.json" gives "/game/". With several such folders in the path the last one
    // counts.
    base.setPath(path.left(launcher + 1));
    base.setQuery(QString());
    base.setFragment(QString());
    return base;
}

QString KeptChunks::pathOf(const QString& folder, const ChunkEntry& chunk)
{
    return folder + u'/' + chunkName(chunk) + QStringLiteral(".zst");
}

// Only type and size are looked at, so a damaged file of the right size still counts as kept until
// assembleChunks() decompresses and hashes it.
bool KeptChunks::has(const QString& folder, const ChunkEntry& chunk)
{
    struct stat info
    {
    };
    return !folder.isEmpty()
        && ::lstat(QFile::encodeName(pathOf(folder, chunk)).constData(), &info) == 0
        && S_ISREG(info.st_mode) && info.st_size == qint64(chunk.storedSize);
}

QVector<ChunkEntry> chunksToFetch(const QVector<ChunkEntry>& chunks, const LocalChunks& local,
                                  const QString& keptFolder)
{
    QVector<ChunkEntry> missing;
    QSet<QByteArray> seen;
    Reader reader;
    QByteArray bytes;
    for (const ChunkEntry& chunk : chunks) {
        // A chunk that occurs several times in a file is read, hashed and listed once.
        if (seen.contains(chunk.digest))
            continue;
        seen.insert(chunk.digest);
        const auto place = local.constFind(chunk.digest);
        // An index entry alone is not enough: the bytes are read and hashed here, so a file edited
        // since then has its chunk fetched before assembly needs it.
        if (place != local.constEnd() && reader.read(place->path, place->offset, chunk.size, &bytes)
            && digestOf(bytes) == chunk.digest)
            continue;
        if (!KeptChunks::has(keptFolder, chunk))
            missing.append(chunk);
    }
    return missing;
}

// Returns the hex digest of the whole output, which the caller can compare with the one it
// expects. An empty result means failure: `out` may then already hold the earlier chunks, and
// `counts` is left untouched.
QString assembleChunks(const QVector<ChunkEntry>& chunks, const LocalChunks& local,
                       const QString& keptFolder, StagedFile* out, AssemblyCounts* counts,
                       QString* error)
{
    AssemblyCounts done;
    Sha256 hash;
    Reader reader;
    QByteArray bytes;
    QByteArray stored;
    for (const ChunkEntry& chunk : chunks) {
        const auto place = local.constFind(chunk.digest);
        // A file changed since it was indexed is no source: its bytes must still be the chunk's.
        if (place != local.constEnd() && reader.read(place->path, place->offset, chunk.size, &bytes)
            && digestOf(bytes) == chunk.digest) {
            ++done.local;
        } else {
            const QString path = KeptChunks::pathOf(keptFolder, chunk);
            const int fd = openRegular(path);
            // Exactly the stored size is read, so a file cut short fails here and is reported as
            // missing, without being removed.
            const bool read = fd >= 0 && readAt(fd, 0, chunk.storedSize, &stored);
            if (fd >= 0)
                ::close(fd);
            if (!read || !decompressChunk(stored, chunk.size, &bytes)
                || digestOf(bytes) != chunk.digest) {
                // Removal matters because chunksToFetch() checks kept files by size alone and
                // would otherwise go on taking this one for good.
                if (read)
                    QFile::remove(path); // damaged: fetched again next time
                if (error)
                    *error = read
                        ? QStringLiteral("The chunk %1 does not hold the bytes its name "
                                         "says.")
                              .arg(chunkName(chunk))
                        : QStringLiteral("The chunk %1 is missing.").arg(chunkName(chunk));
                return {};
            }
            ++done.kept;
        }
        if (!out->write(bytes.constData(), bytes.size())) {
            if (error)
                *error = out->errorString();
            return {};
        }
        hash.add(bytes.constData(), bytes.size());
        done.written += bytes.size();
    }
    if (counts)
        *counts = done;
    return hash.hex();
}

ChunkFetcher::ChunkFetcher(Request request, const QUrl& storeBase, const QString& keptFolder,
                           QObject* parent)
    : QObject(parent)
    , m_request(std::move(request))
    , m_storeBase(storeBase)
    , m_folder(keptFolder)
{ }

ChunkFetcher::~ChunkFetcher()
{
    stop();
}

void ChunkFetcher::stop()
{
    for (const std::shared_ptr<Job>& job : std::as_const(m_jobs)) {
        if (job->transfer) {
            // Disconnecting comes before the abort, so that a finished signal cannot reach
            // finished() and change m_jobs during this loop. Waiters are dropped without being
            // called.
            job->transfer->disconnect(this);
            job->transfer->abort();
            job->transfer->deleteLater();
        }
    }
    m_jobs.clear();
    m_queue.clear();
    m_running = 0;
}

void ChunkFetcher::fetch(quint64 owner, const ChunkEntry& chunk, Done done)
{
    // The lookup inserts an empty pointer for a new digest. A digest already queued or in transfer
    // only gains a waiter, so it is downloaded once however many files ask for it.
    std::shared_ptr<Job>& job = m_jobs[chunk.digest];
    if (!job) {
        job = std::make_shared<Job>();
        job->chunk = chunk;
        m_queue.push_back(job);
    }
    job->waiters.append({ owner, std::move(done) });
    // Later, as a transfer would end: a caller is never called back from inside fetch().
    QMetaObject::invokeMethod(
        this, [this] { startMore(); }, Qt::QueuedConnection);
}

void ChunkFetcher::cancel(quint64 owner)
{
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        // A copy of the pointer, since the job is still used while its entry is erased.
        const std::shared_ptr<Job> job = it.value();
        job->waiters.removeIf([owner](const Waiter& waiter) { return waiter.owner == owner; });
        if (!job->waiters.isEmpty()) {
            ++it;
            continue;
        }
        if (job->transfer) {
            // Let it arrive: a later run or another file may want it.
            ++it;
            continue;
        }
        // Without this the queue would still hold the job and startMore() would download a chunk
        // nobody waits for.
        std::erase(m_queue, job);
        it = m_jobs.erase(it);
    }
    QMetaObject::invokeMethod(
        this, [this] { startMore(); }, Qt::QueuedConnection);
}

void ChunkFetcher::startMore()
{
    // Jobs that start() settles without a transfer do not raise m_running, so one pass can go
    // through many kept or refused chunks and still fill the free slots.
    while (m_running < kInFlight && !m_queue.empty()) {
        const std::shared_ptr<Job> job = m_queue.front();
        m_queue.pop_front();
        start(job);
    }
}

void ChunkFetcher::start(const std::shared_ptr<Job>& job)
{
    if (KeptChunks::has(m_folder, job->chunk)) {
        // Another run of this folder's installation fetched it meanwhile.
        QMetaObject::invokeMethod(
            this, [this, job] { finish(job, true, {}); }, Qt::QueuedConnection);
        return;
    }
    const QUrl url = m_storeBase.resolved(QUrl(chunkLocation(job->chunk.digest)));
    TransportFailure refusal;
    Transfer* transfer = m_request ? m_request(url, &refusal) : nullptr;
    if (!transfer) {
        const QString why = refusal.text;
        QMetaObject::invokeMethod(
            this, [this, job, why] { finish(job, false, why); }, Qt::QueuedConnection);
        return;
    }
    ++m_running;
    job->transfer = transfer;
    const qint64 limit = job->chunk.storedSize;
    // Never more than the index promises, whatever the server announces or sends.
    connect(transfer, &Transfer::readyRead, this, [job, transfer, limit] {
        // One byte beyond the limit is enough to prove an oversized body: with a limit of 100, at
        // most 101 bytes are ever held.
        job->body += transfer->read(limit + 1 - job->body.size());
        if (job->body.size() > limit)
            transfer->abort();
    });
    // A restarted transfer delivers from the beginning again, so bytes kept from the earlier
    // attempt would be doubled.
    connect(transfer, &Transfer::restarted, this, [job] { job->body.clear(); });
    connect(transfer, &Transfer::finished, this, [this, job] { finished(job); });
    transfer->start();
}

void ChunkFetcher::finished(const std::shared_ptr<Job>& job)
{
    Transfer* transfer = job->transfer;
    // The pointer is cleared on the first pass, so a repeated signal neither lowers m_running
    // twice nor calls the waiters again.
    if (!transfer)
        return;
    --m_running;
    job->transfer = nullptr;
    transfer->disconnect(this);
    transfer->deleteLater();
    const qint64 limit = job->chunk.storedSize;
    // Bytes may still be unread when the transfer ends; they are collected under the same limit
    // plus one.
    if (job->body.size() <= limit)
        job->body += transfer->read(limit + 1 - job->body.size());
    QString why;
    // Size comes first because exceeding the limit aborts the transfer, and a failure reported for
    // that abort would hide the real cause.
    if (job->body.size() > limit)
        why = QStringLiteral("The chunk %1 is larger than its index says.")
                  .arg(chunkName(job->chunk));
    else if (transfer->failure())
        why = transfer->failure()->text + u' ' + transfer->failure()->location;
    else if (job->body.size() < limit)
        why = QStringLiteral("The chunk %1 is smaller than its index says.")
                  .arg(chunkName(job->chunk));
    const bool stopped = transfer->failure() && transfer->failure()->stopped;
    // store() runs only when nothing has failed so far. It writes its own reason into `why`, which
    // finish() takes by reference and therefore sees. The failure passed along belongs to a
    // transfer already due for deletion, so waiters must not keep the pointer.
    finish(job, why.isEmpty() && store(*job, &why), why, stopped ? &*transfer->failure() : nullptr);
    startMore();
}

bool ChunkFetcher::store(const Job& job, QString* why) const
{
    const QString path = KeptChunks::pathOf(m_folder, job.chunk);
    // The partial file lies in the same folder, so the rename stays within one file system and
    // replaces any older chunk in one step.
    const QString part = path + QStringLiteral(".part");
    QFile file(part);
    // Renamed into place once whole: a cut run leaves no chunk that is only a beginning.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(job.body) != job.body.size() || !file.flush()) {
        *why = QStringLiteral("Cannot write %1: %2").arg(part, file.errorString());
        file.remove();
        return false;
    }
    file.close();
    if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) != 0) {
        *why = QStringLiteral("Cannot write %1").arg(path);
        QFile::remove(part);
        return false;
    }
    return true;
}

void ChunkFetcher::finish(const std::shared_ptr<Job>& job, bool ok, const QString& why,
                          const TransportFailure* stopped)
{
    const auto found = m_jobs.constFind(job->chunk.digest);
    // Comparing the pointer as well as the digest matters: after a cancel, a new fetch() may have
    // put another job under the same digest, and this late result must not end it.
    if (found == m_jobs.cend() || found.value() != job)
        return; // cancelled meanwhile
    // The entry goes and the waiters are moved out before any callback runs, so a callback may
    // call fetch() for the same digest and gets a fresh job.
    m_jobs.erase(found);
    job->body.clear();
    const QVector<Waiter> waiters = std::move(job->waiters);
    for (const Waiter& waiter : waiters) {
        if (waiter.done)
            waiter.done(ok, why, stopped);
    }
}
