#include "link/stack/sctp.h"

#include "app/aio.h"
#include "app/logging.h"
#include "link/stack/dtls.h"
#include "link/stack/pass_end.h"
#include "link/stack/rtc_log.h"
#include "link/testing.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif
#include <usrsctp.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace rtc {

namespace {

// One message of 8,000,000 bytes must fit whole (implicit end of record).
constexpr int SEND_BUFFER = 9 * 1024 * 1024;
constexpr int RECEIVE_BUFFER = 4 * 1024 * 1024;
// usrsctp's packets come out up to 12 bytes above this; with 37 bytes of DTLS record around
// them (AES-GCM, the largest of our suites) datagrams stay within 1200 bytes. (1172 gave
// 1221-byte datagrams.)
constexpr int SCTP_MTU = 1151;
constexpr int TIMER_MS = 10;
// Plain acknowledgements of one pass merged into one at most (each covers two packets).
constexpr int SACKS_MERGED = 16;
// Bytes of an association inside usrsctp (struct sctp_sockstat); the option is not in the
// public header.
constexpr int SCTP_GET_SNDBUF_USE = 0x00001101;

// The socket option that is refused as if usrsctp had refused it (testing.h); empty: none.
std::string refused_option;
// Its name for the socket's non-blocking mode, which is no option of usrsctp_setsockopt.
constexpr const char* NON_BLOCKING = "non-blocking";

std::set<SctpTransport::Impl*>& live() {
    static std::set<SctpTransport::Impl*> set;
    return set;
}

void assert_network_thread() {
    Q_ASSERT(QThread::currentThread() == aio::thread());
}

int on_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) noexcept;

// usrsctp's software CRC32c costs about as much as the AES-GCM around it. Where the CPU has a
// crc32 instruction, usrsctp leaves the checksum to us in both directions ("offload"): we
// write it into every outgoing packet and check it on every incoming one. The packets on the
// wire stay the same.
constexpr size_t CHECKSUM_OFFSET = 8; // in the SCTP common header
bool own_checksum = false;

#if defined(__x86_64__)
bool cpu_crc32c() {
    return __builtin_cpu_supports("sse4.2");
}

__attribute__((target("sse4.2"))) uint32_t crc32c_update(uint32_t crc, const unsigned char* p,
                                                         size_t n) {
    std::uint64_t c = crc;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        c = _mm_crc32_u64(c, word);
    }
    auto c32 = static_cast<uint32_t>(c);
    for (; n > 0; ++p, --n)
        c32 = _mm_crc32_u8(c32, *p);
    return c32;
}
#else
bool cpu_crc32c() {
    return false;
}

uint32_t crc32c_update(uint32_t crc, const unsigned char*, size_t) {
    return crc;
}
#endif

// CRC32c of an SCTP packet, its checksum field counted as zero (RFC 9260 appendix B), in
// the byte order the field carries it.
uint32_t packet_checksum(const void* packet, size_t length) {
    const auto* p = static_cast<const unsigned char*>(packet);
    const unsigned char zero[4] = {};
    uint32_t crc = crc32c_update(0xffffffffU, p, CHECKSUM_OFFSET);
    crc = crc32c_update(crc, zero, sizeof zero);
    crc = crc32c_update(crc, p + CHECKSUM_OFFSET + 4, length - CHECKSUM_OFFSET - 4);
    crc = ~crc;
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
        static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 24)};
    uint32_t field;
    std::memcpy(&field, bytes, sizeof field);
    return field;
}

void init_once() {
    static bool done = false;
    if (done)
        return;
    done = true;
    // No threads: usrsctp calls back only inside our own calls, on the network thread.
    usrsctp_init_nothreads(0, &on_output, nullptr);
    own_checksum = cpu_crc32c();
    if (own_checksum)
        usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    // The default 512 silently drops DATA of large messages beyond it.
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(10240);
    usrsctp_sysctl_set_sctp_initial_cwnd(10);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    // Every lost packet doubles the retransmission timeout until an acknowledgement of fresh
    // data or a heartbeat measures the path again. With a 10 s ceiling a link losing a fifth
    // of its packets sat for many seconds on one lost piece of a message, silent enough to
    // look dead. A 3 s ceiling keeps a lossy link moving, and ten timeouts in a row (about
    // 21 s) still take longer than the silence and the grace together, so the association
    // is never given up before the session's own rule decides.
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_initial_default(500);
    usrsctp_sysctl_set_sctp_rto_max_default(3000);
    // The handshake's packets: 0.5, 1, 2, 2, ... s apart, eight tries.
    usrsctp_sysctl_set_sctp_init_rto_max_default(2000);
    usrsctp_sysctl_set_sctp_init_rtx_max_default(8);
    usrsctp_sysctl_set_sctp_path_rtx_max_default(5);
    usrsctp_sysctl_set_sctp_assoc_rtx_max_default(10);
    // usrsctp's own heartbeats (backed off like retransmissions under loss); an idle link is
    // kept audible by our keepalive (see keepalive()).
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(1000);
    // The peer may acknowledge up to 2 * SACKS_MERGED packets at once (ours does, see
    // on_output); the default burst of 4 packets per acknowledgement would then shrink the
    // window to a trickle.
    usrsctp_sysctl_set_sctp_max_burst_default(2 * SACKS_MERGED);
}

struct Ticker {
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
};

Ticker* ticker();
void drain_all();

} // namespace

struct SctpTransport::Impl {
    struct Message {
        std::uint32_t ppid;
        QByteArray data;
    };
    struct Stream {
        std::deque<Message> queue;
        std::int64_t queued = 0;  // bytes in `queue`
        std::int64_t in_sctp = 0; // bytes usrsctp accepted and has not yet acknowledged
        int priority = 0;
        bool reset_pending = false;
        QByteArray partial; // reassembly
        std::uint32_t partial_ppid = 0;
        std::int64_t discarding = -1; // >= 0: size of an oversized message being skipped
    };
    struct Event {
        enum Kind { Connected, Failed, Closed, Message, Oversized, InReset, OutReset } kind;
        std::uint16_t stream = 0;
        std::uint32_t ppid = 0;
        QByteArray data;
        std::int64_t size = 0;
        QString why;
    };

    SctpTransport* self = nullptr;
    DtlsTransport* dtls = nullptr;
    int local_port = 5000, remote_port = 5000;
    std::int64_t max_message = 0;
    struct socket* sock = nullptr;
    bool started = false, up = false, gone = false;
    std::map<std::uint16_t, Stream> streams;
    std::deque<std::pair<std::uint16_t, std::int64_t>>
        ledger;                    // accepted (stream, bytes), oldest first
    std::int64_t ledger_total = 0; // sum of the ledger
    std::vector<Event> events;
    std::vector<char> receive_buffer;
    bool buffered_changed = false;
    int draining = 0;
    // The latest acknowledgement of this pass that only says "all up to here" (see on_output).
    std::vector<char> held_sack;
    int held_count = 0;
    QString failure; // why set_options() gave up
    // Something goes out at least this often (see keepalive()); 0: no keepalive.
    int keepalive_ms = 0;
    QElapsedTimer last_output;
    QElapsedTimer last_status; // of the debug log

    bool send_packet(const char* data, size_t size) {
        bool sent = false;
        logging::guarded([&] { sent = dtls && dtls->send(data, size); });
        return sent;
    }

    void send_held_sack() {
        if (held_sack.empty())
            return;
        last_output.start();
        send_packet(held_sack.data(), held_sack.size());
        held_sack.clear();
        held_count = 0;
    }

    // Reads everything usrsctp holds for us. Pieces of one message come in order; MSG_EOR
    // marks the last. (Its receive callback was seen to deliver large messages wrongly cut.)
    void read_all() {
        if (!sock || gone)
            return;
        receive_buffer.resize(256 * 1024);
        for (;;) {
            struct sctp_rcvinfo info {};
            socklen_t info_size = sizeof info;
            socklen_t from_size = 0;
            unsigned int info_type = 0;
            int flags = 0;
            const ssize_t n =
                usrsctp_recvv(sock, receive_buffer.data(), receive_buffer.size(), nullptr,
                              &from_size, &info, &info_size, &info_type, &flags);
            if (n <= 0 || gone)
                return;
            if (flags & MSG_NOTIFICATION)
                notification(receive_buffer.data(), size_t(n));
            else
                piece(info.rcv_sid, ntohl(info.rcv_ppid), receive_buffer.data(), size_t(n),
                      flags & MSG_EOR);
        }
    }

    // What usrsctp still holds (queued or unacknowledged) decides how much of the ledger is
    // gone: the oldest accepted bytes leave first.
    void account() {
        if (!sock || gone || ledger_total == 0)
            return;
        struct {
            sctp_assoc_t id;
            uint32_t send_bytes;
            uint32_t receive_bytes;
        } use{};
        socklen_t size = sizeof use;
        if (usrsctp_getsockopt(sock, IPPROTO_SCTP, SCTP_GET_SNDBUF_USE, &use, &size) < 0)
            return;
        std::int64_t fell = ledger_total - std::int64_t(use.send_bytes);
        while (fell > 0 && !ledger.empty()) {
            auto& [stream, bytes] = ledger.front();
            const std::int64_t d = std::min(fell, bytes);
            bytes -= d;
            fell -= d;
            ledger_total -= d;
            streams[stream].in_sctp -= d;
            if (bytes == 0)
                ledger.pop_front();
            buffered_changed = true;
        }
    }

    void piece(std::uint16_t sid, std::uint32_t ppid, const char* data, size_t size, bool eor) {
        Stream& s = streams[sid];
        if (s.discarding >= 0) {
            s.discarding += std::int64_t(size);
        } else if (s.partial.size() + std::int64_t(size) > max_message) {
            s.discarding = s.partial.size() + std::int64_t(size);
            s.partial.clear();
            s.partial.squeeze();
        } else {
            if (s.partial.isEmpty())
                s.partial_ppid = ppid;
            s.partial.append(data, static_cast<qsizetype>(size));
        }
        if (!eor)
            return;
        if (s.discarding >= 0) {
            events.push_back({Event::Oversized, sid, ppid, {}, s.discarding, {}});
            s.discarding = -1;
        } else {
            events.push_back({Event::Message, sid, s.partial_ppid, std::move(s.partial), 0, {}});
            s.partial = QByteArray();
        }
    }

    void notification(const char* data, size_t size) {
        const auto* n = reinterpret_cast<const union sctp_notification*>(data);
        if (size < sizeof(n->sn_header))
            return;
        switch (n->sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE:
            switch (n->sn_assoc_change.sac_state) {
            case SCTP_COMM_UP:
                if (!up) {
                    up = true;
                    events.push_back({Event::Connected, 0, 0, {}, 0, {}});
                }
                break;
            case SCTP_COMM_LOST:
                events.push_back({Event::Failed, 0, 0, {}, 0, QStringLiteral("association lost")});
                break;
            case SCTP_CANT_STR_ASSOC:
                events.push_back(
                    {Event::Failed, 0, 0, {}, 0, QStringLiteral("association not established")});
                break;
            case SCTP_SHUTDOWN_COMP:
                events.push_back({Event::Closed, 0, 0, {}, 0, {}});
                break;
            default:
                break;
            }
            break;
        case SCTP_SHUTDOWN_EVENT:
            events.push_back({Event::Closed, 0, 0, {}, 0, {}});
            break;
        case SCTP_SENDER_DRY_EVENT:
            // Everything handed to usrsctp is acknowledged: the ledger is exact again.
            ledger.clear();
            ledger_total = 0;
            for (auto& [sid, s] : streams)
                s.in_sctp = 0;
            buffered_changed = true;
            break;
        case SCTP_STREAM_RESET_EVENT: {
            const auto& e = n->sn_strreset_event;
            if (e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))
                break;
            const size_t count =
                (e.strreset_length - sizeof(struct sctp_stream_reset_event)) / sizeof(uint16_t);
            for (size_t i = 0; i < count; ++i) {
                const std::uint16_t sid = e.strreset_stream_list[i];
                if (e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)
                    events.push_back({Event::InReset, sid, 0, {}, 0, {}});
                if (e.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN)
                    events.push_back({Event::OutReset, sid, 0, {}, 0, {}});
            }
            break;
        }
        case SCTP_REMOTE_ERROR:
            qCWarning(lcRtc) << "SCTP: remote error";
            break;
        case SCTP_SEND_FAILED_EVENT:
            qCWarning(lcRtc) << "SCTP: send failed";
            break;
        default:
            break;
        }
    }

    void set_nodelay(bool on) {
        const int value = on ? 1 : 0;
        usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_NODELAY, &value, sizeof value);
    }

    // Hands queued messages to usrsctp: lowest priority value first, equal ones in turn,
    // whole messages only.
    //
    // Messages handed over together leave together. With SCTP_NODELAY each small message went
    // in a packet of its own, so a lossy path lost them one by one, and a lost one waits for
    // the retransmission timeout, which after a handshake through loss is 2 to 3 s (usrsctp
    // times the handshake from its first INIT): the file channel's DCEP OPEN came that long
    // after the control and frame channels', and the session was active without it. Nagle's
    // rule is on while they are handed over (usrsctp sends the first and holds the small ones
    // after it, which it may since that one is in flight), and off again for the last, which
    // pushes them all out in as few packets as fit: the frame and file channels' OPENs share
    // one.
    void flush() {
        if (!up || gone)
            return;
        std::size_t left = 0;
        for (const auto& [sid, s] : streams)
            left += s.queue.size();
        bool holding = left > 1;
        if (holding)
            set_nodelay(false);
        std::uint16_t last_served = 0xffff;
        for (;;) {
            // Smallest (priority, already had its turn, id) goes next.
            Stream* chosen = nullptr;
            std::uint16_t chosen_id = 0;
            std::tuple<int, bool, std::uint16_t> best{};
            for (auto& [sid, s] : streams) {
                if (s.queue.empty())
                    continue;
                const std::tuple<int, bool, std::uint16_t> key{s.priority, sid <= last_served, sid};
                if (!chosen || key < best) {
                    chosen = &s;
                    chosen_id = sid;
                    best = key;
                }
            }
            if (!chosen)
                break;
            Message& msg = chosen->queue.front();
            struct sctp_sendv_spa spa;
            std::memset(&spa, 0, sizeof spa);
            spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
            spa.sendv_sndinfo.snd_sid = chosen_id;
            spa.sendv_sndinfo.snd_ppid = htonl(msg.ppid);
            spa.sendv_sndinfo.snd_flags = SCTP_EOR;
            if (holding && left == 1) {
                holding = false;
                set_nodelay(true);
            }
            left--;
            const ssize_t r = usrsctp_sendv(sock, msg.data.constData(), size_t(msg.data.size()),
                                            nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
            if (gone)
                return;
            if (r < 0) {
                if (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS)
                    break;
                qCWarning(lcRtc) << "SCTP send:" << std::strerror(errno);
            } else {
                chosen->in_sctp += msg.data.size();
                ledger.emplace_back(chosen_id, msg.data.size());
                ledger_total += msg.data.size();
            }
            chosen->queued -= msg.data.size();
            chosen->queue.pop_front();
            buffered_changed = true;
            last_served = chosen_id;
        }
        // Stopped early (no room): what usrsctp holds goes with the acknowledgements of what
        // is in flight.
        if (holding)
            set_nodelay(true);
        for (auto& [sid, s] : streams) {
            if (s.reset_pending && s.queue.empty()) {
                s.reset_pending = false;
                reset_now(sid);
            }
        }
    }

    void reset_now(std::uint16_t sid) {
        // RFC 8831 §6.7: a channel closes by resetting its outgoing stream.
        const size_t len = sizeof(struct sctp_reset_streams) + sizeof(uint16_t);
        std::vector<char> buffer(len, 0);
        auto* srs = reinterpret_cast<struct sctp_reset_streams*>(buffer.data());
        srs->srs_assoc_id = SCTP_ALL_ASSOC;
        srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
        srs->srs_number_streams = 1;
        srs->srs_stream_list[0] = sid;
        if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, socklen_t(len)) < 0)
            qCWarning(lcRtc) << "SCTP reset:" << std::strerror(errno);
    }

    // After every entry point: send what can go, then report what the callbacks recorded.
    void drain() {
        if (draining++) {
            draining--;
            return;
        }
        for (;;) {
            read_all();
            flush();
            account();
            if (events.empty() && !buffered_changed)
                break;
            std::vector<Event> batch;
            batch.swap(events);
            const bool changed = std::exchange(buffered_changed, false);
            for (Event& e : batch) {
                if (gone)
                    break;
                switch (e.kind) {
                case Event::Connected:
                    if (self->on_connected)
                        self->on_connected();
                    break;
                case Event::Failed:
                    if (self->on_failed)
                        self->on_failed(e.why);
                    break;
                case Event::Closed:
                    if (self->on_closed)
                        self->on_closed();
                    break;
                case Event::Message:
                    if (self->on_message)
                        self->on_message(e.stream, e.ppid, e.data);
                    break;
                case Event::Oversized:
                    if (self->on_oversized)
                        self->on_oversized(e.stream, e.size);
                    break;
                case Event::InReset:
                    if (self->on_incoming_reset)
                        self->on_incoming_reset(e.stream);
                    break;
                case Event::OutReset:
                    if (self->on_outgoing_reset)
                        self->on_outgoing_reset(e.stream);
                    break;
                }
            }
            if (gone)
                break;
            if (changed && self->on_buffered)
                self->on_buffered();
        }
        draining--;
    }

    // The other side's silence rule counts datagrams, and an idle association sends little:
    // usrsctp's heartbeats come a second or more apart and back off when one is lost, so on a
    // lossy link an idle but healthy session kept turning "disconnected". When nothing went
    // out for a while, ask for a heartbeat now: it and its acknowledgement each give one
    // side a datagram, and the acknowledgement measures the path afresh, which brings a
    // backed-off retransmission timeout down again.
    void keepalive() {
        if (!up || gone || !sock || keepalive_ms <= 0)
            return;
        if (last_output.isValid() && last_output.elapsed() < keepalive_ms)
            return;
        struct sctp_paddrparams params {};
        auto* to = reinterpret_cast<struct sockaddr_conn*>(&params.spp_address);
        to->sconn_family = AF_CONN;
        to->sconn_port = htons(uint16_t(remote_port));
        to->sconn_addr = this;
        params.spp_flags = SPP_HB_DEMAND;
        last_output.start(); // once per interval, even when the heartbeat cannot go
        if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params) <
            0)
            qCDebug(lcRtc) << "SCTP heartbeat:" << std::strerror(errno);
    }

    // Once a second at debug level: how the association fares.
    void log_status() {
        if (!lcRtc().isDebugEnabled() || !up || gone || !sock)
            return;
        if (last_status.isValid() && last_status.elapsed() < 1000)
            return;
        last_status.start();
        struct sctp_status status {};
        socklen_t size = sizeof status;
        if (usrsctp_getsockopt(sock, IPPROTO_SCTP, SCTP_STATUS, &status, &size) < 0)
            return;
        qCDebug(lcRtc).nospace() << "SCTP: state " << status.sstat_state << " rwnd "
                                 << status.sstat_rwnd << " unacked " << status.sstat_unackdata
                                 << " pending " << status.sstat_penddata << " cwnd "
                                 << status.sstat_primary.spinfo_cwnd << " srtt "
                                 << status.sstat_primary.spinfo_srtt << " rto "
                                 << status.sstat_primary.spinfo_rto << " path "
                                 << status.sstat_primary.spinfo_state << " queued " << ledger_total;
    }

    // Runs `set` for the option called `name`; false with the reason in `failure` when the
    // option is refused.
    template <class Set> bool apply(const char* name, Set&& set) {
        const bool refused = refused_option == name;
        if (refused)
            errno = ENOPROTOOPT;
        if (refused || set() < 0) {
            failure = QStringLiteral("SCTP option %1: %2")
                          .arg(QLatin1String(name), QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        return true;
    }

    bool set_option(int level, int option, const char* name, const void* value, socklen_t size) {
        return apply(name, [&] { return usrsctp_setsockopt(sock, level, option, value, size); });
    }

    // Every option the association relies on; false at the first one refused (see `failure`).
    bool set_options() {
        usrsctp_register_address(this);
        if (!apply(NON_BLOCKING, [&] { return usrsctp_set_non_blocking(sock, 1); }))
            return false;
        struct linger linger {
            1, 0
        }; // close aborts: nothing lingers after teardown
        int send_buffer = SEND_BUFFER, receive_buffer_size = RECEIVE_BUFFER;
        struct sctp_assoc_value reset {};
        reset.assoc_id = SCTP_ALL_ASSOC;
        reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
        const int on = 1, interleave = 0;
        struct sctp_paddrparams params {};
        params.spp_assoc_id = SCTP_FUTURE_ASSOC;
        params.spp_flags = SPP_PMTUD_DISABLE;
        params.spp_pathmtu = SCTP_MTU;
        struct sctp_initmsg init {};
        init.sinit_num_ostreams = 1024;
        init.sinit_max_instreams = 1024;
        if (!set_option(SOL_SOCKET, SO_LINGER, "SO_LINGER", &linger, sizeof linger) ||
            !set_option(SOL_SOCKET, SO_SNDBUF, "SO_SNDBUF", &send_buffer, sizeof send_buffer) ||
            !set_option(SOL_SOCKET, SO_RCVBUF, "SO_RCVBUF", &receive_buffer_size,
                        sizeof receive_buffer_size) ||
            !set_option(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, "SCTP_ENABLE_STREAM_RESET", &reset,
                        sizeof reset) ||
            !set_option(IPPROTO_SCTP, SCTP_RECVRCVINFO, "SCTP_RECVRCVINFO", &on, sizeof on) ||
            !set_option(IPPROTO_SCTP, SCTP_NODELAY, "SCTP_NODELAY", &on, sizeof on) ||
            !set_option(IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, "SCTP_FRAGMENT_INTERLEAVE",
                        &interleave, sizeof interleave) ||
            !set_option(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, "SCTP_PEER_ADDR_PARAMS", &params,
                        sizeof params) ||
            !set_option(IPPROTO_SCTP, SCTP_INITMSG, "SCTP_INITMSG", &init, sizeof init))
            return false;
        const uint16_t kinds[] = {SCTP_ASSOC_CHANGE,       SCTP_SENDER_DRY_EVENT,
                                  SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT,
                                  SCTP_REMOTE_ERROR,       SCTP_SHUTDOWN_EVENT};
        for (uint16_t kind : kinds) {
            struct sctp_event event {};
            event.se_assoc_id = SCTP_ALL_ASSOC;
            event.se_type = kind;
            event.se_on = 1;
            if (!set_option(IPPROTO_SCTP, SCTP_EVENT, "SCTP_EVENT", &event, sizeof event))
                return false;
        }
        return true;
    }

    void release_socket() {
        if (!sock)
            return;
        usrsctp_close(sock); // linger 0: the ABORT goes out now
        live().erase(this);
        usrsctp_deregister_address(this);
        sock = nullptr;
    }

    // The association cannot start: report why, and the transport ends. The socket goes first:
    // one that was left blocking must not be read while the failure is reported.
    void fail_start(const QString& why) {
        release_socket();
        events.push_back({Event::Failed, 0, 0, {}, 0, why});
        drain();
        if (!gone)
            self->close();
    }
};

namespace {

// A packet holding one SACK chunk without gap reports or duplicates: a later one of the same
// kind says everything it says.
bool plain_sack(const unsigned char* p, size_t length) {
    constexpr size_t COMMON = 12, SACK_BYTES = 16;
    if (length != COMMON + SACK_BYTES || p[COMMON] != 3)
        return false;
    const unsigned chunk_length = unsigned(p[COMMON + 2]) << 8 | p[COMMON + 3];
    const unsigned gaps = unsigned(p[COMMON + 12]) << 8 | p[COMMON + 13];
    const unsigned duplicates = unsigned(p[COMMON + 14]) << 8 | p[COMMON + 15];
    return chunk_length == SACK_BYTES && gaps == 0 && duplicates == 0;
}

int on_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) noexcept {
    assert_network_thread();
    // The address is the transport itself (see start()); a closed one may still be asked.
    auto* impl = static_cast<SctpTransport::Impl*>(addr);
    if (!live().count(impl) || !impl->dtls)
        return 0;
    if (own_checksum && length >= CHECKSUM_OFFSET + 4) {
        const uint32_t field = packet_checksum(buffer, length);
        std::memcpy(static_cast<char*>(buffer) + CHECKSUM_OFFSET, &field, sizeof field);
    }
    const auto* bytes = static_cast<const char*>(buffer);
    // While a burst of DATA is read in one pass of the loop, usrsctp acknowledges every second
    // packet. Only the last plain acknowledgement of the pass goes out: the others cost an
    // encryption and a datagram each on both sides and tell the sender nothing more. Those
    // reporting gaps go at once, since fast retransmission counts them.
    if (plain_sack(static_cast<const unsigned char*>(buffer), length)) {
        if (impl->held_sack.empty())
            pass_end::schedule(impl, pass_end::Sctp, [impl] { impl->send_held_sack(); });
        impl->held_sack.assign(bytes, bytes + length);
        // A long burst still gets an acknowledgement now and then, at once, so the sender
        // goes on while we read the rest.
        if (++impl->held_count >= SACKS_MERGED) {
            impl->send_held_sack();
            impl->dtls->flush();
        }
        return 0;
    }
    impl->send_held_sack();
    impl->last_output.start();
    return impl->send_packet(bytes, length) ? 0 : -1;
}

Ticker* ticker() {
    static Ticker* t = [] {
        auto* created = new Ticker; // lives as long as the network thread
        created->timer.setTimerType(Qt::PreciseTimer);
        created->timer.setInterval(TIMER_MS);
        created->clock.start();
        QObject::connect(&created->timer, &QTimer::timeout, [created] {
            const qint64 now = created->clock.elapsed();
            const auto elapsed = static_cast<uint32_t>(now - created->last);
            created->last = now;
            usrsctp_handle_timers(elapsed);
            for (SctpTransport::Impl* impl : std::vector(live().begin(), live().end())) {
                if (live().count(impl)) {
                    impl->keepalive();
                    impl->log_status();
                }
            }
            drain_all();
            if (live().empty())
                created->timer.stop();
        });
        return created;
    }();
    return t;
}

void drain_all() {
    const std::vector<SctpTransport::Impl*> all(live().begin(), live().end());
    for (SctpTransport::Impl* impl : all) {
        if (live().count(impl))
            impl->drain();
    }
}

} // namespace

SctpTransport::SctpTransport(DtlsTransport& dtls, int local_port, int remote_port,
                             std::int64_t max_message)
    : m(std::make_unique<Impl>()) {
    assert_network_thread();
    init_once();
    m->self = this;
    m->dtls = &dtls;
    m->local_port = local_port;
    m->remote_port = remote_port;
    m->max_message = max_message;
}

SctpTransport::~SctpTransport() {
    close();
}

int sctp_live_associations() {
    return static_cast<int>(live().size());
}

void SctpTransport::start() {
    assert_network_thread();
    if (m->started || m->gone)
        return;
    m->started = true;
    m->sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!m->sock) {
        m->fail_start(QStringLiteral("no SCTP socket"));
        return;
    }
    live().insert(m.get());
    if (!m->set_options()) {
        m->fail_start(m->failure);
        return;
    }
    // Every transport is its own AF_CONN address, locally and as the remote end: usrsctp finds
    // the socket of an incoming packet by the pointer given to usrsctp_conninput.
    struct sockaddr_conn local {};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(uint16_t(m->local_port));
    local.sconn_addr = m.get();
    if (usrsctp_bind(m->sock, reinterpret_cast<struct sockaddr*>(&local), sizeof local) < 0) {
        m->fail_start(QStringLiteral("SCTP bind: ") + QString::fromLatin1(strerror(errno)));
        return;
    }
    struct sockaddr_conn remote {};
    remote.sconn_family = AF_CONN;
    remote.sconn_port = htons(uint16_t(m->remote_port));
    remote.sconn_addr = m.get();
    const int r =
        usrsctp_connect(m->sock, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote);
    if (r < 0 && errno != EINPROGRESS) {
        m->fail_start(QStringLiteral("SCTP connect: ") + QString::fromLatin1(strerror(errno)));
        return;
    }
    Ticker* t = ticker();
    if (!t->timer.isActive()) {
        t->last = t->clock.elapsed();
        t->timer.start();
    }
    m->drain();
}

void SctpTransport::incoming(const char* data, std::size_t size) {
    assert_network_thread();
    if (!m->started || m->gone)
        return;
    if (own_checksum) {
        uint32_t field = 0;
        if (size < CHECKSUM_OFFSET + 4)
            return;
        std::memcpy(&field, data + CHECKSUM_OFFSET, sizeof field);
        if (field != packet_checksum(data, size)) {
            qCDebug(lcRtc) << "SCTP: packet with a wrong checksum dropped";
            return;
        }
    }
    usrsctp_conninput(m.get(), data, size, 0);
    m->drain();
}

bool SctpTransport::send(std::uint16_t stream, std::uint32_t ppid, const QByteArray& data) {
    assert_network_thread();
    if (m->gone)
        return false;
    Impl::Stream& s = m->streams[stream];
    s.queue.push_back({ppid, data});
    s.queued += data.size();
    m->buffered_changed = true;
    m->drain();
    // What the message put on the wire goes now, not after the rest of this pass of the loop
    // (a burst of arriving datagrams, say): a control message does not wait for them.
    if (m->dtls && !m->gone)
        m->dtls->flush();
    return true;
}

void SctpTransport::set_keepalive(std::chrono::milliseconds every) {
    m->keepalive_ms = int(every.count());
}

void SctpTransport::set_priority(std::uint16_t stream, int priority) {
    m->streams[stream].priority = priority;
}

std::int64_t SctpTransport::buffered(std::uint16_t stream) const {
    const auto it = m->streams.find(stream);
    if (it == m->streams.end())
        return 0;
    return it->second.queued + std::max<std::int64_t>(0, it->second.in_sctp);
}

void SctpTransport::reset_outgoing(std::uint16_t stream) {
    assert_network_thread();
    if (m->gone)
        return;
    m->streams[stream].reset_pending = true;
    m->drain();
}

void SctpTransport::close() {
    if (m->gone)
        return;
    m->gone = true;
    pass_end::forget(m.get());
    m->held_sack.clear();
    m->release_socket();
    m->dtls = nullptr;
}

void refuse_sctp_option(std::string name) {
    refused_option = std::move(name);
}

bool sctp_own_checksum() {
    init_once();
    return own_checksum;
}

std::uint32_t sctp_packet_checksum(const void* packet, std::size_t length) {
    return packet_checksum(packet, length);
}

} // namespace rtc
