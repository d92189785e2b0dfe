#include "launcher/base/digest.h"

#include <QFile>
#include <openssl/evp.h>

namespace {

constexpr qint64 kFileChunk = 1048576; // installed files are hashed 1 MiB at a time

} // namespace

struct Sha256::Context
{
    struct Free
    {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx { EVP_MD_CTX_new() };
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
};

Sha256::Sha256()
    : m_context(std::make_unique<Context>())
{ }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::add(const char* data, qint64 size)
{
    Context& c = *m_context;
    c.ok = c.ok && (size <= 0 || EVP_DigestUpdate(c.ctx.get(), data, size_t(size)) == 1);
}

QString Sha256::hex()
{
    Context& c = *m_context;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    c.ok = c.ok && EVP_DigestFinal_ex(c.ctx.get(), digest, &length) == 1;
    if (!c.ok)
        return {};
    c.ok = false; // a finished digest takes no more bytes
    return QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char*>(digest), qsizetype(length)).toHex());
}

QString sha256Hex(const QByteArray& data)
{
    Sha256 hash;
    hash.add(data.constData(), data.size());
    return hash.hex();
}

QString sha256File(QFile& file)
{
    Sha256 hash;
    QByteArray chunk(kFileChunk, Qt::Uninitialized);
    while (!file.atEnd()) {
        const qint64 read = file.read(chunk.data(), kFileChunk);
        if (read <= 0)
            break;
        hash.add(chunk.constData(), read);
    }
    return hash.hex();
}

QString sha256OfFile(const QString& path, qint64* size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString digest = sha256File(file);
    if (size)
        *size = file.pos();
    return digest;
}

bool digestMatches(const QString& digest, const QString& expected)
{
    return !digest.isEmpty() && digest == expected;
}
