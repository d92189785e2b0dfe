/*
 * Reads, creates and uses an Ed25519 key through OpenSSL, holding it in m_key. load() fills m_key
 * from a PEM file; sign() and publicKey() work on it and return an empty array while no key is
 * held. generate() makes a key in a temporary object, checks it through publicKey(), then writes
 * the private file before the public one.
 */
#include "signingkey.h"

#include "launcher/base/fileplacement.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

namespace {

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// Never asks on the terminal for a pass phrase: an encrypted key simply does not load.
int noPassphrase(char*, int, int, void*)
{
    // A negative length makes OpenSSL give up on decryption.
    return -1;
}

struct FreeBio
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeContext
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

void SigningKey::Free::operator()(evp_pkey_st* key) const
{
    EVP_PKEY_free(key);
}

SigningKey::SigningKey() = default;
SigningKey::~SigningKey() = default;
// The source of a move is left with a null m_key, so its sign() and publicKey() return empty.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

bool SigningKey::load(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(
            error,
            QStringLiteral("Cannot read the signing key %1: %2").arg(path, file.errorString()));
    // At most 65536 bytes are read; a key block running past them fails to parse.
    QByteArray pem = file.read(64 * 1024);
    // The BIO reads straight from pem's buffer without copying, so pem must stay unchanged until
    // the key is parsed.
    const std::unique_ptr<BIO, FreeBio> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    m_key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    pem.fill('\0'); // no copy of the secret stays behind in freed memory
    if (!m_key || EVP_PKEY_get_id(m_key.get()) != EVP_PKEY_ED25519) {
        // A key of another type, such as RSA, can parse but must not stay usable after a failed
        // load.
        m_key.reset();
        return fail(
            error,
            QStringLiteral("%1 holds no unencrypted Ed25519 private key in PEM form.").arg(path));
    }
    // Either bit sets the flag: mode 0640 gives true, 0600 gives false.
    m_readableByOthers
        = QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther);
    return true;
}

QByteArray SigningKey::publicKey() const
{
    QByteArray raw(32, Qt::Uninitialized);
    size_t length = size_t(raw.size());
    if (!m_key
        || EVP_PKEY_get_raw_public_key(m_key.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                       &length)
            != 1
        || length != 32)
        return {};
    return raw;
}

// Uses OpenSSL's one-shot call, since its Ed25519 signing cannot take a message in parts.
QByteArray SigningKey::sign(const QByteArray& message) const
{
    const std::unique_ptr<EVP_MD_CTX, FreeContext> ctx(EVP_MD_CTX_new());
    QByteArray signature(64, Qt::Uninitialized);
    size_t length = size_t(signature.size());
    // Ed25519 hashes the message itself: no digest is named.
    if (!m_key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get()) != 1
        || EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          size_t(message.size()))
            != 1
        || length != 64)
        return {};
    return signature;
}

bool SigningKey::generate(const QString& path, QString* publicKeyBase64, QString* error)
{
    SigningKey key;
    key.m_key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    // Empty also when key generation gave null, so one check covers both steps.
    const QByteArray publicKey = key.publicKey();
    if (publicKey.isEmpty())
        return fail(error, QStringLiteral("OpenSSL could not make an Ed25519 key."));

    // Created with its final mode, so the secret is never readable by others, not even briefly;
    // an existing file, perhaps the only copy of a live key, is never replaced.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(error,
                    QStringLiteral("Cannot create %1: %2")
                        .arg(path, QString::fromLocal8Bit(strerror(errno))));
    const std::unique_ptr<BIO, FreeBio> bio(BIO_new_fd(fd, BIO_CLOSE));
    // The null cipher leaves the PEM unencrypted, as load() requires. fsync() needs fd open, so it
    // runs while the BIO lives.
    const bool written = bio
        && PEM_write_bio_PrivateKey(bio.get(), key.m_key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr)
            == 1
        && BIO_flush(bio.get()) == 1 && ::fsync(fd) == 0;
    // With BIO_CLOSE the BIO closes fd; without a BIO nothing else would.
    if (!bio)
        ::close(fd);
    if (!written) {
        // O_EXCL means this call created the file, so no earlier key is lost and a retry finds the
        // name free.
        QFile::remove(path);
        return fail(error, QStringLiteral("Cannot write the private key to %1.").arg(path));
    }

    *publicKeyBase64 = QString::fromLatin1(publicKey.toBase64());
    // Placed whole: a link standing at the name is replaced, never written through.
    const QString pub = path + QStringLiteral(".pub");
    // The private key stays on disk even if this write fails.
    QString reason;
    if (!writeAtomically(pub, publicKeyBase64->toLatin1() + '\n', &reason))
        return fail(error,
                    QStringLiteral("Cannot write the public key to %1: %2").arg(pub, reason));
    return true;
}
