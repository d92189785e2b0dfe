/*
 * Computes SHA-256 digests as hex text for memory, devices and files. An object serves one
 * computation: the constructor starts it, add() takes the data piece by piece and hex() ends it.
 */
#include "sha256.h"

#include <QFile>
#include <openssl/evp.h>

struct Sha256::Context
{
    EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256()
    : m_context(std::make_unique<Context>())
{
    m_context->md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(m_context->md, EVP_sha256(), nullptr);
}

// Defined here because destroying the unique_ptr needs the complete Context, which the header only
// declares.
Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_context->md);
}

void Sha256::add(const char* data, qsizetype size)
{
    EVP_DigestUpdate(m_context->md, data, size_t(size));
}

QString Sha256::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context->md, digest, &length);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

QString Sha256::hexOf(const QByteArray& data)
{
    Sha256 sha;
    sha.add(data);
    return sha.hex();
}

QString Sha256::hexOf(QIODevice& device, qint64* size)
{
    Sha256 sha;
    // One buffer of 1 MiB is reused, so memory use does not grow with the file.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 n = device.read(buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (n == 0)
            break;
        sha.add(buffer.constData(), qsizetype(n));
        total += n;
    }
    // Set only on success; after a failed read *size keeps its old value.
    if (size)
        *size = total;
    return sha.hex();
}

QString Sha256::hexOfFile(const QString& path, qint64* size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return hexOf(file, size);
}
