#pragma once

#include "launcher/documents/chunkindex.h"
#include "launcher/net/transportfailure.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVector>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class InstallIndex;
class StagedFile;
class Transfer;

// Where a chunk's bytes may already lie on disk: in an installed file, the old version of the
// file being assembled among them. Only believed after its digest is checked.
struct LocalChunk
{
    QString path;
    qint64 offset = 0;
};
using LocalChunks = QHash<QByteArray, LocalChunk>; // by chunk digest (32 raw bytes)

// The chunks the install index records for the files below `installDir`, at the offsets their
// sizes add up to.
LocalChunks localChunksOf(const InstallIndex& index, const QString& installDir);

// Adds to `local` the chunks of the files at `paths` (below `installDir`, reached without
// following a link) that `catalog` lists and `local` does not hold yet, found by cutting each
// file as the publisher cuts (the index's chunk sizes). So the old bytes of a file the install
// index has no entry for (an installation copied or restored in place, a file replaced by hand)
// still serve as a chunk source; like every local chunk, each is checked by digest when it is
// copied. Reads each file once.
void addOldBytes(LocalChunks* local, const ChunkCatalog& catalog, const QString& installDir,
                 const QStringList& paths);

// Where the chunk store lies for a document at `documentUrl`: the folder above its "launcher/",
// against which chunkLocation() resolves. Invalid when the document lies elsewhere.
QUrl chunkStoreBase(const QUrl& documentUrl);

// Fetched chunks in their stored form, one file "<hex>.zst" each in a folder of the staging
// area, so that a cut run goes on from them. Each is exactly its stored size; its bytes are
// checked when a file is assembled from it.
namespace KeptChunks {
QString pathOf(const QString& folder, const ChunkEntry& chunk);
bool has(const QString& folder, const ChunkEntry& chunk);
// The chunks `folder` holds: their sizes on disk by digest (32 raw bytes), read in one listing.
QHash<QByteArray, qint64> list(const QString& folder);
// Removes the kept chunks whose digests are not in `listed`: no file of the current index is cut
// into them. The rest stay, whichever publication fetched them: a chunk is named by its bytes.
void keepOnly(const QString& folder, const QSet<QByteArray>& listed);
} // namespace KeptChunks

// The chunks of `chunks` an assembly lacks, each once and in order: neither in a place `local`
// names, with their bytes checked there, nor kept.
QVector<ChunkEntry> chunksToFetch(const QVector<ChunkEntry>& chunks, const LocalChunks& local,
                                  const QString& keptFolder);
// The same with the kept chunks as KeptChunks::list() found them once (a chunk fetched since is
// found by the fetcher before it asks for it).
QVector<ChunkEntry> chunksToFetch(const QVector<ChunkEntry>& chunks, const LocalChunks& local,
                                  const QHash<QByteArray, qint64>& kept);

// What an assembly took from where.
struct AssemblyCounts
{
    int local = 0; // chunks copied from installed files
    int kept = 0; // chunks decoded from the kept ones
    qint64 written = 0; // bytes of the assembled file
};

// Builds a file from its ordered chunk list, one chunk at a time: copied from disk where
// `local` names a place holding exactly its bytes, otherwise decoded from the kept folder within
// its size. Every chunk is checked by digest before it is written. Returns the SHA-256 text of
// what was written to `out` (created and open); empty on failure, with the reason in `error`.
// A kept chunk that is not what its name says is removed. The caller judges the whole file
// (size and SHA-256) before it is put in place, as for any other way of obtaining it.
QString assembleChunks(const QVector<ChunkEntry>& chunks, const LocalChunks& local,
                       const QString& keptFolder, StagedFile* out, AssemblyCounts* counts,
                       QString* error);

// Fetches chunks from the store into a kept folder, a few requests at once over the transfers
// `Request` makes (the connections the client already keeps). Chunks that follow each other in
// a file's chunk stream come in one range request of it; others, and all of them once a stream
// failed, come one by one from the store. A chunk asked for by several owners at once is
// fetched once. Lives on the thread its transfers are read on.
class ChunkFetcher : public QObject
{
    Q_OBJECT

public:
    using Request = std::function<Transfer*(const QUrl& url, TransportFailure* refusal)>;
    // Called once per chunk asked for unless its owner was cancelled first; `why` says what
    // failed. `failure` is set when the transfer failed without an answer from the server (or
    // the launcher itself stopped it, as it quits): no other source on that server is worth
    // trying, and a stream's chunks are then not asked for one by one either.
    using Done = std::function<void(bool ok, const QString& why, const TransportFailure* failure)>;

    // A chunk asked for, and where it lies in the stream of its file (-1: nowhere known).
    struct Wanted
    {
        ChunkEntry chunk;
        qint64 streamOffset = -1;
        Done done;
    };

    static constexpr int kInFlight = 6;
    // Stored bytes all running requests may ask for together (one alone may go beyond): a large
    // chunk is held whole until it is checked, so the bytes in flight are bounded, not only the
    // requests.
    static constexpr qint64 kBytesInFlight = 32 * 1024 * 1024;
    // What a reply holds before the network waits for the reader.
    static constexpr qint64 kReplyBuffer = 1024 * 1024;
    // Stored bytes one range request asks for at most: several requests share a large file.
    static constexpr qint64 kRunBytes = 4 * 1024 * 1024;

    ChunkFetcher(Request request, const QUrl& storeBase, const QString& keptFolder,
                 QObject* parent = nullptr);
    ~ChunkFetcher() override;

    // Fetches `chunks` (each once, in their order in the file) into the kept folder for
    // `owner`, from the file's chunk stream at `stream` where it has one.
    void fetch(quint64 owner, const QVector<Wanted>& chunks, const QUrl& stream = {});
    void fetch(quint64 owner, const ChunkEntry& chunk, Done done);
    // Forgets what `owner` asked for: its callbacks are not called, and chunks nobody else
    // waits for are not fetched, unless already under way (those are kept when they arrive).
    void cancel(quint64 owner);
    // Stops every fetch; no callback is called any more.
    void stop();
    // A chunk that cannot be stored is the disk's failure, not the chunk's: another source
    // would meet the same disk. With this set, such a failure stops every fetch and calls
    // `failed` once (later, from the event loop) with the file and the system's error number,
    // instead of the chunk's waiters.
    using DiskFailed = std::function<void(const QString& path, int error)>;
    void setDiskFailed(DiskFailed failed) { m_diskFailed = std::move(failed); }
    // Whether a stream failed: every chunk now comes from the store, one request each.
    bool streamsFailed() const { return m_streamsFailed; }

private:
    struct Waiter
    {
        quint64 owner = 0;
        Done done;
    };
    struct Slot
    {
        ChunkEntry chunk;
        QVector<Waiter> waiters;
        bool settled = false;
    };
    // One request: a single chunk from the store, or a run of a stream.
    struct Job
    {
        QVector<Slot> slots;
        QUrl stream; // empty: the one chunk from the store
        qint64 offset = 0; // of the first slot in the stream
        qint64 bytes = 0; // stored bytes of all slots
        qint64 charged = 0; // of kBytesInFlight, while its transfer runs
        QPointer<Transfer> transfer;
        int current = 0; // the slot being received
        QByteArray body; // of the current slot
    };
    using JobPointer = std::shared_ptr<Job>;

    // A range of a stream rather than one chunk from the store.
    static bool isRun(const Job& job);
    static bool isFinal(const std::optional<TransportFailure>& failure);
    JobPointer newJob(const QUrl& stream, qint64 offset);
    void addSlot(const JobPointer& job, const ChunkEntry& chunk, quint64 owner, Done done);
    void startMore();
    void start(const JobPointer& job);
    void readRun(const JobPointer& job);
    void finished(const JobPointer& job);
    void finishSingle(const JobPointer& job, Transfer* transfer);
    void finishRun(const JobPointer& job, Transfer* transfer);
    // Queues the chunks of `job` from slot `from` on as single fetches from the store.
    void requeueSingly(const JobPointer& job, int from);
    // Says how slot `k` of `job` ended to those waiting for it, once.
    void settle(const JobPointer& job, int k, bool ok, const QString& why,
                const TransportFailure* failure = nullptr);
    // Stores a whole chunk; on failure says why, and returns false after a disk failure was
    // reported (nothing more is to be done).
    bool store(const JobPointer& job, int k, const QByteArray& bytes);

    Request m_request;
    QUrl m_storeBase;
    QString m_folder;
    QHash<QByteArray, JobPointer> m_jobs; // queued or running, by the digests of their chunks
    std::deque<JobPointer> m_queue;
    int m_running = 0;
    qint64 m_bytesRunning = 0; // what the running jobs are charged
    bool m_streamsFailed = false; // then every chunk comes from the store
    DiskFailed m_diskFailed;
};
