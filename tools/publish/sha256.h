#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

class QIODevice;

// SHA-256 through OpenSSL's EVP interface; digests as 64 lowercase hex digits.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const char* data, qsizetype size);
    void add(const QByteArray& data) { add(data.constData(), data.size()); }
    QString hex(); // ends the computation

    static QString hexOf(const QByteArray& data);
    // Streams `device` to its end; an empty text when reading fails.
    static QString hexOf(QIODevice& device, qint64* size = nullptr);
    static QString hexOfFile(const QString& path, qint64* size = nullptr);

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};
