/*
 * Runs one WebRTC connection, from the offer or answer to the close. Peer's methods mostly post
 * their work to the network thread, where Core owns the stack of ICE, DTLS, SCTP and data
 * channels; publish() copies its state into atomics for other threads. Received data climbs that
 * stack to the channels, where bind() has routed it to signals or handlers. The offering side
 * calls create_offer() and later accept_answer(), the other side only accept_offer(). close()
 * drains the main channels, closes all of them and then hands the stack over to be freed.
 */
#include "link/peer.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "app/logging.h"
#include "link/stack/datachannel.h"
#include "link/stack/dtls.h"
#include "link/stack/ice.h"
#include "link/stack/rtc_log.h"
#include "link/stack/sctp.h"
#include "link/stack/sdp.h"
#include "link/testing.h"

#include <QDateTime>
#include <QJsonValue>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <mutex>
#include <set>

namespace rtc {

namespace {

constexpr int MAX_STUN_URLS = 6;
// Each relay costs an allocation on gathering; more than a few only slow it down.
constexpr int MAX_RELAYS = 4;
// Together these bound the drain: 15 steps of 20 ms make 300 ms at most, and the tail adds 50 ms.
constexpr int DRAIN_STEP_MS = 20;
constexpr int DRAIN_STEPS = 15;
constexpr int DRAIN_TAIL_MS = 50;

// Raised in create_connection() and lowered only when the stack has really been released, so a
// connection still waiting to be freed counts as live.
std::atomic<int> g_live{0};
std::atomic<int> g_refuse_frames{0};

// One of the refusals a test asked for, if any is left.
bool take_refusal() {
    // A failed exchange reloads `left`, so the loop tries again with the present count. With one
    // refusal left and two callers, one takes it and the other reads 0 and returns false.
    int left = g_refuse_frames.load();
    while (left > 0 && !g_refuse_frames.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

bool on_network_thread() {
    return QThread::currentThread() == aio::thread();
}

} // namespace

const char* to_string(PeerState state) {
    switch (state) {
    case PeerState::New:
        return "new";
    case PeerState::Connecting:
        return "connecting";
    case PeerState::Connected:
        return "connected";
    case PeerState::Disconnected:
        return "disconnected";
    case PeerState::Failed:
        return "failed";
    case PeerState::Closed:
        return "closed";
    }
    return "?";
}

int live_connections() {
    return g_live.load();
}

void refuse_frame_sends(int count) {
    g_refuse_frames = count;
}

// Takes "urls" as one string or as an array and keeps just the "stun:" ones; an entry left without
// any is dropped.
QList<IceServer> ice_servers(const QJsonArray& ice) {
    QList<IceServer> out;
    for (const QJsonValue& entry : ice) {
        if (!entry.isObject())
            continue;
        const QJsonValue urls = entry.toObject().value(QStringLiteral("urls"));
        QStringList texts;
        if (urls.isString())
            texts << urls.toString();
        else if (urls.isArray())
            for (const QJsonValue& u : urls.toArray())
                if (u.isString())
                    texts << u.toString();
        QStringList stun;
        // A text without a colon comes back whole from section(), so a bare "stun" would pass the
        // first test; the second turns it away. The limit applies to each entry by itself.
        for (const QString& url : texts)
            if (url.section(QLatin1Char(':'), 0, 0) == QLatin1String("stun") &&
                url.contains(QLatin1Char(':')) && stun.size() < MAX_STUN_URLS)
                stun << url;
        if (!stun.isEmpty())
            out.append(IceServer{stun});
    }
    // The built-in servers step in only when the given list yields nothing usable.
    if (out.isEmpty() && !appenv::STUN_SERVERS.isEmpty())
        out.append(IceServer{appenv::STUN_SERVERS});
    return out;
}

// Entries with a different scheme or no host are skipped. Unlike the STUN limit, MAX_RELAYS counts
// across the whole list.
QList<RelayServer> relay_servers(const QJsonArray& relay) {
    QList<RelayServer> out;
    for (const QJsonValue& entry : relay) {
        const QJsonObject o = entry.toObject();
        const QJsonValue urls = o.value(QStringLiteral("urls"));
        QStringList texts;
        if (urls.isString())
            texts << urls.toString();
        // toArray() on a string value gives an empty array, so this loop adds nothing after the
        // branch above.
        for (const QJsonValue& u : urls.toArray())
            texts << u.toString();
        for (const QString& url : texts) {
            const QString scheme = url.section(QLatin1Char(':'), 0, 0);
            if ((scheme != QLatin1String("turn") && scheme != QLatin1String("turns")) ||
                out.size() >= MAX_RELAYS)
                continue;
            const QString rest = url.mid(scheme.size() + 1);
            const QString query = rest.section(QLatin1Char('?'), 1);
            // QUrl finds host and port only behind "//", so the address is put into that form
            // without its query. "turn:relay:5000?transport=tcp" gives host "relay", port 5000 and
            // Tcp; "turns:relay" gives port 5349 and Tls.
            const QUrl parsed(QStringLiteral("turn://") + rest.section(QLatin1Char('?'), 0, 0));
            if (parsed.host().isEmpty())
                continue;
            RelayServer r;
            r.host = parsed.host();
            const bool tls = scheme == QLatin1String("turns");
            r.port = parsed.port(tls ? 5349 : 3478);
            // The "turns" scheme wins over the query, so its transport parameter is not looked at.
            r.transport = tls ? RelayServer::Transport::Tls
                          : query.contains(QLatin1String("transport=tcp"), Qt::CaseInsensitive)
                              ? RelayServer::Transport::Tcp
                              : RelayServer::Transport::Udp;
            // The credentials belong to the entry, so each of its URLs gets the same pair.
            r.username = o.value(QStringLiteral("username")).toString();
            r.credential = o.value(QStringLiteral("credential")).toString();
            out.append(r);
        }
    }
    return out;
}

// `now` must give seconds, as add() compares differences with 1.0; without one the system clock is
// used.
Meter::Meter(std::function<double()> now) : m_now(std::move(now)) {
    if (!m_now)
        m_now = [] { return QDateTime::currentMSecsSinceEpoch() / 1000.0; };
    m_start = m_now();
}

// A window ends with the first add() at least one second after its start, and the true elapsed
// time is the divisor. 250000 bytes and 30 frames in 1.25 s give 1600 kbit/s and 24 frames per
// second. With no calls the last figures stay.
void Meter::add(qint64 nbytes, bool frame_done) {
    m_bytes += nbytes;
    if (frame_done)
        m_frames++;
    const double now = m_now();
    const double elapsed = now - m_start;
    if (elapsed >= 1.0) {
        m_kbps = double(m_bytes) * 8 / 1000 / elapsed;
        m_fps = double(m_frames) / elapsed;
        m_start = now;
        m_bytes = 0;
        m_frames = 0;
    }
}

// The layers of one connection, released top down.
struct Stack {
    std::unique_ptr<DataChannels> channels;
    std::unique_ptr<SctpTransport> sctp;
    std::unique_ptr<DtlsTransport> dtls;
    std::unique_ptr<IceTransport> ice;
    // Each layer holds a reference to the one below, so the upper one must go first. The implicit
    // destructor would begin with `ice`, the last member, so release() has to run before the Stack
    // dies.
    void release() {
        channels.reset();
        sctp.reset();
        dtls.reset();
        ice.reset();
    }
};

// Held by shared_ptr and copied into every posted task, so it can outlive the Peer until those
// tasks are done. The timers capture a bare `this` instead and depend on `context`, which dies
// with the Core or earlier.
struct Peer::Core {
    // Set by the GUI thread, read by the network thread when emitting.
    std::mutex owner_mutex;
    Peer* owner = nullptr;

    // Published by the network thread for readers on any thread.
    std::atomic<bool> frame_exists{false}, frame_open{false}, file_open_now{false};
    // closing_flag repeats `closing` for other threads, which must not read the plain bool.
    std::atomic<bool> closing_flag{false}, via_relay{false};
    // frame_posted holds the bytes that send_frame() has posted but the network thread has not yet
    // taken up.
    std::atomic<qint64> frame_buffered{0}, file_buffered{0}, frame_posted{0};
    std::atomic<std::int64_t> remote_max{0}, frames_refused{0};

    // Network thread only from here on.
    QJsonArray ice;
    PeerOptions options;
    // `created` turns away a second offer, `closing` lets the first close reason win, and
    // `torn_down` marks that the layers are gone and their pointers empty.
    bool created = false, offerer = false, closing = false, torn_down = false;
    std::unique_ptr<QObject> context; // owns the timers
    QTimer* connect_timer = nullptr;
    QTimer* grace_timer = nullptr;
    std::shared_ptr<Certificate> certificate;
    std::unique_ptr<IceTransport> ice_transport;
    std::unique_ptr<DtlsTransport> dtls;
    std::unique_ptr<SctpTransport> sctp;
    std::unique_ptr<DataChannels> channels;
    DataChannel* ctl = nullptr;
    DataChannel* frame = nullptr;
    DataChannel* file = nullptr;
    // Labels of the main channels that have ever opened; nothing is removed on close. It settles
    // the connect timeout, the `connected` signal and the choice between "no_route" and "failed".
    std::set<QString> opened;
    std::atomic<PeerState> state{PeerState::New}; // written here, read from any thread
    bool sctp_up = false, counted = false, file_was_open = false;
    std::function<void(const QJsonObject&)> input_handler;
    std::function<void(const FileMessage&)> file_handler;
    // Told when the file channel's buffered amount falls back to `file_low` or below.
    std::function<void()> file_drained;
    qint64 file_low = 0;
    bool file_above = false;

    // Fires on the way down only. With file_low 100, a level of 150 arms it, a fall to 100 calls
    // the handler once, and a further fall to 60 does nothing.
    void file_level() {
        if (!file || !file_drained)
            return;
        if (file->buffered() > file_low) {
            // Disarmed before the handler runs: what the handler sends may lift the level again,
            // and that new mark must not be wiped afterwards.
            file_above = true;
        } else if (std::exchange(file_above, false)) {
            // A copy: the handler sends from here and could replace itself.
            const std::function<void()> drained = file_drained;
            logging::guarded(drained);
        }
    }

    // The lock is held while the signal runs, so ~Peer() waits and the owner cannot vanish
    // halfway. The mutex is not recursive: a directly connected slot must not destroy the Peer or
    // cause another emission from here.
    template <class F> void emit_signal(F&& f) {
        std::lock_guard lock(owner_mutex);
        if (owner)
            f(owner);
    }

    // Must follow any change to the channel pointers, their open state or their buffers, because
    // congested(), file_ready() and the other readers see only these copies.
    void publish() {
        via_relay = ice_transport && ice_transport->relayed();
        frame_exists = frame != nullptr;
        frame_open = frame && frame->is_open();
        file_open_now = file && file->is_open();
        frame_buffered = frame ? frame->buffered() : 0;
        file_buffered = file ? file->buffered() : 0;
    }

    void create_connection(bool controlling) {
        Q_ASSERT(on_network_thread());
        created = true;
        offerer = controlling;
        context = std::make_unique<QObject>();
        IceConfig config;
        for (const IceServer& server : ice_servers(ice))
            config.stun_urls += server.urls;
        config.relays = relay_servers(options.relay);
        config.local_addresses = options.local_addresses;
        config.controlling = controlling;
        config.silence = options.silence;
        certificate = Certificate::generate();
        ice_transport = std::make_unique<IceTransport>(config);
        // `counted` goes with the increment, so that teardown() lowers the number exactly when it
        // was raised.
        g_live++;
        counted = true;
        ice_transport->on_state = [this](IceTransport::State s) { ice_state(s); };
        // Until build_stack() has run there is no DTLS layer, and datagrams that come earlier are
        // dropped.
        ice_transport->on_datagram = [this](const char* data, std::size_t size) {
            if (dtls)
                dtls->incoming(data, size);
        };
        connect_timer = new QTimer(context.get());
        connect_timer->setTimerType(Qt::PreciseTimer);
        connect_timer->setSingleShot(true);
        QObject::connect(connect_timer, &QTimer::timeout, context.get(), [this] {
            // Both main channels must have opened in time; the file channel plays no part in this.
            if (!closing && !(opened.count(QStringLiteral("ctl")) && opened.count("frame")))
                close(QStringLiteral("timeout"));
        });
        connect_timer->start(options.connect_timeout);
    }

    void ice_state(IceTransport::State s) {
        switch (s) {
        // ICE alone does not make a new peer Connected: that waits for SCTP. Here it starts DTLS,
        // or brings back a peer that had been connected before.
        case IceTransport::State::Connected:
            if (dtls)
                dtls->start();
            if (state == PeerState::Disconnected)
                set_state(PeerState::Connected);
            break;
        case IceTransport::State::Disconnected:
            // A loss before the first connection is ignored here and left to the connect timer.
            if (state == PeerState::Connected)
                set_state(PeerState::Disconnected);
            break;
        case IceTransport::State::Failed:
            set_state(PeerState::Failed);
            break;
        default:
            break;
        }
    }

    // Needs a finished gathering, because the candidates are written into the text itself.
    QString local_sdp(const QString& setup) const {
        sdp::Description d;
        d.ufrag = ice_transport->local_ufrag();
        d.pwd = ice_transport->local_pwd();
        d.fingerprint = certificate->fingerprint();
        d.setup = setup;
        d.max_message_size = options.receive_limit;
        d.candidates = ice_transport->local_candidates();
        return sdp::write(d);
    }

    // DTLS, SCTP and the channel set once the roles are known.
    void build_stack(const sdp::Description& remote, bool dtls_client) {
        // Built from the bottom up, as each constructor takes the layer below by reference. The
        // remote fingerprint ties DTLS to the certificate announced in the session description.
        dtls = std::make_unique<DtlsTransport>(*ice_transport, certificate, dtls_client,
                                               remote.fingerprint);
        sctp = std::make_unique<SctpTransport>(*dtls, sdp::DEFAULT_SCTP_PORT, remote.sctp_port,
                                               options.receive_limit);
        // Eight datagrams or more within the other side's silence (it keeps the same rule):
        // a fifth of them lost still leaves it a few.
        sctp->set_keepalive(std::max(options.silence / 8, std::chrono::milliseconds(100)));
        channels = std::make_unique<DataChannels>(*sctp, remote.max_message_size);
        remote_max = remote.max_message_size;
        // In the data channel protocol the DTLS client opens even stream numbers and the server
        // odd ones, so the role keeps both sides from picking the same.
        channels->start(dtls_client);
        dtls->on_connected = [this] {
            if (sctp)
                sctp->start();
        };
        dtls->on_failed = [this](const QString&) { set_state(PeerState::Failed); };
        dtls->on_closed = [this] { set_state(PeerState::Closed); };
        dtls->on_data = [this](const char* data, std::size_t size) {
            if (sctp)
                sctp->incoming(data, size);
        };
        auto on_up = sctp->on_connected; // DataChannels' own handler
        // Replaces the handler but still calls the earlier one first; without that call the
        // channels would not learn that the association is up.
        sctp->on_connected = [this, on_up] {
            sctp_up = true;
            if (on_up)
                on_up();
            set_state(PeerState::Connected);
            publish();
        };
        sctp->on_failed = [this](const QString& why) {
            qCWarning(lcRtc) << "SCTP:" << why;
            set_state(PeerState::Failed);
        };
        sctp->on_closed = [this] { set_state(PeerState::Closed); };
        channels->on_announced = [this](DataChannel* c) { bind(c); };
        // If ICE is already connected, its notice came before `dtls` existed and will not be
        // repeated, so DTLS is started here.
        if (ice_transport->state() == IceTransport::State::Connected)
            dtls->start();
    }

    static void log_state(PeerState s) {
        qCInfo(lcRtc).noquote() << QStringLiteral("WebRTC: %1").arg(QLatin1String(to_string(s)));
    }

    void set_state(PeerState s) {
        // Repeats are dropped, so a transition is logged and acted on once. After teardown() no
        // layer can change the state any more.
        if (state == s || torn_down)
            return;
        state = s;
        log_state(s);
        if (s == PeerState::Disconnected) {
            // A disconnection is not yet a failure: the peer gets disconnect_grace to come back
            // before it is closed as "failed".
            if (!grace_timer) {
                grace_timer = new QTimer(context.get());
                grace_timer->setTimerType(Qt::PreciseTimer);
                grace_timer->setSingleShot(true);
                QObject::connect(grace_timer, &QTimer::timeout, context.get(), [this] {
                    // deleteLater(), because this runs inside the timer's own signal.
                    grace_timer->deleteLater();
                    grace_timer = nullptr;
                    close(QStringLiteral("failed"));
                });
                grace_timer->start(options.disconnect_grace);
            }
            return;
        }
        // The path came back in time, so the pending close is called off.
        if (grace_timer && (s == PeerState::Connected || s == PeerState::Connecting)) {
            grace_timer->stop();
            grace_timer->deleteLater();
            grace_timer = nullptr;
        }
        if (s == PeerState::Failed)
            close(opened.empty() ? QStringLiteral("no_route") : QStringLiteral("failed"));
        else if (s == PeerState::Closed)
            close(QStringLiteral("closed"));
    }

    // Reached from accept_answer() for channels made here and from on_announced for those the
    // other side made. A label that matches none of the three gets no handlers.
    void bind(DataChannel* c) {
        const QString label = c->label();
        if (label == QLatin1String(protocol::CTL_CHANNEL) ||
            label == QLatin1String(protocol::FRAME_CHANNEL)) {
            const bool is_ctl = label == QLatin1String(protocol::CTL_CHANNEL);
            (is_ctl ? ctl : frame) = c;
            // Control messages never wait behind pictures or files.
            c->set_priority(is_ctl ? 0 : 1);
            c->on_open = [this, label] { main_open(label); };
            c->on_message = [this](const QByteArray& data, bool binary) {
                main_message(data, binary);
            };
            c->on_oversized = [](std::int64_t size) { refused(size); };
            // Losing either main channel ends the whole connection, whereas the file channel may
            // close alone.
            c->on_close = [this] {
                publish();
                close(QStringLiteral("closed"));
            };
            c->on_buffered = [this] { publish(); };
            // A channel may be open before its handlers are set, and on_open would then come too
            // late.
            if (c->is_open())
                main_open(label);
        } else if (label == QLatin1String(protocol::FILE_CHANNEL)) {
            file = c;
            c->set_priority(1);
            c->on_open = [this] { file_opened(); };
            c->on_message = [this](const QByteArray& data, bool binary) {
                file_message(data, binary);
            };
            c->on_close = [this] {
                publish();
                // Only a channel that had opened reports its end, and only once.
                if (!std::exchange(file_was_open, false))
                    return;
                emit_signal([](Peer* p) { Q_EMIT p->file_open(false); });
                if (file_handler)
                    logging::guarded([&] {
                        try {
                            // A default-constructed FileMessage tells the handler that the channel
                            // is gone.
                            file_handler(FileMessage{});
                        } catch (...) {
                            qCWarning(lcRtc)
                                << "Файл: затваряне" << logging::describe(std::current_exception());
                        }
                    });
            };
            c->on_buffered = [this] {
                publish();
                file_level();
            };
            if (c->is_open())
                file_opened();
        }
        publish();
    }

    static void refused(std::int64_t size) {
        qCWarning(lcRtc).noquote()
            << QStringLiteral("Съобщение от %1 байта — отхвърлено").arg(size);
    }

    void main_open(const QString& label) {
        publish();
        // `connected` goes out once, when the second of the two labels arrives; a repeated open
        // changes nothing, as `opened` is a set.
        const bool before = opened.count("ctl") && opened.count("frame");
        opened.insert(label);
        const bool now = opened.count("ctl") && opened.count("frame");
        if (now && !before)
            emit_signal([](Peer* p) { Q_EMIT p->connected(); });
    }

    void main_message(const QByteArray& data, bool binary) {
        // Both main channels end here, and the kind of message decides, not the channel: binary is
        // a picture packet, text a control message.
        if (binary) {
            if (data.size() > MAX_MESSAGE) {
                refused(data.size());
                return;
            }
            emit_signal([&](Peer* p) { Q_EMIT p->frame_packet(data); });
            return;
        }
        const QString text = QString::fromUtf8(data);
        // Counted in UTF-16 units after decoding, while the binary limit above counts bytes.
        if (text.size() > MAX_MESSAGE) {
            refused(data.size());
            return;
        }
        const std::optional<QJsonObject> message = protocol::decode(text);
        if (!message)
            return;
        const QString type = message->value(QStringLiteral("t")).toString();
        // Mouse and key messages go straight to the handler on the network thread. Without a
        // handler they leave as ctl_message like the rest.
        if (input_handler && (type == QLatin1String("mouse") || type == QLatin1String("key"))) {
            // Stops a throwing handler here, so the exception does not run back into the channel
            // that delivered the message.
            try {
                input_handler(*message);
            } catch (...) {
                qCWarning(lcRtc) << "Вход от гледащия"
                                 << logging::describe(std::current_exception());
            }
            return;
        }
        emit_signal([&](Peer* p) { Q_EMIT p->ctl_message(*message); });
    }

    void file_opened() {
        file_was_open = true;
        publish();
        emit_signal([](Peer* p) { Q_EMIT p->file_open(true); });
    }

    void file_message(const QByteArray& data, bool binary) {
        // Without a handler the message is dropped, not kept for one set later.
        if (!file_handler)
            return;
        FileMessage message;
        if (binary) {
            if (data.size() > MAX_MESSAGE)
                return;
            message = data;
        } else {
            QString text = QString::fromUtf8(data);
            if (text.size() > MAX_MESSAGE)
                return;
            message = std::move(text);
        }
        try {
            file_handler(message);
        } catch (...) {
            qCWarning(lcRtc) << "Файл от другата страна"
                             << logging::describe(std::current_exception());
        }
    }

    // Reports only and leaves the connection as it is; closing stays with the owner or with a
    // connect timer already running.
    void fail(const QString& why) {
        qCWarning(lcRtc) << "WebRTC:" << why;
        emit_signal([&](Peer* p) { Q_EMIT p->failed(why); });
    }

    // Closing: drain, close channels, close the connection, emit `closed` once.
    void close(const QString& reason) {
        Q_ASSERT(on_network_thread());
        // Later calls return here, including those from on_close while the channels are being
        // shut, so the first reason is the one emitted.
        if (closing)
            return;
        closing = true;
        closing_flag = true;
        publish();
        // A peer closed before any offer has no context yet, and the timers of the drain need one.
        if (!context)
            context = std::make_unique<QObject>();
        if (connect_timer)
            connect_timer->stop();
        if (grace_timer) {
            grace_timer->stop();
            grace_timer->deleteLater();
            grace_timer = nullptr;
        }
        drain_step(reason, 0);
    }

    // The file channel is left out, so a long transfer does not hold up the close.
    bool main_buffered() const {
        return (ctl && ctl->buffered() > 0) || (frame && frame->buffered() > 0);
    }

    // Looks again every 20 ms until the main channels are empty or the steps run out. The tail
    // follows in both cases, even when nothing was waiting.
    void drain_step(const QString& reason, int step) {
        if (torn_down)
            return;
        if (main_buffered() && step < DRAIN_STEPS) {
            QTimer::singleShot(DRAIN_STEP_MS, context.get(),
                               [this, reason, step] { drain_step(reason, step + 1); });
            return;
        }
        QTimer::singleShot(DRAIN_TAIL_MS, context.get(),
                           [this, reason] { close_channels(reason); });
    }

    void close_channels(const QString& reason) {
        try {
            bool any = false;
            for (DataChannel* c : {ctl, frame, file}) {
                if (c && c->state() != DataChannel::State::Closed) {
                    any = true;
                    c->close();
                }
            }
            // Without an association no channel reset can be answered, so waiting would only cost
            // the full second.
            if (any && sctp_up) {
                wait_channels(reason, 0);
                return;
            }
        } catch (...) {
            qCDebug(lcRtc) << "close:" << logging::describe(std::current_exception());
        }
        close_connection(reason);
    }

    // Polls every 20 ms, so the limit of 1000 ms is reached after 50 rounds at most.
    void wait_channels(const QString& reason, int waited_ms) {
        bool all_closed = true;
        for (DataChannel* c : {ctl, frame, file})
            all_closed = all_closed && (!c || c->state() == DataChannel::State::Closed);
        // The resets get a second; the connection's own close does not wait for the peer.
        if (all_closed || waited_ms >= 1000 || torn_down) {
            close_connection(reason);
            return;
        }
        QTimer::singleShot(DRAIN_STEP_MS, context.get(), [this, reason, waited_ms] {
            wait_channels(reason, waited_ms + DRAIN_STEP_MS);
        });
    }

    void close_connection(const QString& reason) {
        try {
            teardown(true);
        } catch (...) {
            qCDebug(lcRtc) << "close:" << logging::describe(std::current_exception());
        }
        // Set directly, because set_state() ignores everything once torn_down is true. This and
        // the signal below also run when teardown() has thrown.
        if (state != PeerState::Closed) {
            state = PeerState::Closed;
            log_state(PeerState::Closed);
        }
        emit_signal([&](Peer* p) { Q_EMIT p->closed(reason); });
    }

    // Releases every network resource. `orderly`: tell the peer first (close_notify).
    void teardown(bool orderly) {
        if (torn_down)
            return;
        torn_down = true;
        // Done while the layers are still in place, since close_notify has to travel out through
        // ICE.
        if (orderly && dtls)
            dtls->close();
        // The association goes without a word more: DTLS is closed or about to be.
        if (sctp) {
            sctp->on_connected = nullptr;
            sctp->close();
        }
        if (channels)
            channels->close_all();
        // These point to channels owned by `channels`, so they are cleared before it is given
        // away; publish() then reports none open.
        ctl = frame = file = nullptr;
        publish();
        // Objects go on the next pass of the loop, outside any of their own callbacks.
        auto stack = std::make_shared<Stack>();
        stack->channels = std::move(channels);
        stack->sctp = std::move(sctp);
        stack->dtls = std::move(dtls);
        stack->ice = std::move(ice_transport);
        if (stack->ice)
            stack->ice->close();
        // Taken out with the flag cleared, and passed to the task that frees the layers, so g_live
        // falls only after the release.
        const bool was_counted = std::exchange(counted, false);
        aio::soon([stack, was_counted] {
            stack->release();
            if (was_counted)
                g_live--;
        });
    }
};

Peer::Peer(QJsonArray ice, PeerOptions options, QObject* parent)
    : QObject(parent), m(std::make_shared<Core>()) {
    // No lock is needed yet, as nothing else knows this Core. Network work starts only with
    // create_offer() or accept_offer().
    m->owner = this;
    m->ice = std::move(ice);
    m->options = std::move(options);
}

Peer::~Peer() {
    {
        // Waits for a signal that is just being emitted; afterwards emit_signal() finds no owner
        // and does nothing.
        std::lock_guard lock(m->owner_mutex);
        m->owner = nullptr;
    }
    // Whatever still runs stops without a word; the stack goes on the network thread.
    aio::soon([core = m] {
        core->closing = true;
        core->closing_flag = true;
        core->teardown(false);
        // Destroys the timers and cancels pending single shots, which hold a bare pointer to the
        // Core.
        core->context.reset();
    });
}

void Peer::create_offer() {
    aio::soon([core = m] {
        // A second call, or one after close(), is ignored without a signal.
        if (core->created || core->closing)
            return;
        try {
            core->create_connection(true);
            core->ice_transport->gather([core] {
                // A close during gathering may already have taken ice_transport away, so nothing
                // below may run then.
                if (core->closing)
                    return;
                // "actpass" leaves the choice of the DTLS role to the answering side.
                const QString text = core->local_sdp(QStringLiteral("actpass"));
                core->set_state(PeerState::Connecting);
                core->emit_signal([&](Peer* p) {
                    Q_EMIT p->local_description(
                        QJsonObject{{"type", QStringLiteral("offer")}, {"sdp", text}});
                });
            });
        } catch (const std::exception& e) {
            core->fail(QString::fromUtf8(e.what()));
        }
    });
}

void Peer::accept_offer(const QJsonObject& offer) {
    aio::soon([core = m, offer] {
        if (core->created || core->closing)
            return;
        const QJsonValue sdp_value = offer.value(QStringLiteral("sdp"));
        const QJsonValue type = offer.value(QStringLiteral("type"));
        // The checks come before create_connection(), so a bad offer leaves `created` false and
        // another one can still be accepted.
        if (!sdp_value.isString() || !type.isString()) {
            core->fail(QStringLiteral("offer without sdp or type"));
            return;
        }
        if (type.toString() != QLatin1String("offer")) {
            core->fail(QStringLiteral("not an offer: %1").arg(type.toString()));
            return;
        }
        QString error;
        const auto remote = sdp::parse(sdp_value.toString(), &error);
        if (!remote) {
            core->fail(QStringLiteral("bad offer: %1").arg(error));
            return;
        }
        try {
            core->create_connection(false);
            // Our DTLS role follows the offer: "active" unless the offerer insists on it.
            const bool client = remote->setup != QLatin1String("active");
            // The offer already holds all that the upper layers need, so they stand before
            // gathering begins.
            core->build_stack(*remote, client);
            core->ice_transport->gather([core, remote = *remote, client] {
                if (core->closing)
                    return;
                const QString text =
                    core->local_sdp(client ? QStringLiteral("active") : QStringLiteral("passive"));
                // The remote side is given to ICE only after the local text has been written, with
                // the handlers of all layers already in place.
                core->ice_transport->set_remote(remote.ufrag, remote.pwd, remote.candidates);
                core->set_state(PeerState::Connecting);
                core->emit_signal([&](Peer* p) {
                    Q_EMIT p->local_description(
                        QJsonObject{{"type", QStringLiteral("answer")}, {"sdp", text}});
                });
            });
        } catch (const std::exception& e) {
            core->fail(QString::fromUtf8(e.what()));
        }
    });
}

void Peer::accept_answer(const QJsonObject& answer) {
    aio::soon([core = m, answer] {
        // An answer needs an offer of our own, and an existing `dtls` means that one has already
        // been taken.
        if (!core->created || core->closing || !core->offerer || core->dtls)
            return;
        const QJsonValue sdp_value = answer.value(QStringLiteral("sdp"));
        const QJsonValue type = answer.value(QStringLiteral("type"));
        if (!sdp_value.isString() || type.toString() != QLatin1String("answer")) {
            core->fail(QStringLiteral("answer without sdp or of the wrong type"));
            return;
        }
        QString error;
        const auto remote = sdp::parse(sdp_value.toString(), &error);
        if (!remote) {
            core->fail(QStringLiteral("bad answer: %1").arg(error));
            return;
        }
        // An answer must settle on one role; "actpass" would leave both sides without a decision.
        if (remote->setup == QLatin1String("actpass")) {
            core->fail(QStringLiteral("bad answer: setup actpass"));
            return;
        }
        try {
            // The answerer picked its role: "active" makes it the DTLS client.
            core->build_stack(*remote, remote->setup == QLatin1String("passive"));
            // Only the offering side creates channels; the other side receives them through
            // on_announced.
            for (const QString& label : core->options.labels)
                core->bind(core->channels->create(label, 1)); // bind() lifts "ctl" to the front
            // Comes last, so the layers and channels are ready before ICE learns where to connect.
            core->ice_transport->set_remote(remote->ufrag, remote->pwd, remote->candidates);
        } catch (const std::exception& e) {
            core->fail(QString::fromUtf8(e.what()));
        }
    });
}

// Encoded in the caller's thread and sent later; with no open ctl channel by then, the message is
// dropped without a report.
void Peer::send_ctl(const QJsonObject& message) {
    const QByteArray text = protocol::encode(message).toUtf8();
    aio::soon([core = m, text] {
        if (!core->ctl || !core->ctl->is_open() || core->closing)
            return;
        if (!core->ctl->send(text, false))
            qCWarning(lcRtc).noquote() << QStringLiteral("ctl send: %1").arg("not accepted");
        core->publish();
    });
}

bool Peer::send_frame(const QByteArray& data) {
    // True means only that the packet was posted. The channel may still close or refuse it, which
    // frames_refused() counts in the latter case.
    if (!m->frame_exists || !m->frame_open)
        return false;
    // Added before posting, so that congested() sees the bytes at once and a burst of calls cannot
    // slip past the limit.
    m->frame_posted += data.size();
    aio::soon([core = m, data] {
        core->frame_posted -= data.size();
        if (!core->frame || !core->frame->is_open())
            return;
        // A refusal asked for by a test skips the real send, and both kinds are counted alike.
        if (take_refusal() || !core->frame->send(data, true)) {
            // The host follows a refusal with a whole picture; one line tells it for the lot.
            if (core->frames_refused++ == 0)
                qCWarning(lcRtc).noquote()
                    << QStringLiteral("frame send: not accepted (%1 bytes)").arg(data.size());
        }
        core->publish();
    });
    return true;
}

bool Peer::congested() const {
    // Adds what the channel has buffered to what is still on its way to the network thread; either
    // part alone would look too low.
    return m->frame_exists && m->frame_buffered + m->frame_posted > BUFFER_HIGH;
}

qint64 Peer::buffered() const {
    return m->frame_exists ? m->frame_buffered.load() : 0;
}

std::int64_t Peer::max_message_size() const {
    // Stays 0 until the other side's description has been taken in.
    return m->remote_max;
}

std::int64_t Peer::frames_refused() const {
    return m->frames_refused;
}

bool Peer::file_ready() const {
    // closing_flag is checked too, since the channel stays open during the drain but must get no
    // new files.
    return m->file_open_now && !m->closing_flag;
}

bool Peer::send_file_raw(const QByteArray& data) {
    // Network thread only, as it touches the channel directly; in return the result says whether
    // the channel took the data.
    Q_ASSERT(on_network_thread());
    if (!m->file || !m->file->is_open() || m->closing)
        return false;
    const bool sent = m->file->send(data, true);
    if (!sent)
        qCWarning(lcRtc).noquote() << QStringLiteral("file send: %1").arg("not accepted");
    m->publish();
    return sent;
}

bool Peer::send_file_raw(const QString& text) {
    Q_ASSERT(on_network_thread());
    if (!m->file || !m->file->is_open() || m->closing)
        return false;
    // Sent as a text message, which is how the receiving file_message() tells it from binary data.
    const bool sent = m->file->send(text.toUtf8(), false);
    if (!sent)
        qCWarning(lcRtc).noquote() << QStringLiteral("file send: %1").arg("not accepted");
    m->publish();
    return sent;
}

qint64 Peer::file_buffered() const {
    return m->file_buffered.load();
}

void Peer::close(const QString& reason) {
    // Returns at once; the `closed` signal follows after the drain.
    aio::soon([core = m, reason] { core->close(reason); });
}

PeerState Peer::state() const {
    return m->state;
}

bool Peer::relayed() const {
    return m->via_relay;
}

void Peer::set_input_handler(std::function<void(const QJsonObject&)> handler) {
    // On the network thread the handler holds from the very next message; from elsewhere it holds
    // once the posted task has run.
    if (on_network_thread()) {
        m->input_handler = std::move(handler);
        return;
    }
    aio::soon([core = m, handler = std::move(handler)] { core->input_handler = handler; });
}

void Peer::set_file_handler(std::function<void(const FileMessage&)> handler) {
    if (on_network_thread()) {
        m->file_handler = std::move(handler);
        return;
    }
    aio::soon([core = m, handler = std::move(handler)] { core->file_handler = handler; });
}

void Peer::set_file_drained(qint64 low, std::function<void()> drained) {
    auto apply = [core = m, low, drained = std::move(drained)] {
        core->file_low = low;
        core->file_drained = drained;
        // A new threshold starts unarmed, so `drained` is called only after the level has been
        // seen above `low` and has fallen again.
        core->file_above = false;
    };
    if (on_network_thread())
        apply();
    else
        aio::soon(apply);
}

} // namespace rtc
