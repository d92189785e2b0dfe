/*
 * Rebuilds files from chunks that are named by the SHA-256 of their unpacked bytes.
 * localChunksOf() and addOldBytes() map digests to places in files already on disk, and
 * chunksToFetch() drops what can be read there or lies in the kept folder. ChunkFetcher downloads
 * the rest, still compressed, into that folder, and assembleChunks() then writes all chunks in
 * order to a StagedFile, checking each digest. Within the fetcher, m_jobs maps each digest on its
 * way to its job, so several owners can wait for one download; stop() empties that map, which
 * turns late results into nothing.
 */
#include "launcher/install/chunkassembly.h"

#include "launcher/base/digest.h"
#include "launcher/base/fileplacement.h"
#include "launcher/base/ownfile.h"
#include "launcher/documents/cdnlayout.h"
#include "launcher/documents/chunkcodec.h"
#include "launcher/install/installindex.h"
#include "launcher/net/transfer.h"
#include "launcher/net/transportfailure.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSet>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives the digest as 32 raw bytes rather than hex, the form in which chunk digests are compared
// and used as keys here.
QByteArray digestOf(const QByteArray& bytes)
{
    Sha256 hash;
    hash.add(bytes.constData(), bytes.size());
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

// Fills `bytes` completely or fails: reaching the end of the file before `size` bytes is a failure
// too, and `bytes` then holds nothing usable. pread() takes its own offset, so chunks of one open
// file can be read in any order.
bool readAt(int fd, qint64 offset, qint64 size, QByteArray* bytes)
{
    bytes->resize(qsizetype(size));
    qint64 done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, bytes->data() + done, size_t(size - done), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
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
        // The path is remembered even when opening fails, so further chunks of the same file fail
        // at once without another attempt.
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

// Takes the places from the index alone and reads no file, so the bytes may have changed since;
// whoever uses a place has to check the digest.
LocalChunks localChunksOf(const InstallIndex& index, const QString& installDir)
{
    LocalChunks chunks;
    const QHash<QString, IndexEntry> entries = index.entries();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QString path = QDir(installDir).filePath(it.key());
        // The index holds sizes but no offsets, so these are summed up: chunks of 100, 50 and 70
        // bytes lie at 0, 100 and 150. A digest that occurs twice keeps the place inserted last.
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

// Finds reusable bytes in files by cutting them with the catalog's chunk sizes and hashing each
// piece. Only digests the catalog lists are added, and places already in `local` stay as they are.
// Without valid sizes nothing is cut; a file that cannot be opened is passed over.
void addOldBytes(LocalChunks* local, const ChunkCatalog& catalog, const QString& installDir,
                 const QStringList& paths)
{
    if (!catalog.sizes().valid())
        return;
    QHash<QByteArray, LocalChunk> found;
    QByteArray buffer(1024 * 1024, Qt::Uninitialized);
    for (const QString& path : paths) {
        const int fd = openFileBelow(installDir, path);
        if (fd < 0)
            continue;
        Chunker chunker(catalog.sizes());
        qint64 offset = 0;
        const Chunker::Emit note = [&](const char* data, qint64 size) {
            // fromRawData() wraps the piece without copying it, which is enough because the digest
            // is computed before the call returns and holds bytes of its own.
            const QByteArray digest = digestOf(QByteArray::fromRawData(data, qsizetype(size)));
            if (!local->contains(digest) && !found.contains(digest))
                found.insert(digest, { path, offset });
            // The next piece starts where this one ends, so the offset has to move on even when
            // the digest was known already.
            offset += size;
            return true;
        };
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), size_t(buffer.size()));
            if (got < 0 && errno == EINTR)
                continue;
            // A read error ends the file just as its real end does; the pieces found up to there
            // still count.
            if (got <= 0)
                break;
            chunker.add(buffer.constData(), got, note);
        }
        chunker.finish(note);
        ::close(fd);
    }
    if (found.isEmpty())
        return;
    // The catalog is asked once, with the digests of all files together.
    const QSet<QByteArray> listed
        = catalog.listed(QSet<QByteArray>(found.keyBegin(), found.keyEnd()));
    for (auto it = found.cbegin(); it != found.cend(); ++it) {
        if (listed.contains(it.key()))
            local->insert(it.key(), it.value());
    }
}

QUrl chunkStoreBase(const QUrl& documentUrl)
{
    return treeBaseOf(documentUrl);
}

// A 32-byte digest gives a name of 64 hex digits and ".zst". Only the digest of `chunk` is used,
// so keepOnly() can pass zero sizes.
QString KeptChunks::pathOf(const QString& folder, const ChunkEntry& chunk)
{
    return folder + u'/' + chunkName(chunk) + QStringLiteral(".zst");
}

// Compares the size on disk with the stored size but does not read the content; assembleChunks()
// finds out whether it is damaged.
bool KeptChunks::has(const QString& folder, const ChunkEntry& chunk)
{
    struct stat info
    {
    };
    // Only a file of ours: a link elsewhere is no kept chunk (see OwnFile).
    return !folder.isEmpty()
        && ::lstat(QFile::encodeName(pathOf(folder, chunk)).constData(), &info) == 0
        && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid()
        && info.st_size == qint64(chunk.storedSize);
}

// Maps the digest in each file name to the file's size, which the caller compares with the stored
// size. Files whose names have another length are left out, and keepOnly() therefore leaves them
// on disk.
QHash<QByteArray, qint64> KeptChunks::list(const QString& folder)
{
    QHash<QByteArray, qint64> kept;
    if (folder.isEmpty())
        return kept;
    QDirIterator it(folder, { QStringLiteral("*.zst") }, QDir::Files | QDir::NoSymLinks);
    while (it.hasNext()) {
        it.next();
        const QString name = it.fileName();
        const QByteArray digest = QByteArray::fromHex(name.left(name.size() - 4).toLatin1());
        if (name.size() == 64 + 4 && digest.size() == 32)
            kept.insert(digest, it.fileInfo().size());
    }
    return kept;
}

// Deletes the kept chunks whose digests are not in `listed`; an empty set deletes every chunk that
// list() finds.
void KeptChunks::keepOnly(const QString& folder, const QSet<QByteArray>& listed)
{
    const QHash<QByteArray, qint64> kept = list(folder);
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
        if (!listed.contains(it.key()))
            ::unlink(QFile::encodeName(pathOf(folder, { it.key(), 0, 0 })).constData());
    }
}

// Lists the folder once up front instead of looking at the disk for every chunk.
QVector<ChunkEntry> chunksToFetch(const QVector<ChunkEntry>& chunks, const LocalChunks& local,
                                  const QString& keptFolder)
{
    return chunksToFetch(chunks, local, KeptChunks::list(keptFolder));
}

// Returns the chunks that have to be downloaded, each digest once and in the order of first use.
// For A, B, A, C with B readable in a local file and C kept at its stored size, the result is just
// A.
QVector<ChunkEntry> chunksToFetch(const QVector<ChunkEntry>& chunks, const LocalChunks& local,
                                  const QHash<QByteArray, qint64>& kept)
{
    QVector<ChunkEntry> missing;
    QSet<QByteArray> seen;
    seen.reserve(chunks.size());
    Reader reader;
    QByteArray bytes;
    for (const ChunkEntry& chunk : chunks) {
        if (seen.contains(chunk.digest))
            continue;
        seen.insert(chunk.digest);
        const auto place = local.constFind(chunk.digest);
        // The local bytes are read and hashed now, because a file that changed since it was
        // indexed would otherwise be counted on and its chunk never fetched.
        if (place != local.constEnd() && reader.read(place->path, place->offset, chunk.size, &bytes)
            && digestOf(bytes) == chunk.digest)
            continue;
        // The default of -1 matches no stored size, so an absent chunk and one of the wrong size
        // are both fetched.
        if (kept.value(chunk.digest, -1) != qint64(chunk.storedSize))
            missing.append(chunk);
    }
    return missing;
}

// Writes the chunks to `out` in order and returns the hex SHA-256 of everything written, or an
// empty string on failure. `out` is neither finished nor committed here, and after a failure it
// may hold the first chunks. `counts` is filled only on success.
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
            const int fd = OwnFile::open(path, O_RDONLY);
            const bool read = fd >= 0 && readAt(fd, 0, chunk.storedSize, &stored);
            if (fd >= 0)
                ::close(fd);
            // The digest belongs to the unpacked bytes, so a kept chunk can be checked only after
            // decompression.
            if (!read || !decompressChunk(stored, chunk.size, &bytes)
                || digestOf(bytes) != chunk.digest) {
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

// Ends all downloads without calling a single waiter. Each job's transfer pointer is cleared
// before abort(), so a finished() reached from there returns at once. A run stands in m_jobs under
// several digests, and the cleared pointer also keeps it from being aborted twice. deleteLater()
// is needed because store() can get here from within a signal of that very transfer.
void ChunkFetcher::stop()
{
    for (const JobPointer& job : std::as_const(m_jobs)) {
        if (Transfer* transfer = job->transfer) {
            job->transfer = nullptr;
            transfer->disconnect(this);
            transfer->abort();
            transfer->deleteLater();
        }
    }
    m_jobs.clear();
    m_queue.clear();
    m_running = 0;
    m_bytesRunning = 0;
}

// A job gathered from a stream that ended up with a single chunk is no run; start() takes that
// chunk from the store.
bool ChunkFetcher::isRun(const Job& job)
{
    return !job.stream.isEmpty() && job.slots.size() > 1;
}

ChunkFetcher::JobPointer ChunkFetcher::newJob(const QUrl& stream, qint64 offset)
{
    auto job = std::make_shared<Job>();
    job->stream = stream;
    job->offset = offset;
    m_queue.push_back(job);
    return job;
}

// Appends the chunk to the job, adds its stored size to the job's total and enters the job under
// the digest, where later requests for the same chunk find it.
void ChunkFetcher::addSlot(const JobPointer& job, const ChunkEntry& chunk, quint64 owner, Done done)
{
    job->slots.append({ chunk, { { owner, std::move(done) } }, false });
    job->bytes += chunk.storedSize;
    m_jobs.insert(chunk.digest, job);
}

// Joins chunks that follow each other in the stream into runs of one request each. With stored
// sizes of 100, 50 and 30 at offsets 0, 100 and 400, the first two form a run of 150 bytes and the
// third starts a new job.
void ChunkFetcher::fetch(quint64 owner, const QVector<Wanted>& chunks, const QUrl& stream)
{
    JobPointer run; // the run being gathered
    qint64 next = -1; // where the next chunk of the run lies in the stream
    for (const Wanted& wanted : chunks) {
        // A chunk already on its way, for another owner or from earlier in this list, only gains a
        // waiter. The run ends here, since the next chunk does not follow directly on what was
        // gathered.
        if (const JobPointer other = m_jobs.value(wanted.chunk.digest)) {
            for (Slot& slot : other->slots) {
                if (slot.chunk.digest == wanted.chunk.digest && !slot.settled)
                    slot.waiters.append({ owner, wanted.done });
            }
            run.reset();
            continue;
        }
        const bool inStream = !stream.isEmpty() && wanted.streamOffset >= 0;
        // A run ends at a gap, at a chunk outside the stream, or where it would exceed kRunBytes.
        // A chunk that is larger than this by itself still gets a job.
        if (run
            && (!inStream || wanted.streamOffset != next
                || run->bytes + wanted.chunk.storedSize > kRunBytes))
            run.reset();
        if (!run)
            run = newJob(inStream ? stream : QUrl(), wanted.streamOffset);
        addSlot(run, wanted.chunk, owner, wanted.done);
        next = wanted.streamOffset + wanted.chunk.storedSize;
        if (!inStream)
            run.reset();
    }
    // Later, as a transfer would end: a caller is never called back from inside fetch().
    QMetaObject::invokeMethod(
        this, [this] { startMore(); }, Qt::QueuedConnection);
}

// The offset of -1 marks the chunk as lying in no stream, so it comes from the store.
void ChunkFetcher::fetch(quint64 owner, const ChunkEntry& chunk, Done done)
{
    fetch(owner, { { chunk, -1, std::move(done) } });
}

// Removes the owner's waiters without calling them. A job still queued is dropped only when none
// of its chunks has a waiter left; otherwise the whole run stays, including the chunks nobody
// wants now.
void ChunkFetcher::cancel(quint64 owner)
{
    QSet<Job*> seen;
    // A run appears once for each of its digests: its waiters are filtered on the first visit,
    // while each visit decides about its own entry.
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        const JobPointer job = it.value();
        if (!seen.contains(job.get())) {
            seen.insert(job.get());
            for (Slot& slot : job->slots)
                slot.waiters.removeIf([owner](const Waiter& w) { return w.owner == owner; });
        }
        const bool wanted = std::any_of(job->slots.cbegin(), job->slots.cend(),
                                        [](const Slot& slot) { return !slot.waiters.isEmpty(); });
        // One under way is let arrive: a later run or another file may want it.
        if (wanted || job->transfer) {
            ++it;
            continue;
        }
        std::erase(m_queue, job);
        it = m_jobs.erase(it);
    }
    // With a large job gone from the front of the queue, the next one may fit within the byte
    // limit.
    QMetaObject::invokeMethod(
        this, [this] { startMore(); }, Qt::QueuedConnection);
}

// Starts jobs strictly from the front while both the count and the bytes under way allow it. When
// nothing is running, the byte limit is waived, as a job larger than kBytesInFlight would
// otherwise wait forever.
void ChunkFetcher::startMore()
{
    while (m_running < kInFlight && !m_queue.empty()
           && (m_running == 0 || m_bytesRunning + m_queue.front()->bytes <= kBytesInFlight)) {
        const JobPointer job = m_queue.front();
        m_queue.pop_front();
        start(job);
    }
}

void ChunkFetcher::start(const JobPointer& job)
{
    // Another file of this installation, or an earlier run, may have fetched some meanwhile.
    QVector<int> kept;
    for (int k = 0; k < job->slots.size(); ++k) {
        if (KeptChunks::has(m_folder, job->slots[k].chunk))
            kept.append(k);
    }
    if (!kept.isEmpty()) {
        // Settling is queued so that no waiter is called while startMore() is still going through
        // its loop. If only some chunks of a run are kept, the run is still fetched whole and
        // readRun() passes over those.
        QMetaObject::invokeMethod(
            this,
            [this, job, kept] {
                for (const int k : kept)
                    settle(job, k, true, {});
            },
            Qt::QueuedConnection);
        if (kept.size() == job->slots.size())
            return;
    }
    const bool run = isRun(*job);
    if (run && m_streamsFailed)
        return requeueSingly(job, 0); // streams failed since this run was gathered
    const QUrl url
        = run ? job->stream : m_storeBase.resolved(QUrl(chunkLocation(job->slots[0].chunk.digest)));
    TransportFailure refusal;
    Transfer* transfer = m_request ? m_request(url, &refusal) : nullptr;
    if (!transfer) {
        // The text is copied because `refusal` is gone by the time the queued call runs. The job
        // was not counted as running yet, so there is nothing to take back.
        const QString why = refusal.text;
        QMetaObject::invokeMethod(
            this,
            [this, job, why] {
                for (int k = 0; k < job->slots.size(); ++k)
                    settle(job, k, false, why);
            },
            Qt::QueuedConnection);
        return;
    }
    ++m_running;
    // finished() subtracts this amount and sets it to zero.
    job->charged = job->bytes;
    m_bytesRunning += job->charged;
    job->transfer = transfer;
    transfer->setReadBufferSize(kReplyBuffer);
    if (run) {
        // Both ends of the range are included: 150 bytes from offset 100 are 100 to 249.
        transfer->setRange(job->offset, job->offset + job->bytes - 1);
        connect(transfer, &Transfer::readyRead, this, [this, job] { readRun(job); });
    } else {
        const qint64 limit = job->slots[0].chunk.storedSize;
        // Never more than the index promises, whatever the server announces or sends.
        transfer->setLimit(limit);
        connect(transfer, &Transfer::readyRead, this, [job, transfer, limit] {
            // One byte beyond the limit is asked for, because it is what reveals an answer that is
            // too long: with a limit of 100, a body of 101 bytes aborts the transfer.
            job->body += transfer->read(limit + 1 - job->body.size());
            if (job->body.size() > limit)
                transfer->abort();
        });
        connect(transfer, &Transfer::restarted, this, [job] { job->body.clear(); });
    }
    connect(transfer, &Transfer::finished, this, [this, job] { finished(job); });
    transfer->start();
}

// Cuts what arrived of a run into its chunks, each stored as soon as it is whole.
void ChunkFetcher::readRun(const JobPointer& job)
{
    // The transfer is checked again on each pass, because store() may have stopped everything.
    while (job->transfer && job->current < job->slots.size()) {
        const int k = job->current;
        const ChunkEntry chunk = job->slots[k].chunk;
        // Never reads past the current chunk. If 120 bytes have arrived for chunks of 100 and 50,
        // the first is stored, 20 bytes wait in the body, and the next read asks for at most 30.
        const QByteArray bytes = job->transfer->read(chunk.storedSize - job->body.size());
        if (bytes.isEmpty())
            return;
        job->body += bytes;
        if (job->body.size() < qsizetype(chunk.storedSize))
            continue;
        // Moved on before storing, so `current` is always the first chunk that has not fully
        // arrived, which is where finishRun() picks up.
        ++job->current;
        const QByteArray body = std::exchange(job->body, QByteArray());
        // The bytes of a settled chunk still had to be read, as the next chunk lies behind them.
        if (job->slots[k].settled)
            continue; // kept already
        if (!store(job, k, body))
            return;
    }
}

void ChunkFetcher::finished(const JobPointer& job)
{
    Transfer* transfer = job->transfer;
    // stop() has already dealt with this job and reset the counters.
    if (!transfer)
        return;
    // The counters go down before the results are handled: storing a chunk can call stop(), which
    // sets them to zero, and a later decrement would make them negative.
    --m_running;
    m_bytesRunning -= std::exchange(job->charged, 0);
    if (isRun(*job))
        finishRun(job, transfer);
    else
        finishSingle(job, transfer);
    // Cleared only now, because readRun() still reads through this pointer during finishRun().
    job->transfer = nullptr;
    transfer->disconnect(this);
    transfer->deleteLater();
    startMore();
}

// A failure that another request to the same server would only repeat: the launcher stopped the
// transfer, or the server did not answer.
bool ChunkFetcher::isFinal(const std::optional<TransportFailure>& failure)
{
    return failure && (failure->stopped || failure->unreachable);
}

// Takes what is left in the transfer and accepts only a body of exactly the stored size. The
// content is not hashed here; that happens in assembleChunks().
void ChunkFetcher::finishSingle(const JobPointer& job, Transfer* transfer)
{
    const ChunkEntry chunk = job->slots[0].chunk;
    const qint64 limit = chunk.storedSize;
    if (job->body.size() <= limit)
        job->body += transfer->read(limit + 1 - job->body.size());
    QString why;
    // The size is judged before the failure, so a transfer aborted for sending too much reports
    // that as its reason.
    if (job->body.size() > limit || transfer->overran())
        why = QStringLiteral("The chunk %1 is larger than its index says.").arg(chunkName(chunk));
    else if (transfer->failure())
        why = transfer->failure()->text + u' ' + transfer->failure()->location;
    else if (job->body.size() < limit)
        why = QStringLiteral("The chunk %1 is smaller than its index says.").arg(chunkName(chunk));
    const QByteArray body = std::exchange(job->body, QByteArray());
    // Waiters get the failure itself only when it is final. It belongs to the transfer, so the
    // pointer must not be kept beyond the callback.
    if (why.isEmpty())
        store(job, 0, body);
    else
        settle(job, 0, false, why, isFinal(transfer->failure()) ? &*transfer->failure() : nullptr);
}

void ChunkFetcher::finishRun(const JobPointer& job, Transfer* transfer)
{
    if (!transfer->failure())
        readRun(job);
    if (!job->transfer || job->current >= job->slots.size())
        return; // stopped meanwhile, or whole
    // Asking the store would fail the same way, so the remaining chunks fail now with this reason.
    if (isFinal(transfer->failure())) {
        for (int k = job->current; k < job->slots.size(); ++k)
            settle(job, k, false, transfer->failure()->text, &*transfer->failure());
        return;
    }
    // Whatever kept the stream from coming (none published, no ranges, a cut), the store has
    // every chunk: the rest come from there, and so does every later one.
    if (!std::exchange(m_streamsFailed, true))
        qInfo("Fetching chunks one by one: %s",
              qUtf8Printable(transfer->failure()
                                 ? transfer->failure()->text + u' ' + transfer->failure()->location
                                 : QStringLiteral("a chunk stream ended early")));
    requeueSingly(job, job->current);
}

// Turns the unsettled chunks from `from` on into jobs of their own without a stream, so they come
// from the store. The beginning of a chunk left in the body is thrown away.
void ChunkFetcher::requeueSingly(const JobPointer& job, int from)
{
    job->body.clear();
    // Going backwards with push_front() keeps the order: chunks 2, 3 and 4 are pushed as 4, 3, 2
    // and stand in the queue as 2, 3, 4.
    for (int k = int(job->slots.size()) - 1; k >= from; --k) {
        Slot& slot = job->slots[k];
        if (slot.settled)
            continue;
        if (slot.waiters.isEmpty()) {
            // Nobody waits for it any more.
            slot.settled = true;
            // The entry may belong to a newer job for the same digest, which has to stay.
            const auto found = m_jobs.constFind(slot.chunk.digest);
            if (found != m_jobs.cend() && found.value() == job)
                m_jobs.erase(found);
            continue;
        }
        const JobPointer single = std::make_shared<Job>();
        single->bytes = slot.chunk.storedSize;
        single->slots.append(std::move(slot));
        // Marked only after the move, so the new job's slot is still open while a late settle() on
        // the old one does nothing.
        slot.settled = true;
        m_jobs.insert(single->slots[0].chunk.digest, single);
        m_queue.push_front(single);
    }
}

// Writes the compressed chunk into the kept folder and settles it. False means that the fetcher
// has stopped and the job must not be touched further; a failed write without an m_diskFailed
// handler fails only this chunk and still returns true.
bool ChunkFetcher::store(const JobPointer& job, int k, const QByteArray& bytes)
{
    const ChunkEntry chunk = job->slots[k].chunk;
    const QString path = KeptChunks::pathOf(m_folder, chunk);
    const QString part = path + QStringLiteral(".part");
    // Renamed into place once whole: a cut run leaves no chunk that is only a beginning. Made
    // anew, never written through what stood at the name.
    QString failed;
    int error = 0;
    if (!OwnFile::write(part, bytes)) {
        // Saved at once, since the unlink() below may change errno.
        error = errno;
        failed = part;
    } else if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData())
               != 0) {
        error = errno;
        failed = path;
    }
    if (failed.isEmpty()) {
        settle(job, k, true, {});
        return true;
    }
    ::unlink(QFile::encodeName(part).constData()); // its space goes back at once
    if (!m_diskFailed) {
        settle(job, k, false,
               QStringLiteral("Cannot write %1: %2")
                   .arg(failed, QString::fromLocal8Bit(std::strerror(error))));
        return true;
    }
    // A disk failure concerns every chunk, so all downloads end and m_diskFailed is told instead
    // of the waiters. The call is queued to run outside the transfer's signal.
    stop();
    QMetaObject::invokeMethod(
        this, [this, failed, error] { m_diskFailed(failed, error); }, Qt::QueuedConnection);
    return false;
}

// Reports the result for one chunk to its waiters, at most once per slot however many paths lead
// here.
void ChunkFetcher::settle(const JobPointer& job, int k, bool ok, const QString& why,
                          const TransportFailure* failure)
{
    Slot& slot = job->slots[k];
    if (std::exchange(slot.settled, true))
        return;
    const auto found = m_jobs.constFind(slot.chunk.digest);
    if (found == m_jobs.cend() || found.value() != job)
        return; // cancelled or stopped meanwhile
    // The entry goes and the waiters are moved out before the first callback, so a waiter that
    // requests the same chunk again gets a new job instead of joining this finished one.
    m_jobs.erase(found);
    const QVector<Waiter> waiters = std::move(slot.waiters);
    for (const Waiter& waiter : waiters) {
        if (waiter.done)
            waiter.done(ok, why, failure);
    }
}
