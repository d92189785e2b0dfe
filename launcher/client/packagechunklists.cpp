// PackageClient: the chunk records an installation needs, from the files' own chunk lists or from
// the whole chunk index.
#include "launcher/base/digest.h"
#include "launcher/client/package.h"
#include "launcher/documents/chunklists.h"
#include "launcher/install/chunkassembly.h"

#include <QSet>
#include <optional>

namespace {

// Lists fetched at once: enough to hide the round trips, few enough not to crowd the files'
// own transfers.
constexpr int kListsAtOnce = 8;
// What a request costs beyond its body (headers both ways), so that many small lists are
// weighed against one index fairly.
constexpr qint64 kRequestCost = 512;

QByteArray fileKey(const QByteArray& digest, qint64 size)
{
    return digest + QByteArray::number(size);
}

} // namespace

// The chunk lists of one installation as they are fetched.
struct ChunkListFetch
{
    ChunkSizes sizes;
    QUrl storeBase;
    QString tableSha256;
    bool streams = false;
    bool always = false; // see InstallChunks::always
    QVector<ChunkedFile> files; // the records had so far
    QVector<ListedFile> pending; // the lists to fetch, each once
    qsizetype next = 0; // of `pending`, the first not started
    int running = 0;
    bool ended = false;
    std::function<void(std::shared_ptr<const InstallChunks> chunks)> done;
};

void PackageClient::fetchChunksAsync(const QUrl& documentUrl, const QVector<VelFile>& files,
                                     const QVector<bool>& need, ChunksCallback done)
{
    ChunkIndexReference reference;
    const QUrl indexUrl = chunkIndexLocation(documentUrl, &reference);
    if (indexUrl.isEmpty())
        return done({});
    // An installation that fetches most files (a first one above all) reads their records from
    // one index: the table and the lists would cost more.
    const qsizetype needed = need.isEmpty() ? files.size() : need.count(true);
    const QUrl tableUrl = reference.lists.isNull() || needed * 2 > files.size()
        ? QUrl()
        : listedLocation(documentUrl, reference.lists.url, "chunk list table",
                         "The whole chunk index is read instead.");
    if (tableUrl.isEmpty())
        return fetchChunkIndexAsync(documentUrl, std::move(done));
    fetchListedAsync(
        tableUrl, reference.lists.size,
        [this, tableUrl, reference, files, need, documentUrl,
         done = std::move(done)](std::optional<QByteArray> bytes) mutable {
            const ChunkListTableReference& table = reference.lists;
            if (bytes && (bytes->size() != table.size || sha256Hex(*bytes) != table.sha256)) {
                qWarning("The chunk list table %s is not the one its document "
                         "names: the whole chunk index is read instead.",
                         qUtf8Printable(tableUrl.toString(QUrl::RemovePassword)));
                bytes.reset();
            }
            if (!bytes)
                return fetchChunkIndexAsync(documentUrl, std::move(done));
            fetchChunkListsAsync(tableUrl, reference, *bytes, files, need, documentUrl,
                                 std::move(done));
        });
}

void PackageClient::fetchChunkListsAsync(const QUrl& tableUrl, const ChunkIndexReference& reference,
                                         const QByteArray& bytes, const QVector<VelFile>& files,
                                         const QVector<bool>& need, const QUrl& documentUrl,
                                         ChunksCallback done)
{
    ChunkListTable table;
    QString why;
    if (!table.read(bytes, &why)) {
        qWarning("The chunk list table %s cannot be used: %s The whole chunk index is read "
                 "instead.",
                 qUtf8Printable(tableUrl.toString(QUrl::RemovePassword)), qUtf8Printable(why));
        return fetchChunkIndexAsync(documentUrl, std::move(done));
    }
    auto state = std::make_shared<ChunkListFetch>();
    state->sizes = table.sizes();
    state->storeBase = chunkStoreBase(tableUrl);
    state->tableSha256 = reference.lists.sha256;
    state->streams = reference.streams;
    state->always = m_chunksAlways;
    state->done = std::move(done);
    QSet<QByteArray> seenFiles;
    QSet<QByteArray> seenLists;
    qint64 cost = 0;
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (!need.isEmpty() && !need.value(i))
            continue;
        const VelFile& file = files.at(i);
        const QByteArray digest = QByteArray::fromHex(file.unpackedhash.toLatin1());
        ListedFile listed;
        // A file the table lacks is one the index lacks: it comes from its packed file.
        if (seenFiles.contains(fileKey(digest, file.unpackedsize))
            || !table.find(digest, file.unpackedsize, &listed))
            continue;
        seenFiles.insert(fileKey(digest, file.unpackedsize));
        if (!listed.hasList()) {
            state->files.append(listed.inlined());
        } else if (!seenLists.contains(listed.list)) {
            seenLists.insert(listed.list);
            state->pending.append(listed);
            cost += listed.listSize() + kRequestCost;
        }
    }
    // An update that changes most of a game reads one index rather than many lists.
    if (cost >= reference.size)
        return fetchChunkIndexAsync(documentUrl, std::move(state->done));
    fetchNextChunkLists(state);
}

void PackageClient::fetchNextChunkLists(const std::shared_ptr<ChunkListFetch>& state)
{
    while (state->running < kListsAtOnce && state->next < state->pending.size()) {
        const ListedFile listed = state->pending.at(state->next++);
        const QUrl url = state->storeBase.resolved(QUrl(chunkListLocation(listed.list)));
        ++state->running;
        // Bounded by the size the table gives it, and retried as every document is.
        getBoundedAsync(
            url, std::min(listed.listSize(), kDocumentLimit),
            [this, state, listed, url](const QByteArray& body, bool longer, const QString& error) {
                --state->running;
                ChunkedFile file;
                QString why = longer ? QStringLiteral("it is longer than the chunk list table says")
                                     : error;
                if (why.isEmpty() && readChunkList(body, state->sizes, listed, &file, &why))
                    state->files.append(file);
                else
                    qWarning("The chunk list %s cannot be used: %s. Its file comes "
                             "from its packed file.",
                             qUtf8Printable(url.toString(QUrl::RemovePassword)),
                             qUtf8Printable(why));
                fetchNextChunkLists(state);
            });
    }
    if (state->running > 0 || state->next < state->pending.size() || state->ended)
        return;
    state->ended = true;
    // The records had, as one index the installation reads like the whole one.
    auto chunks = std::make_shared<InstallChunks>();
    chunks->index = chunkIndexBytes(state->sizes, std::move(state->files));
    chunks->sha256 = state->tableSha256;
    chunks->storeBase = state->storeBase;
    chunks->streams = state->streams;
    chunks->always = state->always;
    state->done(std::move(chunks));
}
