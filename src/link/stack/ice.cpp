#include "link/stack/ice.h"

#include "app/aio.h"
#include "link/stack/pass_end.h"
#include "link/stack/rtc_log.h"
#include "link/testing.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <agent.h>
#include <gio/gio.h>
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace rtc {

namespace {

// Room for a few thousand datagrams each way (the kernel counts overhead against it).
constexpr int SOCKET_BUFFER = 4 * 1024 * 1024;

// A pass's datagrams wait at most this many before they go out anyway.
constexpr std::size_t MAX_QUEUED = 512;
// One segmentation-offload send: the kernel's segment limit, and an IP packet's payload.
constexpr std::size_t MAX_SEGMENTS = 64;
constexpr std::size_t MAX_SEGMENTED_BYTES = 65000;
constexpr guint CHECK_RETRANSMISSIONS = 5;
// libnice gives a component up once its checks have sat idle (none in progress) for its
// "idle-timeout" without a nominated pair. The controlled side's own check may pass at once and
// leave it idle, waiting for the controlling side's nomination, which through a lossy path can
// take most of the other side's retransmissions: with the default 5 s, dials through 20 % loss
// now and then failed 5 s after the checks began although the path worked. So the idle wait is
// long until the checks' own budget (five retransmissions: about 9.5 s) plus libnice's 5 s have
// passed, then libnice's again: a path that never forms still fails when it did, its checks all
// failed by then and idle for 5 s.
constexpr guint IDLE_TIMEOUT_MS = 5000;       // libnice's default
constexpr guint IDLE_TIMEOUT_LONG_MS = 60000; // the property's maximum
constexpr int NOMINATION_WAIT_MS = 14500;

// Once a relayed candidate is in, gathering waits at most this much longer for the rest. A relay
// or STUN server that never answers (UDP shut out, or an address that cannot reach it) would
// otherwise hold the whole offer for libnice's give-up time of about 2 s, on each side.
constexpr int RELAY_GRACE_MS = 500;
// How long a closed agent with relay allocations lives on to release them.
constexpr int RELEASE_WAIT_MS = 2000;

DatagramFilter g_filter;
std::atomic<int> g_agents{0};
SendPath g_send_path = SendPath::Auto;

void assert_network_thread() {
    Q_ASSERT(QThread::currentThread() == aio::thread());
}

std::pair<QString, int> stun_host_port(const QString& url) {
    // "stun:host:port" or "stun:[v6]:port"; 3478 by default (RFC 8489 §18.6).
    QString rest = url.section(QLatin1Char(':'), 1);
    rest = rest.section(QLatin1Char('?'), 0, 0);
    QUrl parsed(QStringLiteral("stun://") + rest);
    return {parsed.host(), parsed.port(3478)};
}

} // namespace

int ice_live_agents() {
    return g_agents.load();
}

void set_datagram_filter(DatagramFilter filter) {
    g_filter = std::move(filter);
}

void set_send_path(SendPath path) {
    g_send_path = path;
}

const char* to_string(IceTransport::State state) {
    switch (state) {
    case IceTransport::State::New:
        return "new";
    case IceTransport::State::Checking:
        return "checking";
    case IceTransport::State::Connected:
        return "connected";
    case IceTransport::State::Disconnected:
        return "disconnected";
    case IceTransport::State::Failed:
        return "failed";
    case IceTransport::State::Closed:
        return "closed";
    }
    return "?";
}

struct IceTransport::Impl {
    IceTransport* self = nullptr;
    IceConfig config;
    NiceAgent* agent = nullptr;
    guint stream = 0;
    int stun_index = -1;
    bool gathered = false;
    bool grace_armed = false;
    std::function<void()> gather_done;
    State state = State::New;
    std::unique_ptr<QObject> context; // owns the timers and resolver callbacks
    QElapsedTimer last_inbound;
    QTimer* silence_timer = nullptr;
    GCancellable* cancellable = nullptr;
    QList<sdp::Candidate> pending_remote;
    int pending_lookups = 0;
    QList<RelayServer> relays; // with IP addresses; those whose names did not resolve are left out
    int relay_lookups = 0;
    bool relayed = false;

    // Datagrams of this pass for the selected pair, sent straight to its socket (Linux: batches
    // and segmentation offload; elsewhere everything goes through libnice).
    GSocket* out_socket = nullptr; // referenced; absent: everything goes through libnice
    SendPath path = SendPath::Single;
    std::vector<char> out_bytes;
    std::vector<std::uint32_t> out_sizes;
#if !defined(_WIN32)
    sockaddr_storage out_to{};
    socklen_t out_to_size = 0;
    std::vector<mmsghdr> headers;
    std::vector<iovec> pieces;
    std::vector<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>> controls;
    std::vector<std::size_t> counts; // datagrams per message
#endif
    SendStats stats;

    // The socket and the remote address of the selected pair, once ICE has chosen it.
    void select_pair() {
        flush();
        release_pair();
        if (!agent || !stream)
            return;
        NiceCandidate *local = nullptr, *remote = nullptr;
        const bool selected = nice_agent_get_selected_pair(agent, stream, 1, &local, &remote);
        const bool through_relay = selected && local && remote &&
                                   (local->type == NICE_CANDIDATE_TYPE_RELAYED ||
                                    remote->type == NICE_CANDIDATE_TYPE_RELAYED);
        if (through_relay != relayed) {
            relayed = through_relay;
            qCInfo(lcRtc) << "ICE:" << (relayed ? "through the relay" : "direct");
        }
        if (!selected || !local || !remote || local->transport != NICE_CANDIDATE_TRANSPORT_UDP ||
            local->type == NICE_CANDIDATE_TYPE_RELAYED)
            return;
#if !defined(_WIN32)
        GSocket* socket = nice_agent_get_selected_socket(agent, stream, 1);
        if (!socket)
            return;
        sockaddr_storage to{};
        nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
        const socklen_t size = to.ss_family == AF_INET6  ? sizeof(sockaddr_in6)
                               : to.ss_family == AF_INET ? sizeof(sockaddr_in)
                                                         : 0;
        if (!size || to.ss_family != g_socket_get_family(socket) ||
            g_send_path == SendPath::Single) {
            g_object_unref(socket);
            return;
        }
        out_socket = socket;
        out_to = to;
        out_to_size = size;
        path = g_send_path == SendPath::Auto ? SendPath::Segments : g_send_path;
        // A kernel without segmentation offload would ignore the option and send each run as
        // one oversized datagram: ask first.
        int segment = 0;
        socklen_t segment_size = sizeof segment;
        if (path == SendPath::Segments && ::getsockopt(g_socket_get_fd(socket), SOL_UDP,
                                                       UDP_SEGMENT, &segment, &segment_size) < 0)
            path = SendPath::Batch;
        stats.path = path;
#endif
    }

    void release_pair() {
        if (out_socket)
            g_object_unref(out_socket);
        out_socket = nullptr;
#if !defined(_WIN32)
        out_to_size = 0;
#endif
        path = SendPath::Single;
        stats.path = path;
    }

    void queue(const char* data, std::size_t size) {
        if (out_sizes.size() >= MAX_QUEUED)
            flush();
        if (out_sizes.empty())
            pass_end::schedule(this, pass_end::Socket, [this] { flush(); });
        out_bytes.insert(out_bytes.end(), data, data + size);
        out_sizes.push_back(static_cast<std::uint32_t>(size));
    }

    bool send_single(const char* data, std::size_t size) {
        stats.datagrams++;
        stats.calls++;
        stats.largest = std::max<std::int64_t>(stats.largest, std::int64_t(size));
        return nice_agent_send(agent, stream, 1, static_cast<guint>(size), data) >= 0;
    }

    // Sends what this pass queued. A datagram the socket refuses is lost, as on any UDP path:
    // DTLS and SCTP retransmit.
    void flush() {
        if (out_sizes.empty())
            return;
        if (!out_socket || g_socket_is_closed(out_socket)) {
            // The pair went away: what is left takes libnice's way, which knows better.
            std::size_t at = 0;
            for (std::uint32_t size : out_sizes) {
                if (agent && state != State::Closed)
                    send_single(out_bytes.data() + at, size);
                at += size;
            }
        } else {
#if !defined(_WIN32)
            send_direct(g_socket_get_fd(out_socket));
#endif
        }
        out_bytes.clear();
        out_sizes.clear();
    }

#if !defined(_WIN32)
    // One message per datagram (Batch) or per run of equal sizes with at most one shorter
    // datagram at its end (Segments: the kernel cuts it into datagrams of the first size).
    void build_messages(bool segments) {
        headers.clear();
        pieces.clear();
        controls.clear();
        counts.clear();
        std::size_t at = 0;
        for (std::size_t i = 0; i < out_sizes.size();) {
            const std::uint32_t first = out_sizes[i];
            std::size_t count = 1, bytes = first;
            if (segments) {
                while (i + count < out_sizes.size() && count < MAX_SEGMENTS &&
                       bytes + out_sizes[i + count] <= MAX_SEGMENTED_BYTES) {
                    const std::uint32_t next = out_sizes[i + count];
                    if (next > first)
                        break;
                    count++;
                    bytes += next;
                    if (next < first)
                        break; // a shorter one ends the run
                }
            }
            pieces.push_back({out_bytes.data() + at, bytes});
            controls.emplace_back();
            if (count > 1) {
                auto* c = reinterpret_cast<cmsghdr*>(controls.back().data());
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto segment = static_cast<std::uint16_t>(first);
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
            mmsghdr h{};
            h.msg_hdr.msg_name = &out_to;
            h.msg_hdr.msg_namelen = out_to_size;
            h.msg_hdr.msg_iovlen = 1;
            // Pointers into `pieces` and `controls` are filled in once both stopped growing.
            h.msg_hdr.msg_controllen = count > 1 ? CMSG_SPACE(sizeof(std::uint16_t)) : 0;
            headers.push_back(h);
            counts.push_back(count);
            at += bytes;
            i += count;
        }
        for (std::size_t k = 0; k < headers.size(); ++k) {
            headers[k].msg_hdr.msg_iov = &pieces[k];
            headers[k].msg_hdr.msg_control =
                headers[k].msg_hdr.msg_controllen ? controls[k].data() : nullptr;
        }
    }

    void send_direct(int fd) {
        if (path == SendPath::Single) {
            std::size_t at = 0;
            for (std::uint32_t size : out_sizes) {
                send_single(out_bytes.data() + at, size);
                at += size;
            }
            return;
        }
        for (std::uint32_t size : out_sizes)
            stats.largest = std::max<std::int64_t>(stats.largest, size);
        build_messages(path == SendPath::Segments);
        std::size_t done = 0;
        while (done < headers.size()) {
            const auto n =
                static_cast<unsigned>(std::min<std::size_t>(headers.size() - done, 1024));
            const int sent = ::sendmmsg(fd, headers.data() + done, n, MSG_DONTWAIT);
            stats.calls++;
            if (sent > 0) {
                for (int k = 0; k < sent; ++k)
                    stats.datagrams += counts[done + std::size_t(k)];
                done += std::size_t(sent);
                continue;
            }
            const int error = errno;
            if (error == EINTR)
                continue;
            if (path == SendPath::Segments &&
                (error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT)) {
                // No segmentation offload on this path: the rest goes as separate datagrams.
                qCInfo(lcRtc) << "ICE: no UDP segmentation here:" << std::strerror(error);
                path = SendPath::Batch;
                stats.path = path;
                resend_from(done, fd);
                return;
            }
            if (error == ENOSYS) {
                path = SendPath::Single;
                stats.path = path;
                resend_from(done, fd);
                return;
            }
            break; // full or refused: lost datagrams
        }
    }

    // The messages from `from` on were not sent: their datagrams go again on the (now
    // simpler) path.
    void resend_from(std::size_t from, int fd) {
        std::size_t datagrams = 0, bytes = 0;
        for (std::size_t k = 0; k < from; ++k) {
            datagrams += counts[k];
            bytes += pieces[k].iov_len;
        }
        out_sizes.erase(out_sizes.begin(), out_sizes.begin() + std::ptrdiff_t(datagrams));
        out_bytes.erase(out_bytes.begin(), out_bytes.begin() + std::ptrdiff_t(bytes));
        send_direct(fd);
    }
#endif

    // The default UDP receive buffer (about 200 KB) holds under a hundred 1200-byte
    // datagrams: a burst from a fast sender overflows it and every drop costs SCTP a loss
    // recovery. Enlarge both buffers of the socket that carries the data.
    void enlarge_socket_buffers() {
        if (!agent || !stream)
            return;
        GSocket* socket = nice_agent_get_selected_socket(agent, stream, 1);
        if (!socket)
            return; // relayed: the relay's socket is not ours to tune
        const int fd = g_socket_get_fd(socket);
        const int size = SOCKET_BUFFER;
#if defined(_WIN32)
        const auto handle = static_cast<SOCKET>(fd);
        ::setsockopt(handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size),
                     sizeof size);
        ::setsockopt(handle, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size),
                     sizeof size);
#else
        // The FORCE variants pass the system's cap where we may; else take what it allows.
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0)
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
#endif
        g_object_unref(socket);
    }

    void set_state(State s) {
        if (state == s || state == State::Closed)
            return;
        state = s;
        if (self->on_state)
            self->on_state(s);
    }

    // A fresh stream for each gathering pass: libnice gathers a stream only once.
    void add_stream() {
        if (stream)
            nice_agent_remove_stream(agent, stream);
        stream = nice_agent_add_stream(agent, 1);
        nice_agent_attach_recv(
            agent, stream, 1, aio::main_context(),
            +[](NiceAgent*, guint, guint, guint size, gchar* data, gpointer user) noexcept {
                assert_network_thread();
                auto* impl = static_cast<Impl*>(user);
                logging::guarded([&] {
                    impl->last_inbound.start();
                    if (impl->state == State::Disconnected)
                        impl->set_state(State::Connected);
                    if (impl->self->on_datagram)
                        impl->self->on_datagram(data, size);
                });
            },
            this);
    }

    void start_gathering() {
        // One STUN server per pass; the next one when a pass found no server-reflexive address.
        stun_index++;
        if (stun_index < config.stun_urls.size()) {
            const auto [host, port] = stun_host_port(config.stun_urls[stun_index]);
            NiceAddress probe;
            if (nice_address_set_from_string(&probe, host.toUtf8().constData())) {
                g_object_set(agent, "stun-server", host.toUtf8().constData(), "stun-server-port",
                             port, nullptr);
            } else {
                resolve_stun(host, port);
                return;
            }
        }
        apply_relays();
        if (!nice_agent_gather_candidates(agent, stream))
            finish_gathering();
    }

    void apply_relays() {
        for (const RelayServer& r : relays) {
            const NiceRelayType type =
                r.transport == RelayServer::Transport::Tls   ? NICE_RELAY_TYPE_TURN_TLS
                : r.transport == RelayServer::Transport::Tcp ? NICE_RELAY_TYPE_TURN_TCP
                                                             : NICE_RELAY_TYPE_TURN_UDP;
            if (!nice_agent_set_relay_info(
                    agent, stream, 1, r.host.toUtf8().constData(), static_cast<guint>(r.port),
                    r.username.toUtf8().constData(), r.credential.toUtf8().constData(), type))
                qCWarning(lcRtc) << "ICE: relay refused:" << r.host << r.port;
        }
    }

    // Names of relays become addresses first (libnice takes addresses only); then gathering.
    void resolve_relays() {
        relays.clear();
        relay_lookups = 1;
        for (const RelayServer& r : config.relays) {
            NiceAddress probe;
            if (nice_address_set_from_string(&probe, r.host.toUtf8().constData())) {
                relays.append(r);
                continue;
            }
            relay_lookups++;
            auto* data = new std::pair<QPointer<QObject>, RelayServer>(context.get(), r);
            g_resolver_lookup_by_name_async(
                g_resolver_get_default(), r.host.toUtf8().constData(), cancellable,
                [](GObject* source, GAsyncResult* result, gpointer user) noexcept {
                    std::unique_ptr<std::pair<QPointer<QObject>, RelayServer>> d(
                        static_cast<std::pair<QPointer<QObject>, RelayServer>*>(user));
                    GList* addresses =
                        g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, nullptr);
                    if (d->first) {
                        auto* impl = static_cast<Impl*>(d->first->property("impl").value<void*>());
                        logging::guarded([&] {
                            for (GList* a = addresses; a; a = a->next) {
                                auto* inet = G_INET_ADDRESS(a->data);
                                if (g_inet_address_get_family(inet) != G_SOCKET_FAMILY_IPV4)
                                    continue;
                                gchar* text = g_inet_address_to_string(inet);
                                d->second.host = QString::fromUtf8(text);
                                g_free(text);
                                impl->relays.append(d->second);
                                break;
                            }
                            impl->relay_lookup_done();
                        });
                    }
                    g_resolver_free_addresses(addresses);
                },
                data);
        }
        relay_lookup_done();
    }

    void relay_lookup_done() {
        if (--relay_lookups == 0)
            start_gathering();
    }

    void resolve_stun(const QString& host, int port) {
        auto* data = new std::pair<QPointer<QObject>, int>(context.get(), port);
        g_resolver_lookup_by_name_async(
            g_resolver_get_default(), host.toUtf8().constData(), cancellable,
            [](GObject* source, GAsyncResult* result, gpointer user) noexcept {
                std::unique_ptr<std::pair<QPointer<QObject>, int>> d(
                    static_cast<std::pair<QPointer<QObject>, int>*>(user));
                GList* addresses =
                    g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, nullptr);
                if (!d->first) {
                    g_resolver_free_addresses(addresses);
                    return;
                }
                auto* impl = static_cast<Impl*>(d->first->property("impl").value<void*>());
                QString ip;
                for (GList* a = addresses; a; a = a->next) {
                    auto* inet = G_INET_ADDRESS(a->data);
                    if (g_inet_address_get_family(inet) == G_SOCKET_FAMILY_IPV4) {
                        gchar* text = g_inet_address_to_string(inet);
                        ip = QString::fromUtf8(text);
                        g_free(text);
                        break;
                    }
                }
                g_resolver_free_addresses(addresses);
                if (!ip.isEmpty())
                    g_object_set(impl->agent, "stun-server", ip.toUtf8().constData(),
                                 "stun-server-port", d->second, nullptr);
                if (!nice_agent_gather_candidates(impl->agent, impl->stream))
                    impl->finish_gathering();
            },
            data);
    }

    bool has_srflx() const {
        bool found = false;
        GSList* list = nice_agent_get_local_candidates(agent, stream, 1);
        for (GSList* i = list; i; i = i->next) {
            auto* c = static_cast<NiceCandidate*>(i->data);
            found = found || c->type == NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
            nice_candidate_free(c);
        }
        g_slist_free(list);
        return found;
    }

    void on_gathering_done() {
        if (gathered)
            return;
        if (stun_index + 1 < config.stun_urls.size() && !has_srflx()) {
            // Not inside libnice's own signal: the stream goes away.
            QTimer::singleShot(0, context.get(), [this] {
                add_stream();
                start_gathering();
            });
            return;
        }
        finish_gathering();
    }

    // A relayed candidate arrived: what is still missing gets a short grace, not libnice's
    // whole timeout.
    void relayed_candidate_found() {
        if (gathered || grace_armed)
            return;
        grace_armed = true;
        QTimer::singleShot(RELAY_GRACE_MS, context.get(), [this] {
            if (!gathered)
                finish_gathering();
        });
    }

    void finish_gathering() {
        gathered = true;
        if (auto done = std::move(gather_done))
            done();
    }

    void add_remote(const QList<sdp::Candidate>& candidates) {
        GSList* list = nullptr;
        for (const sdp::Candidate& c : candidates) {
            if (c.component != 1)
                continue;
            NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
            if (c.type == QLatin1String("srflx"))
                type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
            else if (c.type == QLatin1String("prflx"))
                type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
            else if (c.type == QLatin1String("relay") && !config.relays.isEmpty())
                type = NICE_CANDIDATE_TYPE_RELAYED;
            else if (c.type != QLatin1String("host"))
                continue; // the other side's relay only where this side may use one too
            NiceCandidate* n = nice_candidate_new(type);
            n->transport = NICE_CANDIDATE_TRANSPORT_UDP;
            n->stream_id = stream;
            n->component_id = 1;
            n->priority = c.priority;
            g_strlcpy(n->foundation, c.foundation.toUtf8().constData(),
                      NICE_CANDIDATE_MAX_FOUNDATION);
            if (!nice_address_set_from_string(&n->addr, c.address.toUtf8().constData())) {
                nice_candidate_free(n);
                continue;
            }
            nice_address_set_port(&n->addr, static_cast<guint>(c.port));
            list = g_slist_append(list, n);
        }
        if (list)
            nice_agent_set_remote_candidates(agent, stream, 1, list);
        for (GSList* i = list; i; i = i->next)
            nice_candidate_free(static_cast<NiceCandidate*>(i->data));
        g_slist_free(list);
        // No usable candidate (names that did not resolve) is no failure yet: the other side's
        // checks reach us as peer-reflexive candidates; the connect timer bounds the wait.
    }

    void lookup_done() {
        if (--pending_lookups == 0)
            add_remote(pending_remote);
    }
};

IceTransport::IceTransport(IceConfig config) : m(std::make_unique<Impl>()) {
    assert_network_thread();
    m->self = this;
    m->config = std::move(config);
    m->context = std::make_unique<QObject>();
    m->context->setProperty("impl", QVariant::fromValue<void*>(m.get()));
    m->cancellable = g_cancellable_new();
    // No consent freshness: libnice fails the component for good when one consent check goes
    // unanswered for about 10 s, so a few lost STUN packets on a lossy path ended sessions whose
    // data still flowed. A vanished peer is noticed by the silence rule instead, with its grace.
    m->agent = nice_agent_new_full(aio::main_context(), NICE_COMPATIBILITY_RFC5245,
                                   NICE_AGENT_OPTION_REGULAR_NOMINATION);
    // No TCP candidates and no UPnP port mapping: UDP host and server-reflexive only.
    g_object_set(m->agent, "ice-tcp", FALSE, "upnp", FALSE, "controlling-mode",
                 m->config.controlling ? TRUE : FALSE, nullptr);
    for (const QString& address : m->config.local_addresses) {
        NiceAddress a;
        if (nice_address_set_from_string(&a, address.toUtf8().constData()))
            nice_agent_add_local_address(m->agent, &a);
    }
    g_agents++;
    m->add_stream();
    g_signal_connect(m->agent, "candidate-gathering-done",
                     G_CALLBACK(+[](NiceAgent*, guint, gpointer user) noexcept {
                         assert_network_thread();
                         logging::guarded([&] { static_cast<Impl*>(user)->on_gathering_done(); });
                     }),
                     m.get());
    g_signal_connect(m->agent, "new-candidate-full",
                     G_CALLBACK(+[](NiceAgent*, NiceCandidate* c, gpointer user) noexcept {
                         assert_network_thread();
                         if (c && c->type == NICE_CANDIDATE_TYPE_RELAYED)
                             logging::guarded(
                                 [&] { static_cast<Impl*>(user)->relayed_candidate_found(); });
                     }),
                     m.get());
    g_signal_connect(
        m->agent, "new-selected-pair",
        G_CALLBACK(+[](NiceAgent*, guint, guint, gchar*, gchar*, gpointer user) noexcept {
            assert_network_thread();
            logging::guarded([&] {
                auto* impl = static_cast<Impl*>(user);
                impl->enlarge_socket_buffers();
                impl->select_pair();
            });
        }),
        m.get());
    g_signal_connect(m->agent, "component-state-changed",
                     G_CALLBACK(+[](NiceAgent*, guint, guint, guint state, gpointer user) noexcept {
                         assert_network_thread();
                         auto* impl = static_cast<Impl*>(user);
                         logging::guarded([&] {
                             qCDebug(lcRtc) << "ICE: component"
                                            << nice_component_state_to_string(
                                                   static_cast<NiceComponentState>(state));
                             switch (state) {
                             case NICE_COMPONENT_STATE_CONNECTING:
                                 impl->set_state(State::Checking);
                                 break;
                             case NICE_COMPONENT_STATE_CONNECTED:
                             case NICE_COMPONENT_STATE_READY:
                                 impl->enlarge_socket_buffers();
                                 impl->select_pair();
                                 impl->last_inbound.start();
                                 impl->set_state(State::Connected);
                                 break;
                             case NICE_COMPONENT_STATE_FAILED:
                                 // libnice's own path stops sending, so do we.
                                 impl->out_bytes.clear();
                                 impl->out_sizes.clear();
                                 impl->release_pair();
                                 impl->set_state(State::Failed);
                                 break;
                             default:
                                 break;
                             }
                         });
                     }),
                     m.get());
    m->silence_timer = new QTimer(m->context.get());
    m->silence_timer->setInterval(
        std::min<std::chrono::milliseconds>(m->config.silence / 4, std::chrono::milliseconds(500)));
    QObject::connect(m->silence_timer, &QTimer::timeout, m->context.get(), [impl = m.get()] {
        if (impl->state == State::Connected && impl->last_inbound.isValid() &&
            impl->last_inbound.elapsed() > impl->config.silence.count())
            impl->set_state(State::Disconnected);
    });
    m->silence_timer->start();
}

IceTransport::~IceTransport() {
    close();
}

void IceTransport::gather(std::function<void()> done) {
    m->gather_done = std::move(done);
    if (m->config.relays.isEmpty())
        m->start_gathering();
    else
        m->resolve_relays();
}

QString IceTransport::local_ufrag() const {
    gchar *ufrag = nullptr, *pwd = nullptr;
    nice_agent_get_local_credentials(m->agent, m->stream, &ufrag, &pwd);
    QString out = QString::fromUtf8(ufrag);
    g_free(ufrag);
    g_free(pwd);
    return out;
}

QString IceTransport::local_pwd() const {
    gchar *ufrag = nullptr, *pwd = nullptr;
    nice_agent_get_local_credentials(m->agent, m->stream, &ufrag, &pwd);
    QString out = QString::fromUtf8(pwd);
    g_free(ufrag);
    g_free(pwd);
    return out;
}

QList<sdp::Candidate> IceTransport::local_candidates() const {
    QList<sdp::Candidate> out;
    GSList* list = nice_agent_get_local_candidates(m->agent, m->stream, 1);
    for (GSList* i = list; i; i = i->next) {
        auto* n = static_cast<NiceCandidate*>(i->data);
        if (n->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
            char address[NICE_ADDRESS_STRING_LEN];
            sdp::Candidate c;
            c.foundation = QString::fromUtf8(n->foundation);
            c.component = static_cast<int>(n->component_id);
            c.priority = n->priority;
            nice_address_to_string(&n->addr, address);
            c.address = QString::fromUtf8(address);
            c.port = static_cast<int>(nice_address_get_port(&n->addr));
            switch (n->type) {
            case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
            case NICE_CANDIDATE_TYPE_RELAYED:
                c.type = n->type == NICE_CANDIDATE_TYPE_RELAYED ? QStringLiteral("relay")
                                                                : QStringLiteral("srflx");
                nice_address_to_string(&n->base_addr, address);
                c.related_address = QString::fromUtf8(address);
                c.related_port = static_cast<int>(nice_address_get_port(&n->base_addr));
                break;
            case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
                c.type = QStringLiteral("prflx");
                break;
            default:
                c.type = QStringLiteral("host");
            }
            out.append(c);
        }
        nice_candidate_free(n);
    }
    g_slist_free(list);
    return out;
}

void IceTransport::set_remote(const QString& ufrag, const QString& pwd,
                              const QList<sdp::Candidate>& candidates) {
    assert_network_thread();
    m->set_state(State::Checking);
    // Checks start here, the first ones (answering checks that came early) with the
    // credentials. libnice's three retransmissions give a check 4.5 s, and a dial needs several
    // checks to pass, the nominating one among them: through a fifth of the packets lost each
    // way, dials failed often. Five give every check six tries;
    // a path that never forms then ends "no_route" about 15 s after the checks start (10 s
    // with four), before the connect timer. (libnice paces the checks itself:
    // "stun-initial-timeout" does not change them.) Gathering is over by now and kept the
    // short budget, so an unreachable STUN server does not delay the dial.
    g_object_set(m->agent, "stun-max-retransmissions", CHECK_RETRANSMISSIONS, "idle-timeout",
                 IDLE_TIMEOUT_LONG_MS, nullptr);
    // Precise: a coarse timer of this length may fire 0.7 s early.
    QTimer::singleShot(NOMINATION_WAIT_MS, Qt::PreciseTimer, m->context.get(), [impl = m.get()] {
        if (impl->agent)
            g_object_set(impl->agent, "idle-timeout", IDLE_TIMEOUT_MS, nullptr);
    });
    nice_agent_set_remote_credentials(m->agent, m->stream, ufrag.toUtf8().constData(),
                                      pwd.toUtf8().constData());
    m->pending_remote.clear();
    m->pending_lookups = 1;
    for (const sdp::Candidate& c : candidates) {
        if (!c.address.endsWith(QLatin1String(".local"), Qt::CaseInsensitive)) {
            m->pending_remote.append(c);
            continue;
        }
        // mDNS names of browsers: resolve when the system can, otherwise drop the candidate
        // (the browser's own checks still reach us as peer-reflexive).
        m->pending_lookups++;
        auto* data = new std::pair<QPointer<QObject>, sdp::Candidate>(m->context.get(), c);
        g_resolver_lookup_by_name_async(
            g_resolver_get_default(), c.address.toUtf8().constData(), m->cancellable,
            [](GObject* source, GAsyncResult* result, gpointer user) noexcept {
                std::unique_ptr<std::pair<QPointer<QObject>, sdp::Candidate>> d(
                    static_cast<std::pair<QPointer<QObject>, sdp::Candidate>*>(user));
                GList* addresses =
                    g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, nullptr);
                if (d->first) {
                    auto* impl = static_cast<Impl*>(d->first->property("impl").value<void*>());
                    logging::guarded([&] {
                        if (addresses) {
                            gchar* text = g_inet_address_to_string(G_INET_ADDRESS(addresses->data));
                            d->second.address = QString::fromUtf8(text);
                            g_free(text);
                            impl->pending_remote.append(d->second);
                        }
                        impl->lookup_done();
                    });
                }
                g_resolver_free_addresses(addresses);
            },
            data);
    }
    m->lookup_done();
}

bool IceTransport::send(const char* data, std::size_t size) {
    assert_network_thread();
    if (!m->agent || m->state == State::Closed)
        return false;
    if (g_filter && g_filter(data, size))
        return true;
    if (!m->out_socket)
        return m->send_single(data, size);
    m->queue(data, size);
    return true;
}

void IceTransport::flush() {
    assert_network_thread();
    m->flush();
}

SendStats send_stats(const IceTransport& transport) {
    return transport.m->stats;
}

IceTransport::State IceTransport::state() const {
    return m->state;
}

bool IceTransport::relayed() const {
    return m->relayed;
}

void IceTransport::close() {
    if (!m->agent)
        return;
    assert_network_thread();
    // What this pass queued (a close_notify among it) still goes out.
    m->flush();
    pass_end::forget(m.get());
    m->release_pair();
    m->set_state(State::Closed);
    g_cancellable_cancel(m->cancellable);
    g_object_unref(m->cancellable);
    m->cancellable = nullptr;
    m->context.reset();
    NiceAgent* agent = m->agent;
    m->agent = nullptr;
    g_signal_handlers_disconnect_by_data(agent, m.get());
    nice_agent_attach_recv(agent, m->stream, 1, aio::main_context(), nullptr, nullptr);
    // The agent goes once its sockets have closed; it is never touched again. The count falls
    // when libnice finalises it.
    g_object_weak_ref(
        G_OBJECT(agent), [](gpointer, GObject*) noexcept { g_agents--; }, nullptr);
    if (m->relays.isEmpty() || !m->stream) {
        // Drop our reference on the next pass of the loop, outside any libnice callback.
        aio::soon([agent] { g_object_unref(agent); });
        return;
    }
    // A relay keeps an allocation (and a user's quota) until its lifetime runs out unless told
    // otherwise, and libnice's dispose tells it nothing. Removing the stream sends each
    // allocation a Refresh with lifetime 0; its retransmissions run on the agent's own timers,
    // so the agent stays that much longer.
    nice_agent_remove_stream(agent, m->stream);
    m->stream = 0;
    QTimer::singleShot(RELEASE_WAIT_MS, aio::loop(), [agent] { g_object_unref(agent); });
}

} // namespace rtc
