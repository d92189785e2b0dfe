#pragma once

#include "chunkindex.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVector>
#include <deque>
#include <functional>
#include <memory>

class InstallIndex;
class StagedFile;
class Transfer;
struct TransportFailure;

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

// Where the chunk store lies for a document at `documentUrl`: the folder above its "launcher/",
// against which chunkLocation() resolves. Invalid when the document lies elsewhere.
QUrl chunkStoreBase(const QUrl& documentUrl);

// Fetched chunks in their stored form, one file "<hex>.zst" each in a folder of the staging
// area, so that a cut run goes on from them. Each is exactly its stored size; its bytes are
// checked when a file is assembled from it.
namespace KeptChunks {
QString pathOf(const QString& folder, const ChunkEntry& chunk);
bool has(const QString& folder, const ChunkEntry& chunk);
} // namespace KeptChunks

// The chunks of `chunks` an assembly lacks, each once and in order: neither in a place `local`
// names, with their bytes checked there, nor kept.
QVector<ChunkEntry> chunksToFetch(const QVector<ChunkEntry>& chunks, const LocalChunks& local,
                                  const QString& keptFolder);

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

// Fetches chunks from the store into a kept folder, a few at once over the transfers `Request`
// makes (the connections the client already keeps). A chunk asked for by several owners at once
// is fetched once. Lives on the thread its transfers are read on.
class ChunkFetcher : public QObject
{
    Q_OBJECT

public:
    using Request = std::function<Transfer*(const QUrl& url, TransportFailure* refusal)>;
    // Called once per fetch() unless the owner was cancelled first; `why` says what failed, and
    // `stopped` is set when the launcher itself stopped the transfer (it quits).
    using Done = std::function<void(bool ok, const QString& why, const TransportFailure* stopped)>;

    static constexpr int kInFlight = 6;

    ChunkFetcher(Request request, const QUrl& storeBase, const QString& keptFolder,
                 QObject* parent = nullptr);
    ~ChunkFetcher() override;

    // Fetches `chunk` into the kept folder for `owner`.
    void fetch(quint64 owner, const ChunkEntry& chunk, Done done);
    // Forgets what `owner` asked for: its callbacks are not called, and chunks nobody else
    // waits for are not fetched, unless already under way (those are kept when they arrive).
    void cancel(quint64 owner);
    // Stops every fetch; no callback is called any more.
    void stop();

private:
    struct Waiter
    {
        quint64 owner = 0;
        Done done;
    };
    struct Job
    {
        ChunkEntry chunk;
        QVector<Waiter> waiters;
        QPointer<Transfer> transfer;
        QByteArray body;
    };

    void startMore();
    void start(const std::shared_ptr<Job>& job);
    void finished(const std::shared_ptr<Job>& job);
    void finish(const std::shared_ptr<Job>& job, bool ok, const QString& why,
                const TransportFailure* stopped = nullptr);
    bool store(const Job& job, QString* why) const;

    Request m_request;
    QUrl m_storeBase;
    QString m_folder;
    QHash<QByteArray, std::shared_ptr<Job>> m_jobs; // queued or running, by digest
    std::deque<std::shared_ptr<Job>> m_queue;
    int m_running = 0;
};
