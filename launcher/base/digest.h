#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

class QFile;

// SHA-256 through OpenSSL, which uses the CPU's SHA instructions where Qt's own code does not.
// Fed piece by piece, so a file of any size is hashed in bounded memory.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void add(const char* data, qint64 size);
    // 64 lowercase hex digits, or an empty text when OpenSSL failed. Ends the digest.
    QString hex();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// The digest text of `data`: 64 lowercase hex digits.
QString sha256Hex(const QByteArray& data);

// The digest text of the rest of `file` (already open for reading), read 1 MiB at a time.
QString sha256File(QFile& file);

// The digest text of the file at `path` and, in `size`, the number of bytes hashed (a read that
// stops early hashes fewer). Empty when the file cannot be opened.
QString sha256OfFile(const QString& path, qint64* size = nullptr);

// A digest that could not be computed matches nothing, not even an empty expectation.
bool digestMatches(const QString& digest, const QString& expected);
