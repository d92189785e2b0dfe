#pragma once

#include "launcher/documents/documents.h"
#include "launcher/install/delta.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVector>
#include <functional>
#include <memory>

class InstallIndex;
class InstallRun;
class Transfer;
struct TransportFailure;

// A document's verified chunk index: files it lists are assembled from their chunks, fetched from
// the store below `storeBase` as far as the installation does not hold them already.
struct InstallChunks
{
    QByteArray index; // the index's bytes, read once into a ChunkCatalog
    QString sha256; // of the index, or of the table of chunk lists its records came from
    QUrl storeBase;
    bool streams = false; // files of several chunks have their chunk streams there too
    // Every file the index lists comes from its chunks, even where its packed file costs less
    // (ZEPHYN_CHUNKS=always, for operators and tests of the chunk path).
    bool always = false;
};

// A document's verified delta list: a file whose installed bytes have a delta to the bytes the
// document lists may come from that delta, fetched from the store below `storeBase`, when it
// costs less than the other sources.
struct InstallDeltas
{
    QHash<QByteArray, DeltaRecord> records; // by deltaKey()
    QUrl storeBase;
};

// The file installation engine: makes a folder match a list of file entries. Each file that is
// not installed yet streams from the network through the packed digest, the LZMA decoder and the
// unpacked digest into a temporary file of the installation's staging area, on worker threads,
// several files at once. Files are put in place and progress is reported strictly in list order;
// the first entry that fails ends the installation, with the entries before it in place and the
// rest untouched.
//
// Network replies are read on the thread the installer lives on (the GUI thread), through the
// network access manager behind `Request`, so connections to the CDN are reused.
class Installer : public QObject
{
    Q_OBJECT

public:
    // A transfer for a packed file, prepared as every download of the client is and not started
    // yet; nullptr with `refusal` set (not logged) for a location that is not to be fetched.
    using Request = std::function<Transfer*(const QUrl& url, TransportFailure* refusal)>;

    struct Job
    {
        QUrl packageUrl; // the listing document's location: relative urls resolve against it
        QVector<VelFile> files;
        QString destDir;
        int index = 0; // the entry to begin with
        qint64 donePacked = 0; // packed bytes counted as done before it
        qint64 totalPacked = 1;
        // Whether each entry needs a download, when a pre-pass already knows; empty: each entry
        // is tested when the installation comes to it.
        QVector<bool> needDownload;
        // Where files that are put in place (or found installed) are recorded; none: nowhere.
        // Saved at intervals and when the installation ends.
        std::shared_ptr<InstallIndex> installIndex;
        // The chunk index; none: every file comes from its packed file.
        std::shared_ptr<const InstallChunks> chunks;
        // The delta list; none: no file comes from a delta.
        std::shared_ptr<const InstallDeltas> deltas;
    };

    struct Outcome
    {
        bool ok = false;
        QString error; // empty on success
    };
    using Done = std::function<void(const Outcome& outcome)>;

    explicit Installer(Request request, QObject* parent = nullptr);
    ~Installer() override;

    // Starts installing; `done` is called once, when every entry is in place or at the first
    // failure, unless the installer is destroyed first.
    void start(const Job& job, Done done);

    // The packed bytes the entries that need a download add up to, at least 1.
    static qint64 totalOf(const QVector<VelFile>& files, const QVector<bool>& needDownload);
    // The packed size a completed entry counts with: its document size, or what arrived.
    static qint64 completedSize(const VelFile& file, qint64 received);
    // The disk space installing the entries that need a download takes at its peak: what the
    // folder grows by (each file's unpacked size beyond the one it replaces), plus, for the file
    // staged whole beside its old copy until it replaces it, the smaller of the two (a new file
    // adds nothing more). Files staged at once beside it are tried again one by one when the
    // disk fills, so the largest such file is enough. Packed sizes are left out: a document may
    // claim anything.
    static qint64 spaceNeeded(const QVector<VelFile>& files, const QVector<bool>& needDownload,
                              const QString& destDir);

Q_SIGNALS:
    void progress(qint64 bytes, qint64 totalBytes, int fileIndex, int fileCount);
    // Unpacked bytes written of the files being installed, a few times a second while it grows.
    void installing(qint64 written, qint64 total);

private:
    friend class InstallRun;

    Request m_request;
};
