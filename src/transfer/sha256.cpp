/*
 * Computes a SHA-256 digest in steps over an OpenSSL context that each object owns alone. Data is
 * fed in through add in any number of pieces, and hex gives the digest of everything so far;
 * OpenSSL failures surface as std::runtime_error.
 */
#include "transfer/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

namespace files {

namespace {
EVP_MD_CTX* ctx_of(void* p) {
    return static_cast<EVP_MD_CTX*>(p);
}
} // namespace

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) {
    if (!m_ctx || EVP_DigestInit_ex(ctx_of(m_ctx), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_of(m_ctx));
}

// The source is left with a null context, which its destructor can free harmlessly but which must
// not be fed or read.
Sha256::Sha256(Sha256&& other) noexcept : m_ctx(std::exchange(other.m_ctx, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    // The old context moves to `other` and is freed when that object dies.
    std::swap(m_ctx, other.m_ctx);
    return *this;
}

void Sha256::add(const QByteArray& data) {
    add(data.constData(), data.size());
}

void Sha256::add(const char* data, qsizetype size) {
    if (EVP_DigestUpdate(ctx_of(m_ctx), data, static_cast<size_t>(size)) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

QString Sha256::hex() const {
    // Finalizing ends a context, so it is done on a copy; the original can take more data after
    // hex.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = copy && EVP_MD_CTX_copy_ex(copy, ctx_of(m_ctx)) == 1 &&
                    EVP_DigestFinal_ex(copy, digest, &length) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok)
        throw std::runtime_error("SHA-256 final failed");
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex());
}

} // namespace files
