#pragma once
// A running SHA-256 that can be read at any point without ending it.

#include <QByteArray>
#include <QString>

namespace files {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const QByteArray& data);
    void add(const char* data, qsizetype size);
    // Lower-case hex of everything added so far.
    QString hex() const;

private:
    void* m_ctx; // EVP_MD_CTX
};

} // namespace files
