#pragma once
// SCTP over DTLS (usrsctp without its own threads): whole messages per stream, our own send
// queue in front of usrsctp's buffer, a buffered amount per stream and stream resets. Lives on
// the network thread; usrsctp's callbacks only record facts, and what they recorded is handed
// on after each entry point returns.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace rtc {

class DtlsTransport;

class SctpTransport {
public:
    // `max_message`: largest message reassembled; longer ones are discarded and reported.
    SctpTransport(DtlsTransport& dtls, int local_port, int remote_port, std::int64_t max_message);
    ~SctpTransport();
    SctpTransport(const SctpTransport&) = delete;
    SctpTransport& operator=(const SctpTransport&) = delete;

    // Binds and connects (both sides do: simultaneous open). Call once DTLS is up.
    void start();
    // A decrypted record from DTLS.
    void incoming(const char* data, std::size_t size);
    // Queues one whole message; false once the association is gone.
    bool send(std::uint16_t stream, std::uint32_t ppid, const QByteArray& data);
    // When nothing went out for `every`, a heartbeat goes (answered by the peer), so neither
    // side's silence rule mistakes an idle link for a dead one. Off by default.
    void set_keepalive(std::chrono::milliseconds every);
    // Lower values go first; equal ones take turns. 0 by default.
    void set_priority(std::uint16_t stream, int priority);
    // Bytes queued here or inside usrsctp and not yet acknowledged.
    std::int64_t buffered(std::uint16_t stream) const;
    // Resets the outgoing direction once its queued messages have been handed over.
    void reset_outgoing(std::uint16_t stream);
    // Aborts the association; no callback afterwards.
    void close();

    std::function<void()> on_connected;
    std::function<void(const QString& why)> on_failed;
    std::function<void()> on_closed; // orderly shutdown by the peer
    std::function<void(std::uint16_t stream, std::uint32_t ppid, const QByteArray& data)>
        on_message;
    std::function<void(std::uint16_t stream, std::int64_t size)> on_oversized;
    std::function<void(std::uint16_t stream)> on_incoming_reset;
    std::function<void(std::uint16_t stream)> on_outgoing_reset;
    std::function<void()> on_buffered; // some buffered amount changed

    struct Impl;

private:
    std::unique_ptr<Impl> m;
};

} // namespace rtc
