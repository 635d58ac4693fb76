#pragma once
// Two computers on a bad network, made of network namespaces for one test: "host" and "viewer"
// reach each other only over one link whose faults the test sets (delay and jitter from vde2's
// wirefilter, loss and cuts from nftables), and both reach a third namespace, "service", over
// clean links; it forwards nothing, so the faulted link is the only path between the two.
// The service's namespace also holds a relay address that both reach over their service links
// (and nothing else there), where start_relay() runs coturn. Needs root. Everything it made goes
// with the object, also when the test failed, and whatever an earlier run left behind when it
// crashed goes when the next one starts.

#include <QString>
#include <QStringList>

#include <memory>
#include <string>

class QProcess;

namespace e2e {

// The faulted link's shape at its start; bandwidth, loss and cuts change at run time.
struct LinkShape {
    int delay_ms = 0;    // each way
    int jitter_ms = 0;   // each way, up to this much more or less than the delay
    int bytes_per_s = 0; // each way; 0: as fast as the machine goes
};

class NetLab {
public:
    enum class Side { Host, Viewer, Service };

    using Shape = LinkShape;

    explicit NetLab(const Shape& shape = {});
    ~NetLab();
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    // Made completely; otherwise error() says what failed.
    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }

    // The start of a command line that runs a program inside that side's namespace.
    QStringList runner(Side side) const;
    // The address of a side on the faulted link (host or viewer).
    static QString link_address(Side side);
    // The address under which that side (host or viewer) reaches the service.
    static QString service_address(Side side);
    // That side's own address on its link to the service.
    static QString own_service_address(Side side);

    // Each direction of the faulted link now carries this many bytes a second (wirefilter's
    // bandwidth: what exceeds it queues).
    bool set_bandwidth(int bytes_per_s);
    // Each direction of the faulted link loses this share of its packets (0 mends it).
    bool set_loss(int percent);
    // Nothing passes the faulted link until mend().
    bool cut();
    bool mend() { return set_loss(0); }
    // Every STUN message on the faulted link is lost (ICE's checks and their answers), all else
    // passes.
    bool drop_stun();
    // No UDP datagram crosses the faulted link; TCP does.
    bool drop_udp();
    // Host and viewer receive no UDP at all from anywhere, the relay included: only TCP
    // connections (to the service and the relay's TCP port) work. mend() undoes it.
    bool drop_all_udp();

    // As drop_all_udp(), and the relay's plain TCP port answers nothing either: only TLS to the
    // relay's port 443 is left, as behind a firewall that lets out HTTPS alone.
    bool only_relay_tls();

    // The address of the relay, the same for both sides.
    static QString relay_address();
    static constexpr int RELAY_PORT = 3478;
    static constexpr int RELAY_TLS_PORT = 443;
    // Runs coturn in the service's namespace on relay_address():RELAY_PORT (UDP and TCP) and
    // RELAY_TLS_PORT (TLS, a certificate of its own) in its
    // shared-secret mode with `secret`, refusing peers in private ranges other than the relay's
    // own; false (and error()) when it did not come up. With `clock_ahead_s` its clock runs that
    // far ahead of everybody else's (libfaketime), as a relay whose clock is wrong; with
    // `user_quota` one user (a device) may hold that many allocations at once.
    bool start_relay(const QString& secret, int clock_ahead_s = 0, int user_quota = 0);
    // coturn's log so far.
    QString relay_log() const;

    // Why tests of this kind cannot run here, or empty when they can.
    static std::string unusable();

private:
    bool make(const Shape& shape);
    void tear_down();
    QString ns(Side side) const;
    // Runs a command and waits for it; on failure keeps its words and output in the error.
    bool run(const QStringList& command);
    bool in(Side side, const QStringList& command);
    // The faulted link's filter in both link namespaces: nothing, a share dropped, or all.
    bool filter(const QString& rule_tail);

    std::unique_ptr<QProcess> m_relay;
    QString m_tag; // unique to this object in this machine
    QString m_socket_dir;
    bool m_ok = false;
    std::string m_error;
};

} // namespace e2e
