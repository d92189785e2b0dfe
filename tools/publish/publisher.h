#pragma once

#include "chunkstore.h"
#include "launcher/documents/chunkindex.h"
#include "launcher/documents/documents.h"
#include "launcher/install/delta.h"
#include "packedstore.h"
#include "publishrequest.h"
#include "signingkey.h"
#include "sourcefolder.h"

#include <QDateTime>
#include <QSet>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

class ProgressLine;
class TreeStaging;

// What a publication did, for the closing line.
struct PublishSummary
{
    int files = 0; // file entries written
    int packedNew = 0; // contents packed by this run
    int reused = 0; // contents taken from the tree as they were
    qint64 newBytes = 0; // packed bytes written by this run
    int pruned = 0; // packed files deleted
    int chunksPruned = 0; // chunks, chunk streams and chunk indexes deleted
    int chunksNew = 0; // chunks stored by this run
    int deltas = 0; // deltas the delta lists name
    int deltasNew = 0; // deltas made by this run
    qint64 deltaBytes = 0; // their bytes
    int deltasPruned = 0; // deltas and delta lists deleted
    qint64 chunkBytes = 0; // their stored bytes
    qint64 publication = 0; // number of the signed record; 0: not signed
    QDateTime expires; // of the signed record
    QStringList warnings;
};

// Turns build, asset and launcher folders and a hint document into the next version of a
// published tree. Nothing at the published path changes unless the whole run succeeds.
class Publisher
{
public:
    explicit Publisher(const PublishRequest& request);

    bool run(PublishSummary* summary, QString* error);
    // The warnings so far, also after a failed run.
    QStringList warnings() const { return m_summary.warnings; }

private:
    // Files that end up in one document.
    struct FileSet
    {
        QString documentPath;
        QVector<SourceFile> sources;
        QVector<VelFile> entries; // filled by packAll, in the order of `sources`
        QVector<ChunkedFile> chunked; // the same files' chunk lists
        ChunkIndexReference chunkIndex; // written by writeChunkIndexes
        DeltaListReference deltaList; // written by writeDeltas
    };
    // A file of an earlier version, as far as a delta from it needs.
    struct EarlierFile
    {
        QString localfile;
        QString unpackedhash;
        qint64 unpackedsize = 0;
        QString packed; // tree path of its packed file
    };
    using EarlierVersion = QVector<EarlierFile>;

    bool loadSigningKeys(QString* error);
    bool scanInputs(QString* error);
    bool checkPackageFiles(QString* error) const;
    bool checkLauncherFiles(QString* error) const;
    // A program players start must be one: warns of anything else.
    void checkProgram(const QVector<SourceFile>& sources, const QString& localfile,
                      const QString& option);
    // With --strict, a warning so far stops the run.
    bool noWarningsIfStrict(QString* error) const;
    bool readHints(QString* error);
    bool readPublished(const TreeStaging& tree, QString* error);
    bool readPublishedRecord(const TreeStaging& tree, QString* error);
    // Every packed file the documents of m_metadata name: added to `packedPaths` and, when
    // `offerTo` is given, offered to it for reuse.
    void readNamedFiles(const TreeStaging& tree, PackedStore* offerTo,
                        QSet<QString>* packedPaths) const;
    void readDocumentFiles(const TreeStaging& tree, const QUrl& documentUrl, bool assets,
                           PackedStore* offerTo, QSet<QString>* packedPaths) const;
    bool packAll(ProgressLine& progress, QString* error);
    bool packAndChunk(const SourceFile& source, const QString& unpackedhash, ProgressLine& progress,
                      PackedFile* packed, bool* packedNew, ChunkedFile* chunked, QString* error);
    // One chunk index beside each document written by this run.
    bool writeChunkIndexes(const TreeStaging& tree, QString* error);
    // The chunk stream of every file of more than one chunk, once per content; the chunk index
    // references then say that the streams are there.
    bool writeChunkStreams(const TreeStaging& tree, ProgressLine& progress, QString* error);
    // For each file that changed since each of the last versions the set's history holds, a delta
    // from the old file to the new one, unless it is no cheaper than the packed file or the
    // chunks the file lacks; the delta list beside the document names them. The history (the
    // files of the last versions, whose packed files stay while it names them) is written too.
    bool writeDeltas(const TreeStaging& tree, ProgressLine& progress, QString* error);
    bool writeDeltasOf(const TreeStaging& tree, FileSet* set, ProgressLine& progress,
                       QString* error);
    // The versions before this run's, newest first, as the history beside the document and the
    // document before the run tell.
    QVector<EarlierVersion> earlierVersions(const TreeStaging& tree, const FileSet& set,
                                            QByteArray* previousDocument) const;
    static QVector<EarlierVersion> readHistory(const TreeStaging& tree, const QString& path);
    bool writeDocuments(const TreeStaging& tree, QString* error);
    bool addHintImages(const TreeStaging& tree, QString* error);
    // The signed record of the tree as written: every document the metadata names, and the
    // hint document. Without keys a record of an earlier publication is removed.
    bool writePublication(const TreeStaging& tree, QString* error);
    // The entry of the request's platform in `builds`, added when there is none yet.
    VelBuild& platformBuild(QVector<VelBuild>& builds) const;
    void warnIfLower(const QString& what, const QString& published, const QString& next);
    QString publishedBaseUrl() const;
    void updatePackageEntry();
    void updateLauncherEntry();
    void prune(const TreeStaging& tree);

    QString buildFolderPath(const QString& root, const QString& name) const;

    PublishRequest m_request;
    PublishSummary m_summary;
    FileSet m_package;
    FileSet m_assets;
    FileSet m_launcher;
    QByteArray m_hints;
    VelMetadata m_metadata;
    QSet<QString> m_previouslyNamed; // packed files the replaced tree's documents name
    std::optional<VelPackageDoc> m_previousPackage; // this build's document before the run
    std::unique_ptr<PackedStore> m_store;
    std::unique_ptr<ChunkStore> m_chunks;
    std::vector<SigningKey> m_keys;
    QString m_publishedBase; // the base URL the replaced tree's documents name
    qint64 m_previousPublication = 0; // number of the replaced tree's record; 0: none
};
