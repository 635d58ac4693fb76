#pragma once
// DTLS 1.2 over one ICE transport (OpenSSL): a self-signed ECDSA certificate per connection,
// the peer's certificate checked against the fingerprint of its description. Lives on the
// network thread.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>

namespace rtc {

class IceTransport;

// A fresh P-256 key with a self-signed certificate.
class Certificate {
public:
    static std::shared_ptr<Certificate> generate();
    ~Certificate();
    // SHA-256 of the DER form, upper-case hex with colons.
    QString fingerprint() const;

    struct Impl;
    std::unique_ptr<Impl> m;

private:
    Certificate();
};

class DtlsTransport {
public:
    // `client`: this side starts the handshake (setup "active").
    DtlsTransport(IceTransport& ice, std::shared_ptr<Certificate> certificate, bool client,
                  QString remote_fingerprint);
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    bool client() const;
    // Starts the handshake once ICE has a working pair.
    void start();
    // A datagram from ICE (bytes 20-63 first; anything else is ignored).
    void incoming(const char* data, std::size_t size);
    // One application record; false before the handshake finished or after closing.
    bool send(const char* data, std::size_t size);
    // Sends the records waiting for the end of the pass now.
    void flush();
    // Sends close_notify; no callback afterwards.
    void close();

    std::function<void()> on_connected;
    std::function<void(const QString& why)> on_failed;
    std::function<void()> on_closed; // the peer sent close_notify
    std::function<void(const char* data, std::size_t size)> on_data;

    struct Impl;

private:
    std::unique_ptr<Impl> m;
};

} // namespace rtc
