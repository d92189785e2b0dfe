#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

struct evp_pkey_st;

// An Ed25519 private key that signs publication records. It is read from a PEM file (PKCS#8,
// unencrypted, as `zephyn-publish keygen` or `openssl genpkey -algorithm ed25519` write it) and
// never leaves this object.
class SigningKey
{
public:
    SigningKey();
    ~SigningKey();
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;

    // False, with the reason, when the file is missing, unreadable or holds no Ed25519 key.
    bool load(const QString& path, QString* error);
    // Whether the key file can be read by others than its owner.
    bool readableByOthers() const { return m_readableByOthers; }

    QByteArray publicKey() const; // raw 32 bytes
    QByteArray sign(const QByteArray& message) const; // 64 bytes; empty when OpenSSL fails

    // Writes a new key pair: the private key to `path` (created with mode 0600, never
    // replacing a file) and its public key, base64, to `path` + ".pub". `publicKeyBase64`
    // receives that text.
    static bool generate(const QString& path, QString* publicKeyBase64, QString* error);

private:
    struct Free
    {
        void operator()(evp_pkey_st* key) const;
    };
    std::unique_ptr<evp_pkey_st, Free> m_key;
    bool m_readableByOthers = false;
};
