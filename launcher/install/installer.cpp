#include "launcher/install/installer.h"

#include "launcher/base/containedpath.h"
#include "launcher/base/digest.h"
#include "launcher/base/fileplacement.h"
#include "launcher/base/installation.h"
#include "launcher/base/ownfile.h"
#include "launcher/base/workergate.h"
#include "launcher/install/chunkassembly.h"
#include "launcher/install/installedfiles.h"
#include "launcher/install/installindex.h"
#include "launcher/install/sourcecost.h"
#include "launcher/install/stagingarea.h"
#include "launcher/install/unpack.h"
#include "launcher/net/transfer.h"
#include "launcher/net/transportfailure.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtNumeric>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kReadChunk = 256 * 1024; // bytes taken from a reply at a time
constexpr qint64 kReplyBuffer = 1024 * 1024; // what a reply holds before the network waits
constexpr qint64 kQueueLimit = 4 * 1024 * 1024; // packed bytes waiting for a file's worker
constexpr int kMaxAhead = 32; // entries under way or waiting to be put in place at once
// The install index is written after this many new entries or this long after the last write,
// and when the installation ends: a launcher killed meanwhile only hashes those files again.
constexpr int kIndexBatch = 1024;
constexpr qint64 kIndexIntervalMs = 10000;
constexpr qint64 kKeepFrom = 1024 * 1024; // smaller files are fetched again whole
constexpr qint64 kValidatorLimit = 1024; // longer is no validator of ours
constexpr int kWrittenReportMs = 250;
// Files up to this size are flushed to the disk together (one syncfs for those judged at once).
constexpr qint64 kFlushTogether = 4 * 1024 * 1024;

const QString kDownloadFailed = QStringLiteral("Download failed");

QString downloadFailed(const QString& localfile)
{
    return kDownloadFailed + QStringLiteral(": ") + localfile;
}

// 64 lowercase hex digits: safe as a file name.
bool isDigestText(const QString& text)
{
    return text.size() == 64 && std::all_of(text.cbegin(), text.cend(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

// Sizes come from documents: a sum of huge ones stops at the largest value instead of wrapping.
qint64 addSizes(qint64 a, qint64 b)
{
    qint64 sum = 0;
    return qAddOverflow(a, b, &sum) ? std::numeric_limits<qint64>::max() : sum;
}

// A relative url lands beside the document that lists it.
QUrl downloadLocation(const QUrl& packageUrl, const VelFile& file)
{
    return packageUrl.adjusted(QUrl::RemoveFilename).resolved(QUrl(file.url, QUrl::TolerantMode));
}

// Whether two locations are on the same server: scheme, host and port.
bool sameServer(const QUrl& a, const QUrl& b)
{
    return a.scheme() == b.scheme() && a.host() == b.host()
        && a.port(a.scheme() == u"https" ? 443 : 80) == b.port(b.scheme() == u"https" ? 443 : 80);
}

// Files decoded at once: one per core, and one more so that a file waiting for the network or
// the disk does not leave a core idle.
int parallelFiles()
{
    return std::clamp(QThread::idealThreadCount() + 1, 2, 17);
}

// The decoders' dictionaries together may take this much, except that the first file in line
// always gets its own: an eighth of the memory, between 64 and 512 MiB.
quint64 memoryBudget()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const quint64 physical
        = pages > 0 && pageSize > 0 ? quint64(pages) * quint64(pageSize) : quint64(4) << 30;
    return std::clamp<quint64>(physical / 8, quint64(64) << 20, quint64(512) << 20);
}

// How one file's bytes ended, in the order the checks decide: the first that applies wins.
enum class Verdict
{
    Installed, // checked and flushed: ready to be put in place
    TransportFailed,
    EmptyBody,
    PackedMismatch,
    DecompressionFailed,
    UnpackedMismatch,
    WriteFailed,
    KeptWriteFailed, // the kept packed bytes could not be written
};

struct FileResult
{
    Verdict verdict = Verdict::WriteFailed;
    qint64 received = 0;
    int writeError = 0; // errno of a failed write
    QString decodeFailure; // why the stream did not decode, for the log
};

// Where a file's packed bytes are kept for a later run: an open file (`fd`, -1 for none) that
// already holds `replay` bytes of the file, which the worker reads again before the network's.
struct KeptBytes
{
    int fd = -1;
    qint64 replay = 0;
    qint64 limit = 0; // never more than the document's packed size
};

// The worker side of one file: packed bytes go in, checked bytes come out in a staged file.
// The GUI thread queues bytes; a task on the thread pool drains them while there are any.
class FileJob : public std::enable_shared_from_this<FileJob>
{
public:
    using Report = std::function<void(const FileResult&)>;
    using Wake = std::function<void()>;

    FileJob(const VelFile& file, std::shared_ptr<StagingArea> area, QString temporaryName,
            KeptBytes kept, Report report, Wake wake)
        : m_file(file)
        , m_area(std::move(area))
        , m_kept(kept)
        , m_keptAt(kept.replay)
        , m_temporaryName(std::move(temporaryName))
        , m_report(std::move(report))
        , m_wake(std::move(wake))
        , m_decoder(LzmaAloneDecoder::forDocument(quint64(std::max<qint64>(file.unpackedsize, 0))))
    {
        m_output = [this](const char* data, qsizetype size) {
            m_unpackedHash.add(data, size);
            keep(data, size);
            return true;
        };
    }

    ~FileJob()
    {
        if (m_kept.fd >= 0)
            ::close(m_kept.fd);
    }

    // GUI thread: the bytes are not to be kept (nothing could resume them).
    void stopKeeping()
    {
        const std::lock_guard lock(m_mutex);
        m_keepWanted = false;
    }

    // GUI thread: more packed bytes. They are kept at once, before the decoder gets to them: a
    // launcher killed meanwhile loses only what its reply still held (at most kReplyBuffer).
    void push(QByteArray bytes)
    {
        keepPacked(bytes);
        const std::lock_guard lock(m_mutex);
        m_queued += bytes.size();
        m_queue.push_back(std::move(bytes));
        runLocked();
    }

    // GUI thread: no more bytes will come; `transportFailed` tells how the transfer ended.
    void end(bool transportFailed)
    {
        const std::lock_guard lock(m_mutex);
        m_ended = true;
        m_transportFailed = transportFailed;
        runLocked();
    }

    // GUI thread, before the request: what an earlier run kept goes through the digest and the
    // decoder first. Read meanwhile, the network's bytes would wait for it, and a server times
    // out a connection it cannot send on long before a large file is read again. `ready` runs
    // on the worker once it is done.
    void replayFirst(std::function<void()> ready)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_running = true;
        }
        QThreadPool::globalInstance()->start([self = shared_from_this(), ready = std::move(ready)] {
            if (!std::exchange(self->m_replayed, true))
                self->replay();
            {
                const std::lock_guard lock(self->m_mutex);
                self->m_running = false;
                if (!self->m_queue.empty() || self->m_ended || self->m_cancelled)
                    self->runLocked();
            }
            ready();
        });
    }

    // GUI thread: whether more bytes may be queued now. When not, the worker asks for them
    // once it has taken what is queued.
    bool wantsMore()
    {
        const std::lock_guard lock(m_mutex);
        if (m_queued < kQueueLimit)
            return true;
        m_wakeWanted = true;
        return false;
    }

    // Any thread: the file is no longer wanted; its temporary file goes.
    void cancel()
    {
        const std::lock_guard lock(m_mutex);
        m_cancelled = true;
        m_queued = 0;
        runLocked(); // the worker keeps what is queued, and drops the staged file
    }

    // GUI thread, after the report: the staged file, to be put in place.
    StagedFile& staged() { return m_staged; }

private:
    void runLocked()
    {
        if (m_running || m_reported)
            return;
        m_running = true;
        QThreadPool::globalInstance()->start([self = shared_from_this()] { self->drain(); });
    }

    void drain()
    {
        for (;;) {
            std::deque<QByteArray> chunks;
            bool ending = false;
            bool wake = false;
            bool cancelled = false;
            {
                const std::lock_guard lock(m_mutex);
                cancelled = m_cancelled;
                chunks.swap(m_queue);
                m_queued = 0;
                wake = std::exchange(m_wakeWanted, false);
                ending = m_ended;
                if (chunks.empty() && !ending && !cancelled) {
                    m_running = false;
                    return;
                }
            }
            if (cancelled) {
                // What arrived was kept as it came: a later run goes on from it.
                m_staged.discard();
                m_area.reset();
                const std::lock_guard lock(m_mutex);
                m_reported = true;
                m_running = false;
                return;
            }
            if (wake)
                m_wake();
            if (!std::exchange(m_replayed, true))
                replay();
            for (const QByteArray& chunk : chunks) {
                if (!isCancelled())
                    decode(chunk);
            }
            if (reportWriteFailure())
                return;
            if (ending && !isCancelled()) {
                bool transportFailed = false;
                {
                    const std::lock_guard lock(m_mutex);
                    if (!m_queue.empty())
                        continue; // nothing comes after the end, but be exact
                    transportFailed = m_transportFailed;
                }
                const FileResult result = conclude(transportFailed);
                // The installation holds the area until it has put the file in place; so the
                // last of its files lets go before it reports, and the area goes with the
                // installation, not with a worker that is still returning.
                m_area.reset();
                {
                    const std::lock_guard lock(m_mutex);
                    m_reported = true;
                    m_running = false;
                    if (m_cancelled) {
                        m_staged.discard();
                        return;
                    }
                }
                m_report(result);
                return;
            }
        }
    }

    bool isCancelled()
    {
        const std::lock_guard lock(m_mutex);
        return m_cancelled;
    }

    // A write that failed is reported at once, not after the rest of the file: the disk's
    // failure ends the installation, and no byte more is fetched for it. Returns whether it was.
    bool reportWriteFailure()
    {
        int keptError = 0;
        {
            const std::lock_guard lock(m_mutex);
            keptError = m_keptError;
            if (m_cancelled || (m_writeError == 0 && keptError == 0))
                return false;
        }
        FileResult result;
        result.verdict = m_writeError != 0 ? Verdict::WriteFailed : Verdict::KeptWriteFailed;
        result.received = m_received;
        result.writeError = m_writeError != 0 ? m_writeError : keptError;
        m_staged.discard();
        m_area.reset();
        {
            const std::lock_guard lock(m_mutex);
            m_reported = true;
            m_running = false;
            if (m_cancelled)
                return true;
        }
        m_report(result);
        return true;
    }

    // The bytes an earlier run kept go through the digest and the decoder again.
    void replay()
    {
        QByteArray chunk;
        for (qint64 at = 0; at < m_kept.replay && !isCancelled(); at += chunk.size()) {
            chunk.resize(std::min<qint64>(m_kept.replay - at, kReadChunk * 4));
            const ssize_t got = ::pread(m_kept.fd, chunk.data(), size_t(chunk.size()), at);
            if (got <= 0)
                return; // shorter than it was: the packed digest will tell
            chunk.truncate(got);
            decode(chunk);
        }
    }

    // GUI thread; the worker reads the kept bytes only before any arrive from the network.
    void keepPacked(const QByteArray& chunk)
    {
        if (m_kept.fd < 0)
            return;
        bool wanted = false;
        {
            const std::lock_guard lock(m_mutex);
            wanted = m_keepWanted;
        }
        if (wanted && m_keptAt + chunk.size() <= m_kept.limit) {
            const int error = writeAt(m_kept.fd, chunk, m_keptAt);
            if (error == 0) {
                m_keptAt += chunk.size();
                return;
            }
            // The disk's failure ends the file at once. What was kept before stays for a later
            // run to go on from; a part of this write does not.
            if (::ftruncate(m_kept.fd, m_keptAt) != 0)
                qWarning("Cannot shorten kept download bytes: %s", std::strerror(errno));
            ::close(m_kept.fd);
            m_kept.fd = -1;
            const std::lock_guard lock(m_mutex);
            m_keptError = error;
            return;
        }
        // Nothing to resume from: give the space back.
        if (::ftruncate(m_kept.fd, 0) != 0)
            qWarning("Cannot empty kept download bytes: %s", std::strerror(errno));
        ::close(m_kept.fd);
        m_kept.fd = -1;
    }

    // Writes all of `chunk` at `at`; the system's error number when it takes less (a short
    // write that takes nothing more is a full disk).
    static int writeAt(int fd, const QByteArray& chunk, qint64 at)
    {
        qsizetype done = 0;
        while (done < chunk.size()) {
            const ssize_t wrote
                = ::pwrite(fd, chunk.constData() + done, size_t(chunk.size() - done), at + done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0)
                return errno != 0 ? errno : EIO;
            if (wrote == 0)
                return ENOSPC;
            done += wrote;
        }
        return 0;
    }

    void decode(const QByteArray& chunk)
    {
        m_packedHash.add(chunk.constData(), chunk.size());
        m_received += chunk.size();
        // A stream found broken does not end the transfer: until the last byte a transport
        // failure or the packed digest, which come first, may still give another text. Only the
        // decoding stops, and its memory and staged file go at once.
        if (m_decoder.failed())
            return;
        if (!m_decoder.feed(chunk.constData(), chunk.size(), m_output))
            m_staged.discard(); // its bytes are no use any more; free the disk now
    }

    // Decoded bytes go to the staged file; once a write failed, only the digest sees them.
    void keep(const char* data, qsizetype size)
    {
        if (m_writeError != 0)
            return;
        if (!m_staged.isOpen() && !open())
            return;
        if (!m_staged.write(data, size)) {
            m_writeError = m_staged.errorNumber();
            m_staged.discard(); // give the space back at once
        }
    }

    bool open()
    {
        if (!m_area) {
            m_writeError = EACCES; // the staging area could not be made
            return false;
        }
        if (!m_staged.create(m_area->pathFor(m_temporaryName))) {
            m_writeError = m_staged.errorNumber();
            return false;
        }
        return true;
    }

    // After the last byte, in the order the checks decide.
    FileResult conclude(bool transportFailed)
    {
        FileResult result;
        result.received = m_received;
        const auto failed = [&](Verdict verdict) {
            m_staged.discard();
            result.verdict = verdict;
            return result;
        };
        if (transportFailed)
            return failed(Verdict::TransportFailed);
        if (m_received == 0 && m_file.packedsize != 0)
            return failed(Verdict::EmptyBody);
        if (!digestMatches(m_packedHash.hex(), m_file.packedhash))
            return failed(Verdict::PackedMismatch);
        if (!m_decoder.finish(m_output)) {
            result.decodeFailure = m_decoder.failureText();
            return failed(Verdict::DecompressionFailed);
        }
        if (qint64(m_decoder.produced()) != m_file.unpackedsize
            || !digestMatches(m_unpackedHash.hex(), m_file.unpackedhash))
            return failed(Verdict::UnpackedMismatch);
        if (m_writeError == 0 && !m_staged.isOpen())
            open(); // an empty file
        if (m_writeError == 0 && !m_staged.finish())
            m_writeError = m_staged.errorNumber();
        if (m_writeError != 0) {
            result.writeError = m_writeError;
            return failed(Verdict::WriteFailed);
        }
        result.verdict = Verdict::Installed;
        return result;
    }

    const VelFile m_file;
    std::shared_ptr<StagingArea> m_area; // the worker's until the file is judged
    KeptBytes m_kept;
    qint64 m_keptAt = 0;
    bool m_replayed = false;
    const QString m_temporaryName;
    const Report m_report;
    const Wake m_wake;

    std::mutex m_mutex; // guards what follows, up to the worker's own state
    std::deque<QByteArray> m_queue;
    qint64 m_queued = 0;
    bool m_ended = false;
    bool m_transportFailed = false;
    bool m_cancelled = false;
    bool m_running = false;
    bool m_reported = false;
    bool m_wakeWanted = false;
    bool m_keepWanted = true;
    int m_keptError = 0; // errno of a failed write of the kept bytes

    // The worker's own state, touched by one task at a time.
    Sha256 m_packedHash;
    Sha256 m_unpackedHash;
    LzmaAloneDecoder m_decoder;
    LzmaAloneDecoder::Output m_output;
    StagedFile m_staged;
    qint64 m_received = 0;
    int m_writeError = 0;
};

// The worker side of a file assembled from its chunks: the staged file it is written to.
struct ChunkWork
{
    StagedFile staged;
};

// How an assembly ended.
struct AssemblyResult
{
    bool ok = false;
    int writeError = 0; // errno of a failed write
    QString why; // why the chunks gave no file, for the log
};

// What an owner of chunk fetches is called: an entry's attempt.
quint64 fetchOwner(int i, int attempt)
{
    return (quint64(quint32(i)) << 32) | quint32(attempt);
}

QByteArray rawBytesOf(const QString& hex)
{
    RawDigest raw;
    if (!rawDigestOf(hex, &raw))
        return {};
    return QByteArray(reinterpret_cast<const char*>(raw.data()), qsizetype(raw.size()));
}

QVector<IndexChunk> indexChunksOf(const QVector<ChunkEntry>& chunks)
{
    QVector<IndexChunk> out;
    out.reserve(chunks.size());
    for (const ChunkEntry& chunk : chunks) {
        IndexChunk entry;
        std::copy_n(reinterpret_cast<const unsigned char*>(chunk.digest.constData()),
                    std::min<qsizetype>(chunk.digest.size(), qsizetype(entry.sha256.size())),
                    entry.sha256.begin());
        entry.size = chunk.size;
        out.append(entry);
    }
    return out;
}

} // namespace

// One installation under way, on the installer's thread.
class InstallRun : public QObject
{
public:
    InstallRun(Installer* installer, const Installer::Job& job, Installer::Done done)
        : QObject(installer)
        , m_installer(installer)
        , m_job(job)
        , m_done(std::move(done))
        , m_entries(job.files.size())
        , m_head(std::max(job.index, 0))
        , m_next(m_head)
        , m_donePacked(job.donePacked)
        , m_parallel(parallelFiles())
        , m_budget(memoryBudget())
        , m_total(job.totalPacked)
    {
        m_drops.setMaxThreadCount(1);
        for (int i = m_head; i < count(); ++i) {
            if (m_job.needDownload.isEmpty() || m_job.needDownload.value(i))
                m_unpackedTotal
                    = addSizes(m_unpackedTotal, std::max<qint64>(fileAt(i).unpackedsize, 0));
        }
        // What is being written is told a few times a second: after the last byte arrived, files
        // may still take a while to be put together.
        m_writtenTimer.setInterval(kWrittenReportMs);
        connect(&m_writtenTimer, &QTimer::timeout, this, &InstallRun::reportWritten);
        m_writtenTimer.start();
    }

    ~InstallRun() override
    {
        stopAll();
        saveIndex();
    }

    void begin()
    {
        StagingArea::removeLeftovers(m_job.destDir);
        // Bytes kept for files this document no longer lists go.
        m_keptFolder = KeptDownloads::folder(m_job.destDir, m_job.packageUrl, false);
        if (QFileInfo(m_keptFolder).isDir()) {
            QSet<QString> digests;
            for (const VelFile& file : m_job.files)
                digests.insert(file.packedhash);
            KeptDownloads::keepOnly(m_keptFolder, digests);
        }
        if (m_job.chunks)
            return prepareChunks(); // advances once the chunk catalog is read
        advance();
    }

private:
    enum class State
    {
        Waiting, // not started
        Checking, // the already-installed test runs
        Skipped, // installed already
        Refused, // no place to go: fails when its turn comes, and nothing after it starts
        Loading, // downloading and decoding
        Loaded, // the worker has judged it
    };

    // A delta from an installed file's bytes, and the stamp the install index holds for them.
    struct DeltaChoice
    {
        DeltaRecord record;
        FileStamp stamp;
    };

    struct Entry
    {
        State state = State::Waiting;
        int attempt = 0; // reports of an earlier attempt are stale
        QString destPath;
        std::shared_ptr<FileJob> job;
        QPointer<Transfer> reply;
        qint64 received = 0;
        QByteArray pending; // read, not yet handed to the worker: the header decides its memory
        bool budgeted = false;
        bool held = false; // waiting for memory
        quint64 memory = 0;
        bool replyDone = false;
        std::optional<TransportFailure> failure;
        bool reported = false; // has had a progress report as the file in line
        bool keeps = false; // its packed bytes are kept for a later run
        bool keptWhole = false; // an earlier run kept all of them: no request
        int twin = -1; // the earlier entry of the same packed file it is copied from
        bool noTwin = false; // fetched itself
        bool placed = false; // put in place by this run
        bool validatorSaved = false;
        int restarts = 0; // times the server sent the whole file again
        QByteArray header; // the stream's header, when it came from kept bytes
        qint64 reportedBytes = 0;
        FileResult result;
        qint64 hold = 0; // the chunks it fetches, which wait on disk until it is in place
        qint64 diskHold = 0; // what admission counts of them while it is under way
        bool chunked = false; // this attempt assembles it from chunks
        bool packedOnly = false; // its chunks could not be had: its packed file
        QVector<ChunkEntry> chunks; // its chunk list, once read from the index
        qint64 cost = 0; // stored bytes of the chunks it fetches
        qint64 estimate = 0; // what it counts with in the progress total
        qsizetype waiting = 0; // chunks still being fetched
        std::shared_ptr<ChunkWork> work;
        bool viaDelta = false; // this attempt applies a delta to the installed file
        DeltaChoice deltaChoice; // which one
        bool noDelta = false; // its delta failed: other sources
        QByteArray delta; // what arrived of it
        bool flushLater = false; // its staged file is flushed with others (flushJudged)
        bool flushed = true; // nothing of it waits for that flush
    };

    int count() const { return int(m_entries.size()); }
    const VelFile& fileAt(int i) const { return m_job.files.at(i); }

    void reportWritten()
    {
        const qint64 written
            = std::clamp<qint64>(m_written->load(std::memory_order_relaxed), 0, m_unpackedTotal);
        if (written == std::exchange(m_reportedWritten, written))
            return;
        Q_EMIT m_installer->installing(written, m_unpackedTotal);
    }

    void emitProgress(qint64 bytes, int index)
    {
        Q_EMIT m_installer->progress(bytes, m_total, index + 1, count());
    }

    // The file in line reports what has arrived of it, once and then whenever more arrived.
    void reportTransfer(int i)
    {
        Entry& e = m_entries[i];
        if (i != m_head || (e.reported && e.reportedBytes == e.received))
            return;
        e.reported = true;
        e.reportedBytes = e.received;
        // Chunks shared with files before it may cost less than the total counted.
        emitProgress(
            addSizes(m_donePacked,
                     e.chunked || e.viaDelta ? std::min(e.received, e.estimate) : e.received),
            i);
    }

    void admit()
    {
        while (!m_finished && m_next < m_limit) {
            if (m_serial ? (m_next != m_head || m_active > 0)
                         : (m_next - m_head >= kMaxAhead || m_active >= m_parallel))
                return;
            // The file in line always goes; the others as far as the bytes they fetch fit.
            if (m_window > 0 && m_next != m_head && m_diskHeld + m_entries[m_next].hold > m_window)
                return;
            const int i = m_next++;
            Entry& e = m_entries[i];
            if (e.state != State::Waiting)
                continue;
            if (!m_job.needDownload.isEmpty() && !m_job.needDownload.value(i)) {
                e.state = State::Skipped;
                continue;
            }
            e.destPath = destinationPath(m_job.destDir, fileAt(i).localfile);
            if (e.destPath.isEmpty()) {
                // Nothing after an entry without a place may be fetched.
                e.state = State::Refused;
                m_limit = i + 1;
                return;
            }
            e.diskHold = m_window > 0 ? e.hold : 0;
            m_diskHeld += e.diskHold;
            if (m_job.needDownload.isEmpty())
                check(i);
            else
                download(i);
        }
    }

    // Entry `i` no longer holds fetched bytes on disk.
    void releaseDisk(int i) { m_diskHeld -= std::exchange(m_entries[i].diskHold, 0); }

    // The kept chunks no entry after `i` is assembled from go once `i` is in place.
    void dropUsedChunks(int i, const QVector<ChunkEntry>& chunks)
    {
        if (!m_lastUse || m_chunkFolder.isEmpty())
            return;
        QStringList paths;
        for (const ChunkEntry& chunk : chunks) {
            if (m_lastUse->value(chunk.digest, std::numeric_limits<int>::max()) <= i)
                paths.append(KeptChunks::pathOf(m_chunkFolder, chunk));
        }
        if (!paths.isEmpty())
            m_drops.start([paths] {
                for (const QString& path : paths)
                    ::unlink(QFile::encodeName(path).constData());
            });
    }

    void check(int i)
    {
        Entry& e = m_entries[i];
        e.state = State::Checking;
        ++m_active;
        const int attempt = e.attempt;
        QThreadPool::globalInstance()->start([gate = m_gate, file = fileAt(i),
                                              destDir = m_job.destDir, index = m_job.installIndex,
                                              run = this, i, attempt] {
            const bool installed = fileInstalledAt(file, destDir, nullptr, { index });
            gate->post(run, [run, i, attempt, installed] { run->checked(i, attempt, installed); });
        });
    }

    void checked(int i, int attempt, bool installed)
    {
        Entry& e = m_entries[i];
        if (m_finished || e.attempt != attempt || e.state != State::Checking)
            return;
        --m_active;
        if (installed) {
            e.state = State::Skipped;
            releaseDisk(i);
        } else {
            download(i);
        }
        advance();
    }

    void download(int i)
    {
        Entry& e = m_entries[i];
        if (!m_areaOpened) {
            m_areaOpened = true;
            m_area = StagingArea::open(m_job.destDir);
            // Nothing can be written: every file would fail at its first byte, so none is
            // fetched.
            if (!m_area) {
                const int error = errno != 0 ? errno : EACCES;
                return finish(diskFailure(QDir(m_job.destDir).filePath(kStagingFolder), error));
            }
        }
        if (m_job.chunks && !e.packedOnly && m_area && !keptWholeOnDisk(i))
            return assembleFromChunks(i);
        if (const int twin = earlierTwin(i); twin >= 0)
            return waitForTwin(i, twin);
        if (const auto delta = deltaFor(i); delta
            && SourceCost::cheapest({ std::nullopt, packedNeed(i), deltaNeed(*delta) })
                == SourceCost::Source::Delta) {
            ++m_active;
            return fromDelta(i, *delta);
        }
        const int attempt = e.attempt;
        e.state = State::Loading;
        e.replyDone = e.reported = false;
        e.failure.reset();
        QByteArray validator;
        const KeptBytes kept = openKept(i, &validator);
        startJob(i, kept);
        ++m_active;
        if (e.keptWhole) {
            // An earlier run received all of it: decoded from disk, not fetched again.
            e.job->replayFirst([gate = m_gate, run = this, i, attempt] {
                gate->post(run, [run, i, attempt] { run->replayedWhole(i, attempt); });
            });
            return;
        }
        TransportFailure refusal;
        Transfer* reply
            = m_installer->m_request(downloadLocation(m_job.packageUrl, fileAt(i)), &refusal);
        if (!reply) {
            // Refused without a request: a transport failure, given its verdict in turn.
            e.failure = refusal;
            e.replyDone = true;
            QMetaObject::invokeMethod(
                this,
                [this, i, attempt] {
                    if (!m_finished && m_entries[i].attempt == attempt) {
                        drop(i);
                        judged(i, { Verdict::TransportFailed, 0, 0, {} });
                    }
                },
                Qt::QueuedConnection);
            return;
        }
        reply->setReadBufferSize(kReplyBuffer);
        // Nothing past the packed size is read: the document promises no more.
        if (fileAt(i).packedsize > 0)
            reply->setLimit(fileAt(i).packedsize);
        reply->setResumable(kept.replay, validator);
        e.reply = reply;
        connect(reply, &Transfer::readyRead, this, [this, i] { pump(i); });
        connect(reply, &Transfer::restarted, this, [this, i] { beginAgain(i); });
        connect(reply, &Transfer::finished, this, [this, i, reply] { replyFinished(i, reply); });
        if (kept.replay == 0)
            return reply->start();
        e.job->replayFirst(
            [gate = m_gate, run = this, i, attempt, reply = QPointer<Transfer>(reply)] {
                gate->post(run, [run, i, attempt, reply] {
                    if (reply && !reply->isFinished() && !run->m_finished
                        && run->m_entries[i].attempt == attempt)
                        reply->start();
                });
            });
    }

    // An earlier entry of this run whose packed file and bytes are entry `i`'s: it is fetched
    // once, and `i` is a copy of it once it is in place. -1 when there is none (`i` is then
    // the one later entries copy).
    int earlierTwin(int i)
    {
        Entry& e = m_entries[i];
        if (e.noTwin || !m_area)
            return -1;
        const VelFile& file = fileAt(i);
        const QString key = file.url + u'\n' + file.packedhash + u'\n' + file.unpackedhash + u'\n'
            + QString::number(file.unpackedsize);
        const auto found = m_packedBy.constFind(key);
        if (found == m_packedBy.cend() || *found >= i) {
            m_packedBy.insert(key, i);
            return -1;
        }
        const Entry& twin = m_entries[*found];
        if (twin.state == State::Loading || twin.state == State::Loaded || twin.placed)
            return *found;
        m_packedBy.insert(key, i); // that one was not fetched: this one is, for the later ones
        return -1;
    }

    void waitForTwin(int i, int twin)
    {
        Entry& e = m_entries[i];
        e.state = State::Loading;
        e.twin = twin;
        e.received = 0;
        e.replyDone = e.reported = false;
        e.failure.reset();
        ++m_active;
        if (m_entries[twin].placed)
            return copyFromTwin(i);
        if (!m_waitingFor[twin].contains(i))
            m_waitingFor[twin].append(i);
    }

    // Entry `i` from the file its twin put in place, checked by size and digest as it is copied.
    void copyFromTwin(int i)
    {
        Entry& e = m_entries[i];
        if (m_finished || e.state != State::Loading || e.twin < 0 || !m_area)
            return;
        const int attempt = e.attempt;
        e.work = std::make_shared<ChunkWork>();
        stage(i, e.work->staged);
        QThreadPool::globalInstance()->start(
            [gate = m_gate, run = this, i, attempt, work = e.work, area = m_area,
             name = QStringLiteral("%1-%2-%3").arg(i).arg(attempt).arg(e.restarts),
             source = m_entries[e.twin].destPath, file = fileAt(i)]() mutable {
                AssemblyResult result;
                if (!work->staged.create(area->pathFor(name))) {
                    result.writeError = work->staged.errorNumber();
                } else {
                    const int fd = ::open(QFile::encodeName(source).constData(),
                                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                    Sha256 hash;
                    qint64 copied = 0;
                    QByteArray buffer(int(kReadChunk), Qt::Uninitialized);
                    ssize_t got = fd >= 0 ? 0 : -1;
                    while (fd >= 0 && (got = ::read(fd, buffer.data(), size_t(buffer.size()))) > 0
                           && copied + got <= file.unpackedsize) {
                        hash.add(buffer.constData(), got);
                        copied += got;
                        if (!work->staged.write(buffer.constData(), got)) {
                            result.writeError = work->staged.errorNumber();
                            break;
                        }
                    }
                    if (fd >= 0)
                        ::close(fd);
                    if (result.writeError != 0) {
                    } else if (got != 0 || copied != file.unpackedsize
                               || !digestMatches(hash.hex(), file.unpackedhash)) {
                        result.why = QStringLiteral("its copy in place changed");
                    } else if (!work->staged.finish()) {
                        result.writeError = work->staged.errorNumber();
                    } else {
                        result.ok = true;
                    }
                }
                if (!result.ok)
                    work->staged.discard();
                area.reset();
                work.reset();
                gate->post(run, [run, i, attempt, result] { run->copied(i, attempt, result); });
            });
    }

    void copied(int i, int attempt, const AssemblyResult& result)
    {
        Entry& e = m_entries[i];
        if (m_finished || e.attempt != attempt || e.state != State::Loading || e.twin < 0)
            return;
        if (result.ok)
            return judged(i, { Verdict::Installed, 0, 0, {} });
        if (result.writeError != 0)
            return judged(i, { Verdict::WriteFailed, 0, result.writeError, {} });
        // Changed under us: the entry is fetched after all.
        e.twin = -1;
        e.noTwin = true;
        e.work.reset();
        --m_active;
        download(i);
    }

    // What a worker learned of the installation's chunks before the first file starts.
    struct PreparedChunks
    {
        std::shared_ptr<const ChunkCatalog> catalog; // none: the index is damaged
        QString why; // its damage
        std::shared_ptr<const LocalChunks> local; // chunks of the installed files
        QHash<QByteArray, qint64> kept; // sizes of the chunks an earlier run fetched
        bool counted = false; // the estimates below are known
        qint64 total = 0;
        qint64 keptTotal = 0; // stored bytes of the kept chunks the files use: done already
        std::vector<qint64> estimates;
        std::vector<qint64> holds; // the estimates of files from chunks; 0 for the others
        QHash<QByteArray, int> lastUse; // the last entry each chunk is assembled into
        qint64 window = 0; // the largest estimate: fetched bytes held on disk at once
        qint64 spaceNeeded = 0; // the files' own, as the first check asked
        qint64 free = -1;
    };

    // The installation's chunks, read on a worker so that a large index never holds the GUI
    // thread: the catalog of the index (read once), what the installed files hold, what an
    // earlier run fetched (chunks the index no longer lists go), and, when each entry's need is
    // known, the bytes still to fetch as the progress total.
    void prepareChunks()
    {
        const QString kept = QFileInfo(m_keptFolder).isDir()
            ? KeptDownloads::chunkFolder(m_keptFolder, false)
            : QString();
        const bool count
            = !m_job.needDownload.isEmpty() && m_job.index == 0 && m_job.donePacked == 0;
        QThreadPool::globalInstance()->start(
            [gate = m_gate, run = this, chunks = m_job.chunks, installIndex = m_job.installIndex,
             destDir = m_job.destDir, files = m_job.files, need = m_job.needDownload, kept, count] {
                auto prepared = std::make_shared<PreparedChunks>();
                prepared->local = std::make_shared<const LocalChunks>(
                    installIndex ? localChunksOf(*installIndex, destDir) : LocalChunks());
                auto catalog = std::make_shared<ChunkCatalog>();
                if (catalog->read(chunks->index, &prepared->why))
                    prepared->catalog = catalog;
                if (prepared->catalog && !need.isEmpty())
                    prepared->local = withOldBytes(prepared->local, *catalog, files, need, destDir);
                QHash<QByteArray, qint64>& keptSizes = prepared->kept;
                keptSizes = KeptChunks::list(kept);
                if (!keptSizes.isEmpty()) {
                    QSet<QByteArray> digests;
                    for (auto it = keptSizes.cbegin(); it != keptSizes.cend(); ++it)
                        digests.insert(it.key());
                    const QSet<QByteArray> listed
                        = prepared->catalog ? catalog->listed(digests) : QSet<QByteArray>();
                    KeptChunks::keepOnly(kept, listed);
                    keptSizes.removeIf([&](const auto& it) { return !listed.contains(it.key()); });
                }
                if (count && prepared->catalog) {
                    countChunks(*prepared, *chunks, files, need, keptSizes);
                    prepared->spaceNeeded = Installer::spaceNeeded(files, need, destDir);
                    prepared->free = freeSpaceAt(destDir);
                }
                gate->post(run, [run, prepared] { run->chunksPrepared(*prepared); });
            });
    }

    // What `local` holds, and the chunks of the old bytes of each file to download that the
    // install index has no chunks for: only the files the installation changes are read.
    static std::shared_ptr<const LocalChunks>
    withOldBytes(const std::shared_ptr<const LocalChunks>& local, const ChunkCatalog& catalog,
                 const QVector<VelFile>& files, const QVector<bool>& need, const QString& destDir)
    {
        QSet<QString> known;
        for (const LocalChunk& chunk : *local)
            known.insert(QDir::cleanPath(chunk.path));
        QStringList paths;
        for (qsizetype i = 0; i < files.size(); ++i) {
            if (!need.value(i))
                continue;
            const QString path = QDir::cleanPath(destinationPath(destDir, files.at(i).localfile));
            if (!path.isEmpty() && !known.contains(path) && QFileInfo(path).isFile())
                paths.append(path);
        }
        if (paths.isEmpty())
            return local;
        auto more = std::make_shared<LocalChunks>(*local);
        addOldBytes(more.get(), catalog, destDir, paths);
        return more;
    }

    // The stored bytes of the chunks the files to download lack, each counted once; a file the
    // index does not list, or whose packed file costs less than its chunks, counts with its
    // packed size. Kept chunks they use count as done, so an interrupted installation's progress
    // goes on from where it was.
    static void countChunks(PreparedChunks& prepared, const InstallChunks& index,
                            const QVector<VelFile>& files, const QVector<bool>& need,
                            const QHash<QByteArray, qint64>& kept)
    {
        prepared.counted = true;
        prepared.estimates.assign(size_t(files.size()), 0);
        prepared.holds.assign(size_t(files.size()), 0);
        QHash<QByteArray, bool> counted;
        QVector<ChunkEntry> chunks;
        for (qsizetype i = 0; i < files.size(); ++i) {
            if (!need.value(i))
                continue;
            const VelFile& file = files.at(i);
            qint64& estimate = prepared.estimates[size_t(i)];
            bool listed = prepared.catalog->chunksOf(rawBytesOf(file.unpackedhash),
                                                     file.unpackedsize, &chunks);
            QSet<QByteArray> lacking; // counted with this file
            QSet<QByteArray> fetched; // of those, the ones not kept
            qint64 keptBytes = 0;
            if (listed) {
                // Files of the same bytes share their chunks; the first one fetches them.
                for (const ChunkEntry& chunk : std::as_const(chunks)) {
                    if (prepared.local->contains(chunk.digest) || counted.contains(chunk.digest)
                        || lacking.contains(chunk.digest))
                        continue;
                    lacking.insert(chunk.digest);
                    if (kept.value(chunk.digest, -1) == qint64(chunk.storedSize)) {
                        keptBytes = addSizes(keptBytes, chunk.storedSize);
                    } else {
                        estimate = addSizes(estimate, chunk.storedSize);
                        fetched.insert(chunk.digest);
                    }
                }
                // As the installation will choose, its kept packed bytes aside.
                if (!index.always) {
                    const SourceCost::Need fromChunks { estimate,
                                                        SourceCost::chunkRequests(
                                                            chunks, fetched,
                                                            index.streams && chunks.size() > 1,
                                                            ChunkFetcher::kRunBytes) };
                    const SourceCost::Need fromPacked { std::max<qint64>(file.packedsize, 0), 1 };
                    listed = SourceCost::cheapest({ fromChunks, fromPacked, std::nullopt })
                        == SourceCost::Source::Chunks;
                }
            }
            if (!listed) {
                estimate = std::max<qint64>(file.packedsize, 0);
            } else {
                for (const ChunkEntry& chunk : std::as_const(chunks))
                    prepared.lastUse.insert(chunk.digest, int(i));
                for (const QByteArray& digest : std::as_const(lacking))
                    counted.insert(digest, true);
                prepared.keptTotal = addSizes(prepared.keptTotal, keptBytes);
            }
            prepared.total = addSizes(prepared.total, estimate);
            // Packed sizes are left out, as the first check leaves them out: a document may
            // claim anything.
            if (listed) {
                prepared.holds[size_t(i)] = estimate;
                prepared.window = std::max(prepared.window, estimate);
            }
        }
    }

    void chunksPrepared(const PreparedChunks& prepared)
    {
        if (m_finished)
            return;
        m_catalog = prepared.catalog;
        m_local = prepared.local;
        m_keptChunks = std::make_shared<const QHash<QByteArray, qint64>>(prepared.kept);
        if (!m_catalog) {
            qWarning("Installing from packed files: %s", qUtf8Printable(prepared.why));
            m_fallbackLogged = true;
            for (Entry& e : m_entries)
                e.packedOnly = true;
        } else if (prepared.counted) {
            m_chunkTotal = true;
            m_total = std::max<qint64>(addSizes(prepared.total, prepared.keptTotal), 1);
            m_donePacked = addSizes(m_donePacked, prepared.keptTotal);
            for (int i = 0; i < count(); ++i) {
                m_entries[i].estimate = prepared.estimates[size_t(i)];
                m_entries[i].hold = prepared.holds[size_t(i)];
            }
            m_lastUse = std::make_shared<const QHash<QByteArray, int>>(prepared.lastUse);
            // Fetched bytes wait on disk until their file is in place: beside the files, the
            // disk holds at most the largest file's, as admission keeps it.
            m_window = std::max<qint64>(prepared.window, 1);
            const qint64 needed = addSizes(prepared.spaceNeeded, prepared.window);
            if (prepared.free >= 0 && prepared.free < needed) {
                const QString text = notEnoughSpace(needed, prepared.free, m_job.destDir);
                qWarning("%s", qUtf8Printable(text));
                return finish({ false, text });
            }
        }
        advance();
    }

    bool ensureChunkFolder()
    {
        if (std::exchange(m_chunkFolderMade, true))
            return !m_chunkFolder.isEmpty();
        if (!m_keptMade) {
            m_keptMade = true;
            m_keptFolder = KeptDownloads::folder(m_job.destDir, m_job.packageUrl, true);
        }
        m_chunkFolder = KeptDownloads::chunkFolder(m_keptFolder, true);
        if (m_chunkFolder.isEmpty())
            return false;
        m_fetcher = new ChunkFetcher(m_installer->m_request, m_job.chunks->storeBase, m_chunkFolder,
                                     this);
        m_fetcher->setDiskFailed([this](const QString& path, int error) {
            if (!m_finished && m_head < count())
                sourceFailed(m_head, Fault::Disk, path, nullptr, error);
        });
        return true;
    }

    // Entry `i` from its chunks: its list read from the index and the chunks it lacks found on a
    // worker, those fetched here, the file assembled on a worker again.
    void assembleFromChunks(int i)
    {
        Entry& e = m_entries[i];
        e.state = State::Loading;
        e.chunked = true;
        e.replyDone = e.reported = false;
        e.failure.reset();
        e.received = e.cost = 0;
        e.waiting = 0;
        if (!m_chunkTotal)
            e.estimate = std::max<qint64>(fileAt(i).packedsize, 0);
        ++m_active;
        if (!ensureChunkFolder())
            return sourceFailed(i, QStringLiteral("no folder for chunks in the staging area"));
        const int attempt = e.attempt;
        QThreadPool::globalInstance()->start([gate = m_gate, run = this, i, attempt,
                                              catalog = m_catalog, local = m_local,
                                              kept = m_keptChunks, file = fileAt(i)] {
            QVector<ChunkEntry> list;
            const bool listed
                = catalog->chunksOf(rawBytesOf(file.unpackedhash), file.unpackedsize, &list);
            const QString why
                = listed ? QString() : QStringLiteral("the chunk index does not list it");
            QVector<ChunkEntry> missing;
            if (listed)
                missing = chunksToFetch(list, *local, *kept);
            gate->post(run,
                       [run, i, attempt, listed, list = std::move(list),
                        missing = std::move(missing),
                        why] { run->planned(i, attempt, listed, list, missing, why); });
        });
    }

    bool isCurrentChunked(int i, int attempt) const
    {
        const Entry& e = m_entries[i];
        return !m_finished && e.attempt == attempt && e.state == State::Loading && e.chunked;
    }

    void planned(int i, int attempt, bool listed, const QVector<ChunkEntry>& list,
                 const QVector<ChunkEntry>& missing, const QString& why)
    {
        if (!isCurrentChunked(i, attempt))
            return;
        if (!listed)
            return sourceFailed(i, why);
        Entry& e = m_entries[i];
        e.chunks = list;
        for (const ChunkEntry& chunk : missing)
            e.cost = addSizes(e.cost, chunk.storedSize);
        e.waiting = missing.size();
        if (missing.isEmpty())
            return assemble(i);
        // The cheapest of its sources: the chunks it lacks (those an earlier file of this run
        // asked for come once), its packed file, a delta from the installed file.
        QSet<QByteArray> lacking;
        SourceCost::Need chunks;
        for (const ChunkEntry& chunk : missing) {
            if (m_askedChunks.contains(chunk.digest))
                continue;
            lacking.insert(chunk.digest);
            chunks.bytes = addSizes(chunks.bytes, chunk.storedSize);
        }
        const bool streams
            = m_job.chunks->streams && list.size() > 1 && !m_fetcher->streamsFailed();
        chunks.requests
            = SourceCost::chunkRequests(list, lacking, streams, ChunkFetcher::kRunBytes);
        const auto delta = deltaFor(i);
        // ZEPHYN_CHUNKS=always: the packed file only when its chunks cannot be had.
        const auto source = SourceCost::cheapest(
            { chunks, m_job.chunks->always ? std::optional<SourceCost::Need>() : packedNeed(i),
              delta ? deltaNeed(*delta) : std::optional<SourceCost::Need>() });
        if (source == SourceCost::Source::Delta) {
            e.chunked = false;
            return fromDelta(i, *delta);
        }
        if (source == SourceCost::Source::Packed)
            return fromPacked(i);
        lacking.clear();
        // In the file's order, with their places in its chunk stream: runs of them are one
        // request each.
        for (const ChunkEntry& chunk : missing) {
            lacking.insert(chunk.digest);
            m_askedChunks.insert(chunk.digest);
        }
        QVector<ChunkFetcher::Wanted> wanted;
        wanted.reserve(missing.size());
        qint64 offset = 0;
        for (const ChunkEntry& chunk : list) {
            if (lacking.remove(chunk.digest)) {
                wanted.append({ chunk, offset,
                                [this, i, attempt, size = chunk.storedSize](
                                    bool ok, const QString& why, const TransportFailure* stopped) {
                                    fetched(i, attempt, size, ok, why, stopped);
                                } });
            }
            offset += chunk.storedSize;
        }
        const QUrl stream = m_job.chunks->streams && list.size() > 1
            ? m_job.chunks->storeBase.resolved(
                QUrl(chunkStreamLocation(rawBytesOf(fileAt(i).unpackedhash))))
            : QUrl();
        m_fetcher->fetch(fetchOwner(i, attempt), wanted, stream);
    }

    void fetched(int i, int attempt, qint64 size, bool ok, const QString& why,
                 const TransportFailure* failure)
    {
        if (!isCurrentChunked(i, attempt))
            return;
        Entry& e = m_entries[i];
        if (!ok)
            return sourceFailed(i, why, failure);
        e.received = addSizes(e.received, size);
        reportTransfer(i);
        if (--e.waiting == 0)
            assemble(i);
    }

    void assemble(int i)
    {
        Entry& e = m_entries[i];
        const int attempt = e.attempt;
        e.work = std::make_shared<ChunkWork>();
        stage(i, e.work->staged);
        QThreadPool::globalInstance()->start(
            [gate = m_gate, run = this, i, attempt, work = e.work, area = m_area,
             name = QStringLiteral("%1-%2-%3").arg(i).arg(attempt).arg(e.restarts), list = e.chunks,
             local = m_local, folder = m_chunkFolder, file = fileAt(i)]() mutable {
                AssemblyResult result;
                AssemblyCounts counts;
                if (!work->staged.create(area->pathFor(name))) {
                    result.writeError = work->staged.errorNumber();
                } else {
                    const QString digest
                        = assembleChunks(list, *local, folder, &work->staged, &counts, &result.why);
                    if (digest.isEmpty()) {
                        result.writeError = work->staged.errorNumber();
                    } else if (counts.written != file.unpackedsize
                               || !digestMatches(digest, file.unpackedhash)) {
                        result.why = QStringLiteral("its chunks make another file than the "
                                                    "document lists");
                    } else if (!work->staged.finish()) {
                        result.writeError = work->staged.errorNumber();
                    } else {
                        result.ok = true;
                    }
                }
                if (!result.ok)
                    work->staged.discard();
                // The installation, not this worker, is the last to hold the area.
                area.reset();
                work.reset();
                gate->post(run, [run, i, attempt, result] { run->assembled(i, attempt, result); });
            });
    }

    void assembled(int i, int attempt, const AssemblyResult& result)
    {
        if (!isCurrentChunked(i, attempt))
            return;
        const qint64 cost = m_entries[i].cost;
        if (result.ok)
            return judged(i, { Verdict::Installed, cost, 0, {} });
        if (result.writeError != 0)
            return judged(i, { Verdict::WriteFailed, cost, result.writeError, {} });
        sourceFailed(i, result.why);
    }

    // Why a source gave no file.
    enum class Fault
    {
        Server, // the server's answer, or none: unreachable when `failure` says so
        Data, // what came is not what the index promises, or is missing
        Disk, // a write of ours failed
        Stopped, // the launcher stopped the transfer
    };

    void sourceFailed(int i, const QString& why, const TransportFailure* failure = nullptr)
    {
        const Fault fault = !failure ? Fault::Data
            : failure->stopped       ? Fault::Stopped
                                     : Fault::Server;
        sourceFailed(i, fault, why, failure);
    }

    // The one place that decides what follows when a source of entry `i` gives no file: the
    // next source, or the end of the installation. A disk that failed fails every source: the
    // installation ends at once (`why` is then the file, `error` the system's reason). A server
    // that did not answer (silent, refusing) has had the whole budget of attempts of that source:
    // another source on the same server would only wait as long again, so the file fails with
    // that failure, and nothing after it starts. So does a transfer the launcher stopped. Other
    // failures (a missing or damaged chunk, a stream without ranges) are the source's, and the
    // next one is tried.
    void sourceFailed(int i, Fault fault, const QString& why, const TransportFailure* failure,
                      int error = 0)
    {
        Entry& e = m_entries[i];
        if (fault == Fault::Disk)
            return finish(diskFailure(why, error));
        if (failure
            && (fault == Fault::Stopped
                || (failure->unreachable
                    && sameServer(QUrl(failure->location),
                                  downloadLocation(m_job.packageUrl, fileAt(i)))))) {
            e.failure = *failure;
            e.replyDone = true;
            if (failure->unreachable)
                m_limit = std::min(m_limit, i + 1);
            drop(i);
            return judged(i, { Verdict::TransportFailed, e.received, 0, {} });
        }
        fallBack(i, why);
    }

    // Entry `i` from its packed file, which costs less than its chunks: chosen, not a failure.
    void fromPacked(int i)
    {
        Entry& e = m_entries[i];
        ++e.attempt;
        e.chunked = false;
        e.packedOnly = true;
        if (m_chunkTotal)
            m_total = addSizes(m_total - e.estimate, std::max<qint64>(fileAt(i).packedsize, 0));
        --m_active;
        download(i);
    }

    // Entry `i` comes from its packed file after all, as without chunks; said once per
    // installation, however many files and chunks it concerns.
    void fallBack(int i, const QString& why)
    {
        Entry& e = m_entries[i];
        if (e.viaDelta) {
            // The other sources, as if there were no delta.
            qWarning("Installing %s without its delta: %s", qUtf8Printable(fileAt(i).localfile),
                     qUtf8Printable(why));
            drop(i);
            e.viaDelta = false;
            e.noDelta = true;
            e.delta.clear();
            if (m_chunkTotal)
                m_total = addSizes(m_total - e.estimate, std::max<qint64>(e.cost, 0));
            e.estimate = m_chunkTotal ? e.cost : 0;
            --m_active;
            return download(i);
        }
        if (!std::exchange(m_fallbackLogged, true))
            qWarning("Installing %s from its packed file: %s", qUtf8Printable(fileAt(i).localfile),
                     qUtf8Printable(why));
        if (m_fetcher)
            m_fetcher->cancel(fetchOwner(i, e.attempt));
        ++e.attempt;
        e.chunked = false;
        e.packedOnly = true;
        e.work.reset();
        if (m_chunkTotal)
            m_total = addSizes(m_total - e.estimate, std::max<qint64>(fileAt(i).packedsize, 0));
        --m_active;
        download(i);
    }

    // The delta that makes entry `i` from its installed bytes: listed for the digest the install
    // index holds for the file, whose stamp then spares hashing it again.
    std::optional<DeltaChoice> deltaFor(int i) const
    {
        const VelFile& file = fileAt(i);
        if (!m_job.deltas || !m_job.installIndex || m_entries[i].noDelta || !m_area
            || file.unpackedsize <= 0 || file.unpackedsize > kDeltaFileLimit)
            return std::nullopt;
        const std::optional<IndexEntry> installed
            = m_job.installIndex->entry(InstallIndex::keyOf(file.localfile));
        if (!installed)
            return std::nullopt;
        const QByteArray from(reinterpret_cast<const char*>(installed->sha256.data()),
                              qsizetype(installed->sha256.size()));
        const auto found
            = m_job.deltas->records.constFind(deltaKey(from, rawBytesOf(file.unpackedhash)));
        if (found == m_job.deltas->records.cend() || found->size > kDeltaSizeLimit)
            return std::nullopt;
        return DeltaChoice { *found, installed->stamp };
    }

    // What the packed file needs: what is still to fetch of it, in one request unless an
    // earlier run kept all of it (then it is decoded from disk).
    SourceCost::Need packedNeed(int i) const
    {
        const qint64 bytes = packedCost(i);
        return { bytes, bytes > 0 || !keptWholeOnDisk(i) ? 1 : 0 };
    }

    static SourceCost::Need deltaNeed(const DeltaChoice& choice)
    {
        return { choice.record.size, 1 };
    }

    // What the packed file still costs: its size less what an earlier run kept of it.
    qint64 packedCost(int i) const
    {
        const VelFile& file = fileAt(i);
        const qint64 size = std::max<qint64>(file.packedsize, 0);
        if (m_keptFolder.isEmpty() || size < kKeepFrom || !isDigestText(file.packedhash))
            return size;
        const QString path = m_keptFolder + u'/' + file.packedhash;
        struct stat info
        {
        };
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)
            || info.st_size > size || QFileInfo(path + QStringLiteral(".validator")).size() <= 0)
            return size;
        return size - info.st_size;
    }

    // Entry `i` from a delta applied to its installed file: the delta fetched whole (no more than
    // its listed size), then checked and applied on a worker.
    void fromDelta(int i, const DeltaChoice& choice)
    {
        Entry& e = m_entries[i];
        e.state = State::Loading;
        e.viaDelta = true;
        e.replyDone = e.reported = false;
        e.failure.reset();
        e.received = 0;
        e.delta.clear();
        // The progress total counts the delta instead of what the file counted with.
        if (m_chunkTotal)
            m_total = addSizes(m_total - e.estimate, choice.record.size);
        e.estimate = m_chunkTotal ? choice.record.size : std::max<qint64>(fileAt(i).packedsize, 0);
        e.deltaChoice = choice;
        if (admitDelta(i))
            fetchDelta(i);
    }

    // A delta is held whole in memory until it is applied: it counts in the budget the decoders'
    // windows share, and waits, as they do, unless its file is the one in line.
    bool admitDelta(int i)
    {
        Entry& e = m_entries[i];
        const quint64 memory = quint64(std::max<qint64>(e.deltaChoice.record.size, 0));
        if (i != m_head && m_memoryInUse > 0 && m_memoryInUse + memory > m_budget) {
            e.held = true;
            return false;
        }
        e.held = false;
        e.memory = memory;
        m_memoryInUse += memory;
        return true;
    }

    void fetchDelta(int i)
    {
        Entry& e = m_entries[i];
        const DeltaChoice choice = e.deltaChoice;
        const QUrl url = m_job.deltas->storeBase.resolved(
            QUrl(deltaLocation(choice.record.from, choice.record.to)));
        TransportFailure refusal;
        Transfer* reply = m_installer->m_request(url, &refusal);
        if (!reply)
            return sourceFailed(i, refusal.text);
        reply->setReadBufferSize(kReplyBuffer);
        reply->setLimit(choice.record.size);
        e.reply = reply;
        const int attempt = e.attempt;
        connect(reply, &Transfer::readyRead, this, [this, i, reply] {
            Entry& entry = m_entries[i];
            if (m_finished || entry.reply != reply || !entry.viaDelta)
                return;
            entry.delta += reply->read(reply->bytesAvailable());
            entry.received = entry.delta.size();
            reportTransfer(i);
        });
        connect(reply, &Transfer::finished, this, [this, i, attempt, reply, choice] {
            Entry& entry = m_entries[i];
            if (m_finished || entry.reply != reply || entry.attempt != attempt || !entry.viaDelta)
                return;
            entry.reply = nullptr;
            reply->disconnect(this);
            reply->deleteLater();
            if (reply->failure()) {
                const TransportFailure failure = *reply->failure();
                return sourceFailed(i, failure.text, &failure);
            }
            entry.delta += reply->read(reply->bytesAvailable());
            entry.received = entry.delta.size();
            reportTransfer(i);
            if (entry.delta.size() != choice.record.size)
                return sourceFailed(i, QStringLiteral("its delta is shorter than listed"));
            applyDeltaOf(i, choice);
        });
        reply->start();
    }

    void applyDeltaOf(int i, const DeltaChoice& choice)
    {
        Entry& e = m_entries[i];
        const int attempt = e.attempt;
        e.work = std::make_shared<ChunkWork>();
        stage(i, e.work->staged);
        QThreadPool::globalInstance()->start(
            [gate = m_gate, run = this, i, attempt, work = e.work, area = m_area,
             name = QStringLiteral("%1-%2-%3").arg(i).arg(attempt).arg(e.restarts),
             delta = std::exchange(e.delta, QByteArray()), choice, oldPath = e.destPath,
             file = fileAt(i)]() mutable {
                AssemblyResult result;
                if (sha256Hex(delta) != choice.record.sha256) {
                    result.why = QStringLiteral("its delta is not the one the delta list names");
                } else if (!work->staged.create(area->pathFor(name))) {
                    result.writeError = work->staged.errorNumber();
                } else {
                    const DeltaOutcome applied
                        = applyDelta(oldPath, choice.record.from, choice.stamp, delta,
                                     file.unpackedsize, work->staged.descriptor());
                    if (applied.ok)
                        work->staged.countMapped(file.unpackedsize);
                    if (applied.writeError != 0)
                        result.writeError = applied.writeError;
                    else if (!applied.ok)
                        result.why = applied.why;
                    else if (!digestMatches(applied.digest, file.unpackedhash))
                        result.why = QStringLiteral("its delta makes another file than the "
                                                    "document lists");
                    else if (!work->staged.finish())
                        result.writeError = work->staged.errorNumber();
                    else
                        result.ok = true;
                }
                if (!result.ok)
                    work->staged.discard();
                delta.clear();
                area.reset();
                work.reset();
                gate->post(run,
                           [run, i, attempt, result] { run->deltaApplied(i, attempt, result); });
            });
    }

    void deltaApplied(int i, int attempt, const AssemblyResult& result)
    {
        Entry& e = m_entries[i];
        if (m_finished || e.attempt != attempt || e.state != State::Loading || !e.viaDelta)
            return;
        if (result.ok)
            return judged(i, { Verdict::Installed, e.received, 0, {} });
        if (result.writeError != 0)
            return judged(i, { Verdict::WriteFailed, e.received, result.writeError, {} });
        sourceFailed(i, result.why);
    }

    // A new worker for entry `i`, with the kept bytes it goes on from.
    void startJob(int i, const KeptBytes& kept)
    {
        Entry& e = m_entries[i];
        const int attempt = e.attempt;
        e.received = kept.replay;
        e.pending.clear();
        e.budgeted = e.held = e.validatorSaved = false;
        e.job = std::make_shared<FileJob>(
            fileAt(i), m_area, QStringLiteral("%1-%2-%3").arg(i).arg(attempt).arg(e.restarts), kept,
            [gate = m_gate, run = this, i, attempt](const FileResult& result) {
                gate->post(run, [run, i, attempt, result] { run->loaded(i, attempt, result); });
            },
            [gate = m_gate, run = this, i, attempt] {
                gate->post(run, [run, i, attempt] { run->pumpIfCurrent(i, attempt); });
            });
        stage(i, e.job->staged());
    }

    // A staged file of entry `i`: its writes count as written; a small one is flushed with the
    // others judged beside it (flushJudged) rather than alone, since a flush costs a disk's round
    // trip whatever the size.
    void stage(int i, StagedFile& staged)
    {
        Entry& e = m_entries[i];
        staged.countWritesIn(m_written);
        e.flushLater = fileAt(i).unpackedsize >= 0 && fileAt(i).unpackedsize <= kFlushTogether;
        if (e.flushLater)
            staged.flushLater();
    }

    // Flushes the file system once for every small file judged so far and not yet flushed; their
    // renames wait for it, as each would wait for its own flush.
    void flushJudged()
    {
        if (m_flushing)
            return;
        QVector<std::pair<int, int>> batch; // entries and their attempts
        for (int j = m_head; j < std::min(m_next, count()); ++j) {
            const Entry& e = m_entries[j];
            if (e.state == State::Loaded && !e.flushed)
                batch.append({ j, e.attempt });
        }
        if (batch.isEmpty())
            return;
        m_flushing = true;
        QThreadPool::globalInstance()->start(
            [gate = m_gate, run = this, batch, folder = m_job.destDir] {
                const int error = syncFileSystemOf(folder);
                gate->post(run, [run, batch, error] { run->flushedJudged(batch, error); });
            });
    }

    void flushedJudged(const QVector<std::pair<int, int>>& batch, int error)
    {
        m_flushing = false;
        if (m_finished)
            return;
        for (const auto& [j, attempt] : batch) {
            Entry& e = m_entries[j];
            if (e.attempt != attempt || e.state != State::Loaded)
                continue;
            e.flushed = true;
            if (error != 0)
                e.result = { Verdict::WriteFailed, e.result.received, error, {} };
        }
        advance();
    }

    // Whether an earlier run kept all of entry `i`'s packed file: nothing to fetch that way.
    bool keptWholeOnDisk(int i) const
    {
        const VelFile& file = fileAt(i);
        if (m_keptFolder.isEmpty() || file.packedsize < kKeepFrom || !isDigestText(file.packedhash))
            return false;
        const QString path = m_keptFolder + u'/' + file.packedhash;
        struct stat info
        {
        };
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode)
            && info.st_size == file.packedsize
            && QFileInfo(path + QStringLiteral(".validator")).size() > 0;
    }

    // Opens the place where entry `i`'s packed bytes are kept, with what an earlier run left
    // there when that can be continued (`validator` then names the file it came from).
    KeptBytes openKept(int i, QByteArray* validator)
    {
        Entry& e = m_entries[i];
        const VelFile& file = fileAt(i);
        e.keeps = e.keptWhole = false;
        e.header.clear();
        if (file.packedsize < kKeepFrom || !isDigestText(file.packedhash))
            return {};
        if (!m_keptMade) {
            m_keptMade = true;
            m_keptFolder = KeptDownloads::folder(m_job.destDir, m_job.packageUrl, true);
        }
        if (m_keptFolder.isEmpty())
            return {};
        const QString path = m_keptFolder + u'/' + file.packedhash;
        KeptBytes kept;
        kept.limit = file.packedsize;
        // What stands there and is not ours (a link, a FIFO, a file linked elsewhere) goes.
        bool fresh = false;
        kept.fd = OwnFile::openOrCreate(path, &fresh);
        if (kept.fd < 0)
            return {};
        e.keeps = true;
        const QString validatorPath = path + QStringLiteral(".validator");
        if (!fresh)
            *validator
                = OwnFile::read(validatorPath, kValidatorLimit).value_or(QByteArray()).trimmed();
        // Anything else than a validator is never sent: the download begins anew.
        if (!Transfer::isValidator(*validator))
            validator->clear();
        struct stat info
        {
        };
        QByteArray header(kLzmaAloneHeaderSize, '\0');
        if (!validator->isEmpty() && ::fstat(kept.fd, &info) == 0 && S_ISREG(info.st_mode)
            && info.st_size >= kLzmaAloneHeaderSize && info.st_size <= file.packedsize
            && ::pread(kept.fd, header.data(), size_t(header.size()), 0) == header.size()) {
            kept.replay = info.st_size;
            e.header = header;
            e.validatorSaved = true;
            e.keptWhole = kept.replay == file.packedsize;
            return kept;
        }
        validator->clear();
        if (::ftruncate(kept.fd, 0) != 0)
            qWarning("Cannot empty kept download bytes: %s", std::strerror(errno));
        return kept;
    }

    // The kept bytes of entry `i` were the whole packed file and its worker has read them: no
    // more will come.
    void replayedWhole(int i, int attempt)
    {
        Entry& e = m_entries[i];
        if (m_finished || e.attempt != attempt || e.state != State::Loading || !e.job)
            return;
        e.replyDone = true;
        if (!e.budgeted)
            budget(i);
        endIfDrained(i);
    }

    // The server sends entry `i` from its first byte again: what its worker had goes.
    void beginAgain(int i)
    {
        Entry& e = m_entries[i];
        if (m_finished || e.state != State::Loading || !e.job)
            return;
        e.job->cancel();
        m_memoryInUse -= std::exchange(e.memory, 0);
        ++e.restarts;
        KeptBytes kept;
        if (e.keeps) {
            KeptDownloads::forget(m_keptFolder, fileAt(i).packedhash);
            QByteArray ignored;
            kept = openKept(i, &ignored);
        }
        startJob(i, kept);
    }

    // The validator of a file whose bytes are kept goes beside them, once its first bytes came.
    void saveValidator(int i)
    {
        Entry& e = m_entries[i];
        if (e.validatorSaved || !e.keeps || !e.reply)
            return;
        e.validatorSaved = true;
        const QByteArray validator = e.reply->validator();
        if (validator.isEmpty()) {
            e.job->stopKeeping();
            return;
        }
        if (!OwnFile::write(m_keptFolder + u'/' + fileAt(i).packedhash
                                + QStringLiteral(".validator"),
                            validator))
            e.job->stopKeeping();
    }

    void forgetKept(int i)
    {
        if (m_entries[i].keeps)
            KeptDownloads::forget(m_keptFolder, fileAt(i).packedhash);
    }

    void pumpIfCurrent(int i, int attempt)
    {
        if (!m_finished && m_entries[i].attempt == attempt && m_entries[i].state == State::Loading)
            pump(i);
    }

    // Moves what a reply holds to the file's worker, as far as the worker keeps up.
    void pump(int i)
    {
        Entry& e = m_entries[i];
        if (m_finished || e.state != State::Loading || !e.job)
            return;
        bool arrived = false;
        while (!e.held && e.reply && e.reply->bytesAvailable() > 0) {
            if (e.budgeted && !e.job->wantsMore())
                break;
            const QByteArray chunk = e.reply->read(std::min(e.reply->bytesAvailable(), kReadChunk));
            if (chunk.isEmpty())
                break;
            saveValidator(i);
            e.received += chunk.size();
            arrived = true;
            if (e.budgeted) {
                e.job->push(chunk);
                continue;
            }
            e.pending += chunk;
            if (e.pending.size() >= kLzmaAloneHeaderSize || !e.header.isEmpty())
                budget(i);
        }
        if (arrived)
            reportTransfer(i);
        endIfDrained(i);
    }

    // Memory for the decoder the header asks for: the file in line always gets it, the others
    // only within the budget.
    void budget(int i)
    {
        Entry& e = m_entries[i];
        const QByteArray& header = e.header.isEmpty() ? e.pending : e.header;
        const quint64 memory = LzmaAloneDecoder::memoryFor(
            header.constData(), quint64(std::max<qint64>(fileAt(i).unpackedsize, 0)));
        if (i != m_head && m_memoryInUse > 0 && m_memoryInUse + memory > m_budget) {
            e.held = true;
            return;
        }
        e.held = false;
        e.budgeted = true;
        e.memory = memory;
        m_memoryInUse += memory;
        e.job->push(std::exchange(e.pending, QByteArray()));
    }

    void release(int i)
    {
        Entry& e = m_entries[i];
        m_memoryInUse -= std::exchange(e.memory, 0);
        // Files held back for memory may go on now, in list order.
        for (int j = m_head; j < m_next && j < count(); ++j) {
            if (m_entries[j].held && m_entries[j].state == State::Loading
                && m_entries[j].viaDelta) {
                if (admitDelta(j))
                    fetchDelta(j);
            } else if (m_entries[j].held && m_entries[j].state == State::Loading) {
                budget(j);
                if (!m_entries[j].held)
                    pump(j);
            }
        }
    }

    void replyFinished(int i, Transfer* reply)
    {
        Entry& e = m_entries[i];
        if (m_finished || e.reply != reply)
            return;
        e.replyDone = true;
        if (reply->failure()) {
            // The transport's failure comes first in the checks' order: nothing the worker could
            // still find changes the verdict, so it is given now, without waiting for it.
            e.failure = *reply->failure();
            // What arrived before the failure is kept for a later run to go on from.
            while (e.budgeted && e.job && reply->bytesAvailable() > 0) {
                const QByteArray chunk = reply->read(kReadChunk);
                e.received += chunk.size();
                e.job->push(chunk);
            }
            e.received += reply->bytesAvailable();
            reportTransfer(i);
            drop(i);
            judged(i, { Verdict::TransportFailed, e.received, 0, {} });
            return;
        }
        pump(i);
        // The network reports once more when a transfer ends, empty or not.
        reportTransfer(i);
    }

    void endIfDrained(int i)
    {
        Entry& e = m_entries[i];
        if (!e.replyDone || e.held || (e.reply && e.reply->bytesAvailable() > 0))
            return;
        if (!e.budgeted) {
            // Too short for a header: nothing to decode, nothing to budget.
            e.budgeted = true;
            if (!e.pending.isEmpty())
                e.job->push(std::exchange(e.pending, QByteArray()));
        }
        if (e.reply) {
            e.reply->disconnect(this);
            e.reply->deleteLater();
            e.reply = nullptr;
        }
        e.job->end(e.failure.has_value());
    }

    void loaded(int i, int attempt, const FileResult& result)
    {
        Entry& e = m_entries[i];
        if (m_finished || e.attempt != attempt || e.state != State::Loading)
            return;
        if (e.keptWhole && result.verdict != Verdict::Installed
            && result.verdict != Verdict::WriteFailed
            && result.verdict != Verdict::KeptWriteFailed) {
            // Kept bytes that are not the file are no verdict on the server's: fetch it.
            forgetKept(i);
            drop(i);
            --m_active;
            release(i);
            return download(i);
        }
        if (result.verdict == Verdict::WriteFailed || result.verdict == Verdict::KeptWriteFailed)
            drop(i); // nothing more is fetched for it
        judged(i, result);
    }

    void judged(int i, const FileResult& result)
    {
        Entry& e = m_entries[i];
        e.state = State::Loaded;
        e.result = result;
        e.flushed = !(e.flushLater && result.verdict == Verdict::Installed);
        --m_active;
        release(i);
        advance();
    }

    // Puts finished files in place and reports them, in list order, as far as they are ready.
    void advance()
    {
        admit();
        while (!m_finished && m_head < count()) {
            Entry& e = m_entries[m_head];
            switch (e.state) {
            case State::Waiting:
            case State::Checking:
                return;
            case State::Skipped:
                emitProgress(m_donePacked, m_head);
                ++m_head;
                admit();
                continue;
            case State::Refused:
                return finish({ false, downloadFailed(fileAt(m_head).localfile) });
            case State::Loading:
                if (e.received > 0 || e.replyDone)
                    reportTransfer(m_head);
                if (e.held)
                    release(m_head); // the file in line never waits for memory
                return;
            case State::Loaded:
                reportTransfer(m_head);
                if (!e.flushed)
                    return flushJudged();
                if (!conclude(m_head))
                    return;
                ++m_head;
                admit();
                continue;
            }
        }
        if (!m_finished && m_head >= count())
            finish(placedOnDisk());
    }

    // A folder a file went into, and those above it up to the installation: any of them may be
    // new.
    void notePlacedIn(const QString& folder)
    {
        const QString top = QDir::cleanPath(QFileInfo(m_job.destDir).absoluteFilePath());
        QString at = folder;
        while (!m_placedIn.contains(at)) {
            m_placedIn.insert(at);
            if (at == top || !at.startsWith(top + u'/'))
                break;
            at = QFileInfo(at).absolutePath();
        }
    }

    // The folders that files were renamed into, flushed once, so that no marker written after
    // this vouches for a file a power cut could still take back.
    Installer::Outcome placedOnDisk()
    {
        QStringList folders(m_placedIn.cbegin(), m_placedIn.cend());
        folders.sort();
        QString reason;
        if (syncFolders(m_job.destDir, folders, &reason))
            return { true, QString() };
        const QString text = QStringLiteral("Cannot write %1").arg(reason);
        qWarning("%s", qUtf8Printable(text));
        return { false, text };
    }

    // The file in line has been judged: put it in place, or fail with the text its check gives.
    // Returns whether the installation goes on.
    bool conclude(int i)
    {
        Entry& e = m_entries[i];
        const VelFile& file = fileAt(i);
        // Bytes that were judged are no use to a later run; a transfer that broke off is.
        if (e.result.verdict != Verdict::TransportFailed && e.result.verdict != Verdict::WriteFailed
            && e.result.verdict != Verdict::KeptWriteFailed)
            forgetKept(i);
        switch (e.result.verdict) {
        case Verdict::Installed:
            break;
        case Verdict::TransportFailed:
            e.failure->log();
            finish({ false, e.failure->text });
            return false;
        case Verdict::EmptyBody:
            finish({ false, kDownloadFailed });
            return false;
        case Verdict::PackedMismatch:
            qWarning("packed hash mismatch for %s (%lld bytes)", qUtf8Printable(file.localfile),
                     qlonglong(e.result.received));
            finish({ false, downloadFailed(file.localfile) });
            return false;
        case Verdict::DecompressionFailed:
            // Logged like a transport failure: where it came from and why.
            qWarning("%s %s: %s", qUtf8Printable(decompressionFailedText()),
                     qUtf8Printable(
                         downloadLocation(m_job.packageUrl, file).toString(QUrl::RemovePassword)),
                     qUtf8Printable(e.result.decodeFailure));
            finish({ false, decompressionFailedText() + u' ' + file.url });
            return false;
        case Verdict::UnpackedMismatch:
            finish({ false, downloadFailed(file.localfile) });
            return false;
        case Verdict::WriteFailed:
        case Verdict::KeptWriteFailed:
            // The files under way beside it share the disk: a full one may be full only because
            // of them. Try again alone before the failure counts.
            if (!m_serial && isFull(e.result.writeError) && othersUnderWay(i)) {
                retryAlone(i);
                return false;
            }
            finish(diskFailure(e.result.verdict == Verdict::WriteFailed
                                   ? e.destPath
                                   : m_keptFolder + u'/' + file.packedhash,
                               e.result.writeError));
            return false;
        }
        // Into the real folder inside the installation, created as needed, never through a link.
        struct stat placed = {};
        StagedFile& staged = e.work ? e.work->staged : e.job->staged();
        if (!staged.commit(m_job.destDir, QDir::cleanPath(e.destPath), &placed)) {
            const int error = staged.errorNumber();
            if (error != ENOTDIR && error != EISDIR && error != ELOOP && error != ENOTEMPTY) {
                finish(diskFailure(e.destPath, error));
                return false;
            }
            // Something stands in the way: a folder where the file goes, a link or a file
            // where a folder goes.
            qWarning("Cannot put a file in place: %s", qUtf8Printable(staged.errorString()));
            finish({ false, folderFailed(e.destPath) });
            return false;
        }
        e.job.reset();
        e.work.reset();
        notePlacedIn(QFileInfo(QDir::cleanPath(e.destPath)).absolutePath());
        e.placed = true;
        releaseDisk(i);
        if (e.chunked)
            dropUsedChunks(i, e.chunks);
        for (const int twin : m_waitingFor.take(i))
            copyFromTwin(twin);
        remember(file, placed, e.chunks);
        m_donePacked
            = addSizes(m_donePacked,
                       e.chunked || e.viaDelta ? e.estimate
                                               : Installer::completedSize(file, e.result.received));
        emitProgress(m_donePacked, i);
        return true;
    }

    // A file just put in place: flushed, renamed, and checked on its way in.
    void remember(const VelFile& file, const struct stat& placed, const QVector<ChunkEntry>& chunks)
    {
        if (!m_job.installIndex || placed.st_ino == 0)
            return;
        m_job.installIndex->record(InstallIndex::keyOf(file.localfile), FileStamp::of(placed),
                                   file.unpackedhash, indexChunksOf(chunks));
        if (!m_indexTimer.isValid())
            m_indexTimer.start();
        if (++m_unsaved >= kIndexBatch || m_indexTimer.hasExpired(kIndexIntervalMs))
            saveIndex();
    }

    void saveIndex()
    {
        m_unsaved = 0;
        m_indexTimer.start();
        if (m_job.installIndex)
            m_job.installIndex->save();
    }

    static bool isFull(int error) { return error == ENOSPC || error == EDQUOT; }

    // Whether files after entry `i` hold staged bytes or are being fetched.
    bool othersUnderWay(int i) const
    {
        for (int j = i + 1; j < count(); ++j) {
            const State state = m_entries[j].state;
            if (state == State::Loading || state == State::Loaded || state == State::Checking)
                return true;
        }
        return false;
    }

    // A write of the installation's own failed (no space, read-only, a broken disk): every other
    // source would write to the same disk, so the installation ends here, with the disk's reason.
    // The kept chunks go at once, so that the player gets their space back; kept packed bytes
    // stay for a later run to go on from. A full disk says what the rest needs beside what is
    // free once the chunks are gone.
    Installer::Outcome diskFailure(const QString& path, int error)
    {
        if (error == 0)
            error = EIO;
        qWarning("Cannot write %s: %s", qUtf8Printable(path), std::strerror(error));
        if (m_fetcher)
            m_fetcher->stop();
        removeChunks();
        if (isFull(error)) {
            QVector<bool> rest(count(), false);
            for (int j = m_head; j < count(); ++j)
                rest[j] = m_entries[j].state != State::Skipped && !m_entries[j].placed;
            const qint64 needed = Installer::spaceNeeded(m_job.files, rest, m_job.destDir);
            const qint64 free = freeSpaceAt(m_job.destDir);
            if (needed > 0 && free >= 0 && free < needed)
                return { false, notEnoughSpace(needed, free, m_job.destDir) };
        }
        return { false,
                 QStringLiteral("Cannot write %1: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(error))) };
    }

    // The kept chunks of this installation's document.
    void removeChunks()
    {
        if (m_keptFolder.isEmpty())
            return;
        const QString chunks = KeptDownloads::chunkFolder(m_keptFolder, false);
        if (!chunks.isEmpty())
            removeTree(chunks);
    }

    // From now on one file at a time, beginning again with entry `i`.
    void retryAlone(int i)
    {
        m_serial = true;
        for (int j = i; j < count(); ++j) {
            Entry& e = m_entries[j];
            if (e.state == State::Loading || e.state == State::Loaded
                || e.state == State::Checking) {
                drop(j);
                e.state = State::Waiting;
            }
        }
        m_active = 0;
        m_next = i;
        QMetaObject::invokeMethod(
            this, [this] { advance(); }, Qt::QueuedConnection);
    }

    // Stops whatever entry `i` has under way; its temporary file goes.
    void drop(int i)
    {
        Entry& e = m_entries[i];
        const int attempt = e.attempt++;
        if (e.reply) {
            // Silently: this is no failure of the transfer.
            e.reply->disconnect(this);
            e.reply->abort();
            e.reply->deleteLater();
            e.reply = nullptr;
        }
        if (e.job) {
            e.job->cancel();
            e.job.reset();
        }
        if (std::exchange(e.chunked, false) && m_fetcher)
            m_fetcher->cancel(fetchOwner(i, attempt));
        e.delta.clear();
        e.work.reset();
        m_memoryInUse -= std::exchange(e.memory, 0);
        e.held = false;
        releaseDisk(i);
    }

    void stopAll()
    {
        m_finished = true;
        m_gate->close();
        for (int i = 0; i < count(); ++i)
            drop(i);
        if (m_fetcher)
            m_fetcher->stop();
        m_area.reset(); // the last file job to let go removes the folder
        if (!m_keptFolder.isEmpty())
            KeptDownloads::tidy(m_keptFolder);
    }

    void finish(const Installer::Outcome& outcome)
    {
        // Fetched chunks serve a later run only while files are still missing.
        if (outcome.ok && m_job.chunks)
            removeChunks();
        stopAll();
        saveIndex();
        reportWritten();
        m_writtenTimer.stop();
        // What a later run finds kept is settled before this one reports: a few unlinks at most.
        m_drops.waitForDone();
        Installer::Done done = std::move(m_done);
        deleteLater();
        if (done)
            done(outcome);
    }

    Installer* const m_installer;
    const Installer::Job m_job;
    Installer::Done m_done;
    const std::shared_ptr<WorkerGate> m_gate = std::make_shared<WorkerGate>();
    std::shared_ptr<StagingArea> m_area;
    bool m_areaOpened = false;
    QString m_keptFolder; // where packed bytes are kept for a later run
    bool m_keptMade = false;
    QVector<Entry> m_entries;
    int m_head; // the entry whose turn it is to be put in place
    int m_next; // the next entry to start
    qint64 m_donePacked;
    int m_active = 0; // entries being tested or loaded
    bool m_flushing = false; // a flush of judged files runs
    QThreadPool m_drops; // removes kept chunks no later file uses, behind the files placed
    const int m_parallel;
    const quint64 m_budget;
    quint64 m_memoryInUse = 0;
    bool m_serial = false;
    int m_limit = count(); // entries from here on are never started
    bool m_finished = false;
    QSet<QString> m_placedIn; // folders that files were put into
    int m_unsaved = 0; // index entries recorded since the index was last written
    QElapsedTimer m_indexTimer;
    qint64 m_total; // the bytes to fetch, as progress reports them
    // Assembly from chunks.
    QHash<QString, int> m_packedBy; // the first entry of each packed file and its bytes
    QHash<int, QVector<int>> m_waitingFor; // entries waiting for their twin to be in place
    std::shared_ptr<const ChunkCatalog> m_catalog; // the chunk index, read once
    std::shared_ptr<const LocalChunks> m_local; // chunks of the installed files
    // Chunks kept when the installation began; the fetcher finds those fetched since.
    std::shared_ptr<const QHash<QByteArray, qint64>> m_keptChunks;
    QString m_chunkFolder; // where fetched chunks are kept
    bool m_chunkFolderMade = false;
    ChunkFetcher* m_fetcher = nullptr;
    bool m_fallbackLogged = false;
    QSet<QByteArray> m_askedChunks; // digests of the chunks handed to the fetcher by this run
    bool m_chunkTotal = false; // m_total counts chunks, not packed files
    // Unpacked bytes written to the files being installed, of all those to install.
    const std::shared_ptr<std::atomic<qint64>> m_written = std::make_shared<std::atomic<qint64>>(0);
    qint64 m_unpackedTotal = 0;
    qint64 m_reportedWritten = 0;
    QTimer m_writtenTimer;
    // The last entry each chunk is assembled into, when the entries' needs are known.
    std::shared_ptr<const QHash<QByteArray, int>> m_lastUse;
    qint64 m_window = 0; // fetched bytes the entries under way may hold on disk; 0: no bound
    qint64 m_diskHeld = 0; // what they hold
};

Installer::Installer(Request request, QObject* parent)
    : QObject(parent)
    , m_request(std::move(request))
{ }

Installer::~Installer() = default;

void Installer::start(const Job& job, Done done)
{
    auto* run = new InstallRun(this, job, std::move(done));
    run->begin();
}

qint64 Installer::totalOf(const QVector<VelFile>& files, const QVector<bool>& needDownload)
{
    qint64 total = 0;
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (needDownload.value(i))
            total = addSizes(total, std::max<qint64>(files.at(i).packedsize, 0));
    }
    return std::max<qint64>(total, 1);
}

qint64 Installer::completedSize(const VelFile& file, qint64 received)
{
    return file.packedsize > 0 ? file.packedsize : std::max<qint64>(received, 0);
}

qint64 Installer::spaceNeeded(const QVector<VelFile>& files, const QVector<bool>& needDownload,
                              const QString& destDir)
{
    // While a file is staged beside the one it replaces, the disk holds both: beyond what the
    // folder grows by, the smaller of the two. A new file adds only its own size.
    qint64 growth = 0;
    qint64 largest = 0;
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (!needDownload.value(i))
            continue;
        const VelFile& file = files.at(i);
        const qint64 size = std::max<qint64>(file.unpackedsize, 0);
        const QString path = destinationPath(destDir, file.localfile);
        const QFileInfo replaced(path);
        const qint64 freed = !path.isEmpty() && replaced.isFile() ? replaced.size() : 0;
        growth = addSizes(growth, std::max<qint64>(size - freed, 0));
        largest = std::max(largest, std::min(size, freed));
    }
    return addSizes(growth, largest);
}
