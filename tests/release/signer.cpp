#include "signer.h"

#include "release/release.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace testing_support {

struct ReleaseKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

ReleaseKey::ReleaseKey() : m_key(std::make_unique<Key>()) {
    m_key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!m_key->pkey)
        throw std::runtime_error("no Ed25519 key");
}

ReleaseKey::~ReleaseKey() = default;

QString ReleaseKey::public_b64() const {
    QByteArray raw(32, '\0');
    size_t length = 32;
    EVP_PKEY_get_raw_public_key(m_key->pkey, reinterpret_cast<unsigned char*>(raw.data()), &length);
    return QString::fromLatin1(raw.toBase64());
}

QString ReleaseKey::sign(const QByteArray& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    QByteArray signature(64, '\0');
    size_t length = 64;
    const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key->pkey) == 1 &&
                    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                   reinterpret_cast<const unsigned char*>(data.constData()),
                                   static_cast<size_t>(data.size())) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("signing failed");
    return QString::fromLatin1(signature.toBase64());
}

QString ReleaseKey::sign_file(const QString& product, const QString& version,
                              const QString& path) const {
    const auto [digest, size] = release::file_digest(path);
    return sign(release::message(product, version, digest, size));
}

} // namespace testing_support
