/*
 * Encodes the change between two versions of a file as a zstd frame, lists such frames in JSON,
 * and rebuilds the new version from the old one. Both directions open the files through
 * openRegular(), map them whole with Mapping, and hand the old bytes to zstd as a prefix, so
 * encoder and decoder must see the same old file. The list functions carry digests as lowercase
 * hex in text and as raw bytes in memory, with isHexDigest() and rawOf() guarding the way in.
 * applyDelta() goes from the cheapest check to the costliest and touches the staged file only once
 * the delta's header and the old file have passed. No state is kept between calls.
 */
#include "launcher/install/delta.h"

#include "launcher/base/digest.h"
#include "launcher/base/mappedread.h"
#include "launcher/documents/cdnlayout.h"
#include "launcher/install/installindex.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace {

// 2 GiB: covers the old and the new file below kDeltaFileLimit.
constexpr int kWindowLogMax = 31;
constexpr qint64 kHashPiece = qint64(1) << 20;

// Uppercase digits are refused on purpose of comparison: digests are compared as text with the
// lowercase output of toHex(), so a second spelling of the same digest would never match.
bool isHexDigest(const QString& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

// The text is checked first because QByteArray::fromHex() skips characters that are not hex
// instead of failing. An empty result therefore means a broken digest, and a good one is exactly
// 32 bytes.
QByteArray rawOf(const QString& hex)
{
    return isHexDigest(hex) ? QByteArray::fromHex(hex.toLatin1()) : QByteArray();
}

// A file descriptor that closes itself.
class Descriptor
{
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    { }
    ~Descriptor()
    {
        // A negative descriptor is allowed, so the result of openRegular() can be wrapped at once
        // and tested afterwards through get().
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A whole file mapped into memory; an empty file maps to nothing.
class Mapping
{
public:
    Mapping() = default;
    ~Mapping()
    {
        if (m_data)
            ::munmap(m_data, size_t(m_size));
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    // Size 0 succeeds without a mapping, since mmap() refuses a length of zero; data() is then
    // null. A writable mapping is shared so that what is written reaches the file. When mmap()
    // fails, m_data stays null and the destructor unmaps nothing. Call it once per object: a
    // second call would lose the first mapping.
    bool map(int fd, qint64 size, bool writable)
    {
        m_size = size;
        if (size == 0)
            return true;
        void* data = ::mmap(nullptr, size_t(size), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                            writable ? MAP_SHARED : MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED)
            return false;
        m_data = data;
        return true;
    }
    const char* data() const { return static_cast<const char*>(m_data); }
    char* data() { return static_cast<char*>(m_data); }
    qint64 size() const { return m_size; }

    // Hashes in pieces of kHashPiece, the last one cut to what is left: 2.5 MiB goes in as 1, 1
    // and 0.5 MiB. An empty mapping adds nothing and gives the digest of no bytes.
    QString digest() const
    {
        Sha256 hash;
        for (qint64 at = 0; at < m_size; at += kHashPiece)
            hash.add(data() + at, std::min(kHashPiece, m_size - at));
        return hash.hex();
    }

private:
    void* m_data = nullptr;
    qint64 m_size = 0;
};

// Opens a regular file for reading without following a link or blocking on a FIFO.
int openRegular(const QString& path, struct stat* info)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The type is tested on the open descriptor, not on the path, so it holds for the very file
    // that is read even if the name is replaced meanwhile. The same call fills in the size that
    // callers map.
    if (::fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The smallest log from 10 to kWindowLogMax whose power of two is greater than `size`: 1000 bytes
// give 10, 1024 give 11 because 2^10 is not greater, and a file of exactly kDeltaFileLimit (2^30)
// gives 31, the maximum.
int windowLogFor(qint64 size)
{
    int log = 10;
    while (log < kWindowLogMax && (qint64(1) << log) <= size)
        ++log;
    return log;
}

QString zstdError(size_t code)
{
    return QString::fromUtf8(ZSTD_getErrorName(code));
}

} // namespace

DeltaListReference deltaListReference(const QByteArray& document)
{
    const QJsonObject object
        = QJsonDocument::fromJson(document).object().value(u"deltas").toObject();
    // A size that is absent or not a number becomes -1 and so fails the test below, as does a
    // document that is not JSON, whose fields all read as empty.
    DeltaListReference reference { object.value(u"url").toString(),
                                   qint64(object.value(u"size").toDouble(-1)),
                                   object.value(u"sha256").toString() };
    if (reference.url.isEmpty() || reference.size <= 0 || !isHexDigest(reference.sha256))
        return {};
    return reference;
}

QString deltaLocation(const QByteArray& from, const QByteArray& to)
{
    const QString hex = QString::fromLatin1(from.toHex());
    return kDeltaFolder + u'/' + hex.left(2) + u'/' + hex + u'-' + QString::fromLatin1(to.toHex())
        + u".zst";
}

QByteArray deltaListBytes(QVector<DeltaRecord> deltas)
{
    std::sort(deltas.begin(), deltas.end(), [](const DeltaRecord& a, const DeltaRecord& b) {
        return a.from != b.from ? a.from < b.from : a.to < b.to;
    });
    QJsonArray list;
    for (const DeltaRecord& delta : std::as_const(deltas))
        list.append(
            QJsonObject { { QStringLiteral("from"), QString::fromLatin1(delta.from.toHex()) },
                          { QStringLiteral("to"), QString::fromLatin1(delta.to.toHex()) },
                          { QStringLiteral("size"), delta.size },
                          { QStringLiteral("sha256"), delta.sha256 } });
    return QJsonDocument(QJsonObject { { QStringLiteral("deltas"), list } })
        .toJson(QJsonDocument::Compact);
}

bool readDeltaList(const QByteArray& bytes, QHash<QByteArray, DeltaRecord>* deltas, QString* error)
{
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject()) {
        if (error)
            *error = QStringLiteral("it is not a JSON object");
        return false;
    }
    // Cleared only after the parse succeeded, so a failed call leaves the caller's map as it was.
    // An object without the key "deltas" counts as an empty list, not as an error.
    deltas->clear();
    const QJsonArray list = document.object().value(u"deltas").toArray();
    for (const QJsonValue& value : list) {
        const QJsonObject object = value.toObject();
        DeltaRecord record { rawOf(object.value(u"from").toString()),
                             rawOf(object.value(u"to").toString()),
                             qint64(object.value(u"size").toDouble(-1)),
                             object.value(u"sha256").toString() };
        if (record.from.isEmpty() || record.to.isEmpty() || record.size <= 0
            || !isHexDigest(record.sha256))
            continue;
        // The key needs no separator, as both halves are 32 bytes by now. If a pair is listed
        // twice, the later record replaces the earlier one.
        deltas->insert(deltaKey(record.from, record.to), record);
    }
    return true;
}

bool makeDelta(const QString& oldPath, const QString& newPath, int level, qint64 limit,
               QByteArray* delta, QString* error)
{
    // `error` is written only when there is a reason to report and is never cleared here, so it
    // has to come in empty for the caller to tell a delta that is no use from a failure.
    delta->clear();
    struct stat oldInfo = {};
    struct stat newInfo = {};
    const Descriptor oldFile(openRegular(oldPath, &oldInfo));
    const Descriptor newFile(openRegular(newPath, &newInfo));
    Mapping old;
    Mapping next;
    if (oldFile.get() < 0 || !old.map(oldFile.get(), oldInfo.st_size, false)) {
        *error = QStringLiteral("Cannot read %1.").arg(oldPath);
        return false;
    }
    if (newFile.get() < 0 || !next.map(newFile.get(), newInfo.st_size, false)) {
        *error = QStringLiteral("Cannot read %1.").arg(newPath);
        return false;
    }
    if (limit <= 0 || std::max(old.size(), next.size()) > kDeltaFileLimit)
        return false;
    const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(),
                                                                       &ZSTD_freeCCtx);
    ZSTD_CCtx* c = context.get();
    // The old file is the prefix: the window has to reach back over all of it.
    if (!c || ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level))
        || ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog,
                                               windowLogFor(std::max(old.size(), next.size()))))
        || ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1))
        || ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0))
        || ZSTD_isError(ZSTD_CCtx_refPrefix(c, old.data(), size_t(old.size())))) {
        *error = QStringLiteral("The delta encoder cannot be set up.");
        return false;
    }
    // The buffer's size is what enforces the limit: a `limit` of 5 MiB gives 5 MiB, one of 100 MiB
    // gives the 32 MiB of kDeltaSizeLimit. zstd stops with an error when the frame does not fit.
    delta->resize(qsizetype(std::min(limit, kDeltaSizeLimit)));
    // zstd refers to the prefix without copying it and uses it for this one frame only, so `old`
    // must stay mapped until the call returns.
    const size_t written
        = ZSTD_compress2(c, delta->data(), size_t(delta->size()), next.data(), size_t(next.size()));
    if (ZSTD_isError(written)) {
        delta->clear();
        // Running out of room is an expected answer, hence no error text.
        if (ZSTD_getErrorCode(written) == ZSTD_error_dstSize_tooSmall)
            return false;
        *error = QStringLiteral("Cannot make the delta to %1: %2").arg(newPath, zstdError(written));
        return false;
    }
    delta->resize(qsizetype(written));
    // Shrinking keeps the allocation; this gives back the unused part of a buffer of up to 32 MiB.
    delta->squeeze();
    return true;
}

DeltaOutcome applyDelta(const QString& oldPath, const QByteArray& from,
                        const std::optional<FileStamp>& trusted, const QByteArray& delta,
                        qint64 size, int staged)
{
    // A failure lands in one of two fields: `why` when the delta or the old file is at fault,
    // `writeError` when the staged file cannot be written.
    DeltaOutcome outcome;
    if (size <= 0 || size > kDeltaFileLimit) {
        outcome.why = QStringLiteral("its size is outside what deltas serve");
        return outcome;
    }
    // What the delta claims to make is checked before anything is written.
    const unsigned long long claimed
        = ZSTD_getFrameContentSize(delta.constData(), size_t(delta.size()));
    if (claimed == ZSTD_CONTENTSIZE_ERROR) {
        outcome.why = QStringLiteral("the delta is no zstd frame");
        return outcome;
    }
    // A frame may leave its size out, and then the decoding decides. With `size` 400, a claim of
    // 500 ends here; without a claim, 500 bytes overrun the output buffer and fail to decode, and
    // 300 fail the comparison after it.
    if (claimed != ZSTD_CONTENTSIZE_UNKNOWN && claimed != quint64(size)) {
        outcome.why = QStringLiteral("the delta makes %1 bytes, not %2").arg(claimed).arg(size);
        return outcome;
    }

    struct stat oldInfo = {};
    const Descriptor oldFile(openRegular(oldPath, &oldInfo));
    Mapping old;
    if (oldFile.get() < 0 || oldInfo.st_size > kDeltaFileLimit
        || !old.map(oldFile.get(), oldInfo.st_size, false)) {
        outcome.why = QStringLiteral("the installed file cannot be read");
        return outcome;
    }
    // Another program may cut the installed file short while it is mapped: what was read of it
    // is then not the file the delta starts from.
    const QString cutShort = QStringLiteral("the installed file changed while it was read");
    // The stamp is taken from the descriptor that is mapped, so a match spares a full read of this
    // very file. Without a stamp, or with a different one, the bytes are hashed.
    if (!(trusted && FileStamp::of(oldInfo) == *trusted)) {
        Sha256 hash;
        auto hashOld = [&] {
            for (qint64 at = 0; at < old.size(); at += kHashPiece)
                hash.add(old.data() + at, std::min(kHashPiece, old.size() - at));
        };
        if (!readMapped(old.data(), size_t(old.size()), hashOld)) {
            outcome.why = cutShort;
            return outcome;
        }
        if (hash.hex() != QString::fromLatin1(from.toHex())) {
            outcome.why = QStringLiteral("the installed file is not the one the delta starts from");
            return outcome;
        }
    }

    // The staged file was just created, empty, in our own staging area.
    struct stat newInfo = {};
    // A second hard link would make the written bytes appear under another name too. The
    // descriptor stays the caller's and is not closed here.
    if (staged < 0 || ::fstat(staged, &newInfo) != 0 || !S_ISREG(newInfo.st_mode)
        || newInfo.st_nlink != 1 || newInfo.st_size != 0) {
        outcome.writeError = staged < 0 ? EBADF : EEXIST;
        return outcome;
    }
    // Blocks first: a mapping that writes past a full disk would kill the process.
    if (const int reserved = ::posix_fallocate(staged, 0, off_t(size)); reserved != 0) {
        // posix_fallocate() returns its error number and does not set errno. On success the file
        // is `size` bytes long, which the mapping below needs.
        outcome.writeError = reserved;
        return outcome;
    }
    Mapping next;
    if (!next.map(staged, size, true)) {
        outcome.writeError = errno;
        return outcome;
    }
    const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                       &ZSTD_freeDCtx);
    ZSTD_DCtx* d = context.get();
    // The decoder needs the same prefix makeDelta() gave the encoder, the whole old file, because
    // the frame refers back into it.
    if (!d || ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kWindowLogMax))
        || ZSTD_isError(ZSTD_DCtx_refPrefix(d, old.data(), size_t(old.size())))) {
        outcome.why = QStringLiteral("the delta decoder cannot be set up");
        return outcome;
    }
    // One frame into the whole mapping: no window of the decoder's own, and not a byte beyond.
    size_t made = 0;
    auto decode = [&] {
        made = ZSTD_decompressDCtx(d, next.data(), size_t(size), delta.constData(),
                                   size_t(delta.size()));
    };
    // Guarded again although the hash was checked: decoding reads the old pages anew, and the file
    // can be cut short between the two.
    if (!readMapped(old.data(), size_t(old.size()), decode)) {
        outcome.why = cutShort;
        return outcome;
    }
    if (ZSTD_isError(made)) {
        outcome.why = QStringLiteral("the delta does not decode: %1").arg(zstdError(made));
        return outcome;
    }
    if (qint64(made) != size) {
        outcome.why = QStringLiteral("the delta makes %1 bytes, not %2").arg(made).arg(size);
        return outcome;
    }
    // Here `ok` means that `size` bytes were made and hashed, not that they are the expected ones,
    // since the expected digest is not passed in.
    outcome.digest = next.digest();
    outcome.ok = !outcome.digest.isEmpty();
    return outcome;
}
