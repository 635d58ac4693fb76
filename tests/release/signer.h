#pragma once
// A release key pair of the test's own, made fresh for each object; the private half never
// leaves it.

#include <QByteArray>
#include <QString>

#include <memory>

namespace testing_support {

class ReleaseKey {
public:
    ReleaseKey();
    ~ReleaseKey();
    ReleaseKey(const ReleaseKey&) = delete;
    ReleaseKey& operator=(const ReleaseKey&) = delete;

    QString public_b64() const;
    // Base64 Ed25519 signature of `data`.
    QString sign(const QByteArray& data) const;
    // The signature a release of `path` carries for that product and version.
    QString sign_file(const QString& product, const QString& version, const QString& path) const;

private:
    struct Key;
    std::unique_ptr<Key> m_key;
};

} // namespace testing_support
