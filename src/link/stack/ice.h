#pragma once
// ICE over libnice: one stream with one UDP component, complete gathering before the
// description is written (no trickle). Lives on the network thread; every call and callback
// happens there.

#include "link/stack/sdp.h"

#include <QStringList>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace rtc {

// A TURN server with its credential; libnice gathers a relayed candidate from each.
struct RelayServer {
    enum class Transport { Udp, Tcp, Tls };
    QString host; // an IP address or a name, resolved before gathering
    int port = 3478;
    Transport transport = Transport::Udp;
    QString username;
    QString credential;
    bool operator==(const RelayServer&) const = default;
};

struct IceConfig {
    QStringList stun_urls;       // "stun:host:port", tried one after the other
    QList<RelayServer> relays;   // beside host and server-reflexive candidates; ICE prefers those
    QStringList local_addresses; // empty: every interface (loopback is skipped then)
    bool controlling = false;    // the offerer controls
    // Without an inbound datagram for this long a connected transport counts as disconnected.
    std::chrono::milliseconds silence{5000};
};

// How datagrams reach the socket of the selected pair. Those of one pass of the loop go out
// together: as few UDP segmentation-offload sends as their sizes allow (each segment stays one
// datagram on the wire), as one sendmmsg, or one by one through libnice. Auto tries them in
// that order and keeps the first the system accepts.
enum class SendPath { Auto, Segments, Batch, Single };

struct SendStats;

class IceTransport {
public:
    enum class State { New, Checking, Connected, Disconnected, Failed, Closed };

    explicit IceTransport(IceConfig config);
    ~IceTransport();
    IceTransport(const IceTransport&) = delete;
    IceTransport& operator=(const IceTransport&) = delete;

    // Gathers every local candidate (trying the STUN servers in turn); then calls `done`.
    void gather(std::function<void()> done);
    QString local_ufrag() const;
    QString local_pwd() const;
    QList<sdp::Candidate> local_candidates() const;
    // Starts the checks. ".local" names are resolved first, or dropped when they do not resolve.
    void set_remote(const QString& ufrag, const QString& pwd,
                    const QList<sdp::Candidate>& candidates);
    // One datagram; false when it could not be handed to the socket. Datagrams for the
    // selected pair wait for the end of the pass (or flush()).
    bool send(const char* data, std::size_t size);
    // Sends the datagrams waiting for the end of the pass now.
    void flush();
    State state() const;
    // Whether the selected pair goes through a relay (either end's candidate is relayed).
    bool relayed() const;
    // Stops the agent; no callback runs afterwards.
    void close();

    std::function<void(const char* data, std::size_t size)> on_datagram;
    std::function<void(State)> on_state;

    struct Impl;

private:
    std::unique_ptr<Impl> m;
    friend SendStats send_stats(const IceTransport& transport);
};

const char* to_string(IceTransport::State state);

} // namespace rtc
