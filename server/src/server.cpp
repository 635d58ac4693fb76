/*
 * Carries the service over the network on one Boost.Asio loop: it takes connections, answers HTTP
 * requests and keeps WebSocket push sockets open. An accepted socket first gets a slot in its
 * address's share; an HttpSession then parses one request at a time, passes it to the Service,
 * through the work pool if there is one, and writes the reply on its own strand before it reads
 * the next. An upgrade request moves the stream and the slot into a PushSession, which joins one
 * channel in the Hub. Notices from the Service or from another instance find their sockets through
 * that Hub. A Server is constructed, then started, then run, which blocks until it is stopped.
 */
#include "server.h"

#include "crypto.h"
#include "log.h"
#include "metrics.h"
#include "request.h"
#include "wire.h"
#include "workpool.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace rv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

// A push socket as the hub sees it.
class Listener {
public:
    virtual ~Listener() = default;
    // From any thread.
    virtual void deliver(std::string text) = 0;
};

// Who listens on which private channel.
class Hub {
public:
    // The first listener creates the channel's entry. The listeners form a set, so a session added
    // twice still gets each frame once.
    void add(const std::string& channel, const std::shared_ptr<Listener>& session) {
        std::lock_guard lock(m_mutex);
        m_channels[channel].insert(session);
    }
    // An unknown channel or a session that is not on it is ignored, so leaving twice does nothing.
    // The entry goes with its last listener, or the map would keep a key for each channel ever
    // used.
    void remove(const std::string& channel, const std::shared_ptr<Listener>& session) {
        std::lock_guard lock(m_mutex);
        auto it = m_channels.find(channel);
        if (it == m_channels.end())
            return;
        it->second.erase(session);
        if (it->second.empty())
            m_channels.erase(it);
    }
    // Hands out a copy of the owners, so the caller delivers without holding the lock, and a
    // session that leaves meanwhile stays alive until the copy is gone.
    std::vector<std::shared_ptr<Listener>> listeners(const std::string& channel) {
        std::lock_guard lock(m_mutex);
        auto it = m_channels.find(channel);
        if (it == m_channels.end())
            return {};
        return {it->second.begin(), it->second.end()};
    }
    std::size_t connections() {
        std::lock_guard lock(m_mutex);
        return m_channels.size();
    }

private:
    // Sessions come and go on the network threads, while notices look listeners up from request
    // threads and the fan-out's thread.
    std::mutex m_mutex;
    // These pointers own: a subscribed session is not destroyed until it is taken out of here, so
    // each way a push socket ends has to leave its channel.
    std::map<std::string, std::set<std::shared_ptr<Listener>>> m_channels;
};

// Open connections by remote address. A connection holds its slot until its last owner (the HTTP
// session, or the push session it turned into) is gone.
class Admission {
public:
    explicit Admission(int per_address) : m_per_address(per_address) {}

    // Empty when the address already holds its share.
    std::shared_ptr<void> enter(const std::string& address) {
        // Zero or less means no cap. The slot is still non-null, because the caller reads an empty
        // one as a refusal, but with no admission behind it nothing is counted.
        if (m_per_address <= 0)
            return std::make_shared<Slot>(nullptr, address);
        std::lock_guard lock(m_mutex);
        // May create the entry with a count of zero. The cap is at least 1 here, so a new entry
        // always passes the test below and never stays behind empty.
        Entry& entry = m_open[address];
        if (entry.open >= m_per_address) {
            if (!entry.refused) {
                entry.refused = true; // once until the address falls below its share again
                log(Level::warning, "connections_capped",
                    {{"address", address}, {"open", std::to_string(entry.open)}});
            }
            return {};
        }
        ++entry.open;
        return std::make_shared<Slot>(this, address);
    }

private:
    // One counted connection. Sessions hold it as shared_ptr<void>, so they pass it on without
    // knowing the type, and the destructor gives the place back however the connection ends.
    struct Slot {
        Slot(Admission* admission, std::string address)
            : admission(admission), address(std::move(address)) {}
        ~Slot() {
            if (admission)
                admission->leave(address);
        }
        Admission* admission;
        std::string address;
    };
    struct Entry {
        int open = 0;
        bool refused = false;
    };

    // With a cap of 2 and a refusal logged, the first close brings the count to 1 and clears the
    // flag, so the next refusal is logged again. The second brings it to 0 and erases the entry,
    // which leaves only addresses with open connections in the map.
    void leave(const std::string& address) {
        std::lock_guard lock(m_mutex);
        auto it = m_open.find(address);
        if (it == m_open.end())
            return;
        if (--it->second.open <= 0)
            m_open.erase(it);
        else if (it->second.open < m_per_address)
            it->second.refused = false;
    }

    const int m_per_address;
    std::mutex m_mutex;
    std::map<std::string, Entry> m_open;
};

// The "data" field always goes out as a string: an object such as {"id":5} is serialized first and
// then embedded as text, while a string is taken as it is. An empty channel leaves the field out.
std::string frame(const std::string& event, const std::string& channel, const json& data) {
    json out = {{"event", event},
                {"data", data.is_string() ? data.get<std::string>() : dump_out(data)}};
    if (!channel.empty())
        out["channel"] = channel;
    return dump_out(out);
}

// The protocol's answer to a message it cannot use; the socket stays open.
std::string bad_message() {
    return frame("pusher:error", "", json{{"code", 4200}, {"message", "Bad message"}});
}

// One push socket: Pusher protocol 7, private channels only. `Next` is the plain or TLS stream.
template <typename Next>
class PushSession : public Listener, public std::enable_shared_from_this<PushSession<Next>> {
    using std::enable_shared_from_this<PushSession<Next>>::shared_from_this;

public:
    // The timer takes the socket's executor, so its handlers run on the same strand as the reads
    // and writes. This relies on m_ws being declared before m_idle.
    PushSession(Next&& next, const Config& config, Hub& hub, Metrics& metrics,
                std::shared_ptr<void> slot)
        : m_ws(std::move(next)), m_config(config), m_hub(hub), m_metrics(metrics),
          m_idle(m_ws.get_executor()), m_slot(std::move(slot)) {}
    // A socket that failed its handshake or brought the wrong key was never counted as opened, so
    // it must not be counted as closed.
    ~PushSession() override {
        if (m_counted)
            m_metrics.push_closed();
    }

    // Takes over a connection whose upgrade request HttpSession has already read, so the handshake
    // is answered from that request instead of from the stream.
    void start(http::request<http::string_body> request) {
        m_ws.read_message_max(m_config.push_max_message);
        // Beast's own idle limit and pings are off because arm_idle watches for silence with the
        // protocol's ping frames. Only the handshake is timed here.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(15);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        m_ws.set_option(timeouts);
        std::string target(request.target());
        const std::string path = target.substr(0, target.find('?'));
        // The query is cut off first, so "/app/KEY?protocol=7" matches as "/app/KEY". A wrong key
        // is only noted: the error is sent as a frame, which needs the handshake to finish first.
        m_key_ok = path == "/app/" + m_config.push_key;
        m_ws.async_accept(
            request, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    // Posts to the socket's strand instead of queueing directly, since the queue and the flags
    // have no lock and are touched only there. The captured pointer keeps the session alive until
    // the text is queued.
    void deliver(std::string text) override {
        net::post(m_ws.get_executor(),
                  [self = shared_from_this(), text = std::move(text)]() mutable {
                      self->queue(std::move(text));
                  });
    }

private:
    // On a failed handshake nothing more is started, so the last owner goes away and the address's
    // slot is released.
    void on_accept(beast::error_code ec) {
        if (ec)
            return;
        if (!m_key_ok) {
            // Unknown application: the protocol's code, then close.
            queue(frame("pusher:error", "", json{{"code", 4001}, {"message", "Unknown app key"}}));
            // Set after the frame is queued, because queue() refuses text once m_close_after_write
            // is true. When that frame has gone out, the write handler finds the queue empty and
            // closes with this code.
            m_close_code = 4001; // the client reads the close code: do not reconnect
            m_close_after_write = true;
            return;
        }
        m_counted = true;
        m_metrics.push_opened();
        // Subscriptions are signed over this id, and do_broadcast_auth takes only ids that contain
        // a dot and have at most 40 characters.
        m_socket_id = std::to_string(random_below(1000000000u) + 1) + "." +
                      std::to_string(random_below(1000000000u) + 1);
        queue(frame(
            "pusher:connection_established", "",
            json{{"socket_id", m_socket_id}, {"activity_timeout", m_config.push_activity_timeout_s}}
                .dump()));
        arm_idle();
        read();
    }

    // Silent for the activity time-out: ask with a ping; silent for a grace period more: drop.
    void arm_idle() {
        // With a time-out of 120 seconds a silent socket is pinged at 120 and dropped at 150. With
        // 20 the grace is min(30, 20), so it is dropped at 40.
        m_idle.expires_after(std::chrono::seconds(m_config.push_activity_timeout_s));
        // Moving the timer cancels its pending wait, but a handler that was already queued still
        // runs without an error. The generation tells it that a later arming has replaced it.
        m_idle.async_wait(
            [self = shared_from_this(), generation = ++m_generation](beast::error_code ec) {
                if (ec || generation != self->m_generation || self->m_closed)
                    return;
                if (!self->m_pinged) {
                    self->m_pinged = true;
                    self->queue(frame("pusher:ping", "", json::object()));
                    self->m_idle.expires_after(
                        std::chrono::seconds(std::min(30, self->m_config.push_activity_timeout_s)));
                    // Waits under the same generation as the ping. A message that arrives in
                    // between re-arms the timer and raises the number, so this handler then leaves
                    // the socket open.
                    self->m_idle.async_wait([self, generation](beast::error_code ec2) {
                        if (!ec2 && generation == self->m_generation)
                            self->close();
                    });
                }
            });
    }

    // Only one read is outstanding at a time: the next one starts from on_read, after the message
    // has been handled.
    void read() {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        // The peer's close arrives here as an error too. There is nobody left to send frames to,
        // so the session only takes itself off its channel and its timer.
        if (ec) {
            if (ec == websocket::error::message_too_big)
                log(Level::info, "push_message_too_big");
            finish();
            return;
        }
        // A message of whatever kind, even an unusable one, proves that the peer is there, so the
        // idle time starts afresh before the content is looked at.
        m_pinged = false;
        arm_idle();
        // The text is copied out before the buffer is emptied, because the next message is read
        // into the same buffer.
        const std::string text = beast::buffers_to_string(m_buffer.data());
        m_buffer.consume(m_buffer.size());
        try {
            handle(text);
        } catch (const std::exception& e) {
            // One bad message costs its sender an error frame, never the service.
            log(Level::info, "push_message_failed", {{"error", e.what()}});
            queue(bad_message());
        }
        // Handling the message may have closed the socket, for example by queueing a reply to a
        // reader that is too slow.
        if (!m_closed)
            read();
    }

    void handle(const std::string& text) {
        std::optional<PushMessage> message = read_push_message(text);
        if (!message) {
            queue(bad_message());
            return;
        }
        const std::string& event = message->event;
        const json& data = message->data;
        if (event == "pusher:ping") {
            queue(frame("pusher:pong", "", json::object()));
        } else if (event == "pusher:pong") {
            // Liveness only.
        } else if (event == "pusher:subscribe") {
            subscribe(data);
        } else if (event == "pusher:unsubscribe") {
            // A socket has one channel at most, so a request to leave a channel other than that
            // one is ignored.
            if (str(data, "channel") == m_channel)
                leave_channel();
        } else {
            // Client events are not relayed: devices only listen.
        }
    }

    void subscribe(const json& data) {
        // A field of the wrong type counts as missing: the subscription is refused.
        const std::string channel = str(data, "channel");
        const std::string auth = str(data, "auth");
        // The same text that do_broadcast_auth signs: for socket "12.34" and channel "private-x"
        // it is "12.34:private-x". As the id is part of it, a signature made for one socket does
        // not fit another.
        const std::string expected =
            m_config.push_key + ":" +
            hmac_sha256_hex(m_config.push_secret, m_socket_id + ":" + channel);
        // Checks key and signature together, in constant time.
        if (channel.rfind("private-", 0) != 0 || !equal_secret(auth, expected)) {
            log(Level::info, "push_subscription_refused");
            queue(frame("pusher:error", "",
                        json{{"code", 4009}, {"message", "Unauthorized subscription"}}));
            // Returns before the current channel is left, so a refused request does not cost the
            // socket the subscription it already has.
            return;
        }
        // A new subscription replaces the old one. Without this the hub would keep the session on
        // the earlier channel, since m_channel remembers only one name.
        leave_channel();
        m_channel = channel;
        // Joining comes before the confirmation, so no notice is lost after the client hears of
        // success. Frames for the channel still follow the confirmation, as deliver() posts to the
        // strand this code is running on.
        m_hub.add(channel, shared_from_this());
        queue(frame("pusher_internal:subscription_succeeded", channel, json::object()));
    }

    // Needs a living owner for shared_from_this(), so it has to run from close() or finish() and
    // cannot be left to the destructor. With no channel it does nothing.
    void leave_channel() {
        if (!m_channel.empty())
            m_hub.remove(m_channel, shared_from_this());
        m_channel.clear();
    }

    // Runs on the strand only. The frame being written stays at the front until it is done, so a
    // size of 1 after the push means that no write is running and one must be started here.
    void queue(std::string text) {
        if (m_closed || m_close_after_write)
            return;
        // Up to 257 frames are held, counting the one being written. One more drops the socket, so
        // a stalled client cannot make the queue grow without end.
        if (m_out.size() > 256) {
            close(); // a reader that does not keep up
            return;
        }
        m_out.push_back(std::move(text));
        if (m_out.size() == 1)
            write();
    }

    void write() {
        m_ws.text(true);
        // The buffer points into the front string, which must stay where it is until the write
        // completes. A deque allows that: adding or removing at its end does not move the other
        // elements.
        m_ws.async_write(net::buffer(m_out.front()),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) {
                                 self->finish();
                                 return;
                             }
                             // Only now may the front go, as its bytes are out. The next frame
                             // follows from here, which keeps the frames in order and the writes
                             // one at a time.
                             self->m_out.pop_front();
                             if (!self->m_out.empty())
                                 self->write();
                             else if (self->m_close_after_write)
                                 self->close();
                         });
    }

    // Starts an orderly close, or puts it off while a frame is being written. In that case the
    // write handler calls this again once the queue is empty.
    void close() {
        if (m_closed)
            return;
        if (!m_out.empty()) {
            // One write at a time: close once the frame in flight has gone, drop the rest.
            m_out.erase(m_out.begin() + 1, m_out.end());
            m_close_after_write = true;
            return;
        }
        // Set before the rest so that frames already posted by deliver() find the socket closed
        // and are discarded in queue().
        m_closed = true;
        leave_channel();
        m_idle.cancel();
        // The pointer in the handler keeps the session alive through the closing handshake. The
        // pending read then ends with an error and leads to finish(), which may run after this.
        m_ws.async_close(static_cast<websocket::close_code>(m_close_code),
                         [self = shared_from_this()](beast::error_code) {});
    }

    // For a stream that has already failed: it cleans up without a closing handshake. The read and
    // the write may both fail and each call it, so its steps can be repeated.
    void finish() {
        m_closed = true;
        leave_channel();
        m_idle.cancel();
    }

    websocket::stream<Next> m_ws;
    // Config, Hub and Metrics are held by reference and belong to the server's side, so they have
    // to outlive the use that sessions make of them.
    const Config& m_config;
    Hub& m_hub;
    Metrics& m_metrics;
    bool m_counted = false; // among the open push sockets
    net::steady_timer m_idle;
    beast::flat_buffer m_buffer;
    // The front element is the frame being written; the others wait.
    std::deque<std::string> m_out;
    std::string m_socket_id;
    std::string m_channel;
    // Decided in start() from the request's path and acted on in on_accept(), once frames can be
    // sent.
    bool m_key_ok = false;
    bool m_closed = false;
    bool m_close_after_write = false;
    bool m_pinged = false;
    std::uint16_t m_close_code = websocket::close_code::normal;
    // Rises with each arming of the idle timer, so an outdated handler can recognize itself.
    std::uint64_t m_generation = 0;
    std::shared_ptr<void> m_slot; // the connection's place in its address's share
};

// The overload is picked by the pointer's type alone and the pointer is never followed, so a null
// one will do. A stream type other than these two does not compile.
constexpr bool is_tls(const beast::tcp_stream*) {
    return false;
}
constexpr bool is_tls(const beast::ssl_stream<beast::tcp_stream>*) {
    return true;
}

// One HTTP connection with keep-alive, plain or over TLS.
template <typename Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
    using std::enable_shared_from_this<HttpSession<Stream>>::shared_from_this;
    // Used with if constexpr, so that the plain version never compiles calls such as
    // async_handshake, which only the TLS stream has.
    static constexpr bool TLS = is_tls(static_cast<Stream*>(nullptr));

public:
    HttpSession(Stream&& stream, Service& service, WorkPool* pool, const Config& config, Hub& hub,
                Metrics& metrics, std::shared_ptr<void> slot)
        : m_stream(std::move(stream)), m_service(service), m_pool(pool), m_config(config),
          m_hub(hub), m_metrics(metrics), m_slot(std::move(slot)) {
        beast::error_code ec;
        // Read once at the start, because a socket that has been disconnected can no longer tell
        // its peer. If it fails already here, m_peer stays empty.
        const auto remote = beast::get_lowest_layer(m_stream).socket().remote_endpoint(ec);
        if (!ec)
            m_peer = remote.address().to_string();
    }

    void start() {
        // Moves onto the connection's own strand, since the accept handler that calls this does
        // not run there. It is not done in the constructor because shared_from_this() needs an
        // existing owner.
        net::dispatch(m_stream.get_executor(), [self = shared_from_this()] {
            if constexpr (TLS) {
                // Without a deadline a client that connects and never completes the handshake
                // would hold its slot for good.
                beast::get_lowest_layer(self->m_stream)
                    .expires_after(std::chrono::seconds(self->m_config.request_timeout_s));
                self->m_stream.async_handshake(net::ssl::stream_base::server,
                                               [self](beast::error_code ec) {
                                                   if (!ec)
                                                       self->read();
                                               });
            } else {
                self->read();
            }
        });
    }

private:
    void read() {
        // A parser serves one message only, so each request gets a new one. The buffer is kept, as
        // it may already hold the start of the next request.
        m_parser.emplace();
        bound(*m_parser, m_config);
        // The deadline covers the wait for the request as well as its arrival, so an idle
        // keep-alive connection is closed after the same time.
        beast::get_lowest_layer(m_stream).expires_after(
            std::chrono::seconds(m_config.request_timeout_s));
        http::async_read(
            m_stream, m_buffer, *m_parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        // The peer has left or was silent too long, so no answer is written.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset) {
            close();
            return;
        }
        // An oversized or malformed request leaves the position in the stream unknown. Both error
        // replies therefore close the connection instead of reading on.
        if (ec == http::error::body_limit) {
            respond_error(413, "Заявката е твърде голяма.");
            return;
        }
        if (ec) {
            respond_error(400, "Неправилна заявка.");
            return;
        }
        auto request = m_parser->release();
        if (websocket::is_upgrade(request)) {
            // The HTTP deadline must be off before the stream is handed over, or it would cut a
            // push socket that is merely quiet.
            beast::get_lowest_layer(m_stream).expires_never();
            // The stream and the slot move out, so this session must not touch them again and
            // returns at once. The slot goes along so that the push socket still counts for its
            // address.
            std::make_shared<PushSession<Stream>>(std::move(m_stream), m_config, m_hub, m_metrics,
                                                  std::move(m_slot))
                ->start(std::move(request));
            return;
        }
        try {
            // Without a pool the request is handled inside this call, so an exception from the
            // service can arrive here as well.
            answer(request);
        } catch (const std::exception& e) {
            // Whatever this request did, it ends only this connection.
            log(Level::error, "request_failed", {{"error", e.what()}});
            respond_error(400, "Неправилна заявка.");
        }
    }

    void answer(http::request<http::string_body>& request) {
        Request call = request_of(request, m_peer);
        // Behind a trusted reverse proxy the limits go by the client, not by the proxy.
        std::string forwarded;
        // The header may occur several times. The values are joined in order, so "a" and "b, c"
        // become "a,b, c", and client_address() gets one list together with the real peer.
        const auto [first, last] = request.equal_range("X-Forwarded-For");
        for (auto it = first; it != last; ++it)
            forwarded.append(forwarded.empty() ? "" : ",").append(it->value());
        call.peer_address = m_config.trust_proxy.client_address(m_peer, forwarded);
        const auto started = std::chrono::steady_clock::now();
        // The reply comes back to this connection's strand from whichever thread answered: a
        // request thread, or a hash thread for a sign-in.
        Service::Done done = [self = shared_from_this(), executor = m_stream.get_executor(),
                              method = call.method, path = call.path, started,
                              keep_alive = request.keep_alive(),
                              version = request.version()](Response result) mutable {
            // The request is a local of on_read and may be gone by now, so what the reply needs
            // was copied into the callback. The captured session pointer keeps the connection
            // alive while the service works.
            net::dispatch(executor, [self = std::move(self), method = std::move(method),
                                     path = std::move(path), started, keep_alive, version,
                                     result = std::move(result)] {
                // Counting in microseconds keeps the fraction: 1500 becomes 1.5 ms here and 0.0015
                // s for the metrics.
                const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count() /
                                1000.0;
                self->m_metrics.request(path, result.status, ms / 1000.0);
                if (result.status >= 500 || ms > 500)
                    log(Level::info, "request",
                        {{"method", method},
                         {"path", path},
                         {"status", std::to_string(result.status)},
                         {"ms", std::to_string(ms)}});
                // The first one that is filled decides: a redirect, then a file, then the JSON
                // body. The status of the result is used only for JSON.
                if (!result.location.empty())
                    self->send_redirect(result.location, keep_alive, version);
                else if (!result.file.empty())
                    self->send_file(result.file, result.content_type, keep_alive, version);
                else
                    self->send(result.status, dump_out(result.body), keep_alive, version);
            });
        };
        if (!m_pool) {
            m_service.handle(call, std::move(done));
            return;
        }
        // The job gets its own copy of the callback, because a refused job still has to be
        // answered through the original below.
        auto job = [service = &m_service, call = std::move(call), done]() mutable {
            service->handle(call, std::move(done));
        };
        if (!m_pool->submit(std::move(job))) {
            log(Level::info, "request_queue_full");
            done(Response(503, {{"status", false},
                                {"message", "Услугата е претоварена. Опитайте след малко."}}));
        }
    }

    void send_redirect(const std::string& location, bool keep_alive, unsigned version) {
        // Shared, because the message must outlive this function until the asynchronous write has
        // finished with it.
        auto response = std::make_shared<http::response<http::string_body>>(
            http::status::permanent_redirect, version);
        response->set(http::field::server, "vurn-rendezvous");
        response->set(http::field::location, location);
        response->keep_alive(keep_alive);
        response->prepare_payload();
        // The deadline set for the read may have passed while the request was being worked on, so
        // the write gets a new one.
        beast::get_lowest_layer(m_stream).expires_after(
            std::chrono::seconds(m_config.request_timeout_s));
        write(std::move(response));
    }

    // A release file or a file of the web viewer, read from disk while it goes out.
    void send_file(const std::string& path, const std::string& type, bool keep_alive,
                   unsigned version) {
        http::file_body::value_type body;
        beast::error_code ec;
        // Opened before the response is built, so a file that cannot be read becomes an ordinary
        // JSON 404 and not a broken download.
        body.open(path.c_str(), beast::file_mode::scan, ec);
        if (ec) {
            log(Level::error, "release_file", {{"error", ec.message()}});
            send(404, dump_out(json{{"status", false}, {"message", "Няма такъв адрес."}}),
                 keep_alive, version);
            return;
        }
        // An open file body can be moved but not copied, hence the piecewise construction.
        auto response = std::make_shared<http::response<http::file_body>>(
            std::piecewise_construct, std::make_tuple(std::move(body)),
            std::make_tuple(http::status::ok, version));
        response->set(http::field::server, "vurn-rendezvous");
        // do_release_file leaves the type empty, so release files go out as plain bytes.
        // do_web_file always sets one.
        response->set(http::field::content_type,
                      type.empty() ? std::string("application/octet-stream") : type);
        // The type is ours alone; the page may load only its own files and talk only to here.
        response->set("X-Content-Type-Options", "nosniff");
        if (type.rfind("text/html", 0) == 0) {
            response->set("Content-Security-Policy",
                          "default-src 'none'; script-src 'self'; style-src 'self'; "
                          "img-src 'self' data: blob:; connect-src 'self' blob:; "
                          "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
            // The browser may keep the page but has to ask again before using it, so a newly
            // installed page is seen on the next visit.
            response->set(http::field::cache_control, "no-cache");
        }
        response->keep_alive(keep_alive);
        response->prepare_payload();
        // A large file takes longer than one request's time: the timer only catches a stall.
        beast::get_lowest_layer(m_stream).expires_never();
        write(std::move(response));
    }

    // There may be no usable request to take the version or keep-alive from, so this answers as
    // HTTP/1.1 (11) and closes afterwards.
    void respond_error(int status, const std::string& message) {
        send(status, dump_out(json{{"status", false}, {"message", message}}), false, 11);
    }

    void send(int status, std::string body, bool keep_alive, unsigned version) {
        auto response = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(status), version);
        response->set(http::field::server, "vurn-rendezvous");
        response->set(http::field::content_type, "application/json; charset=utf-8");
        response->set(http::field::cache_control, "no-store");
        response->keep_alive(keep_alive);
        response->body() = std::move(body);
        response->prepare_payload();
        beast::get_lowest_layer(m_stream).expires_after(
            std::chrono::seconds(m_config.request_timeout_s));
        write(std::move(response));
    }

    // Sends one answer; the connection reads the next request unless it is to close.
    template <class Message> void write(std::shared_ptr<Message> response) {
        // The handler captures the response to keep it alive during the write. The next request is
        // read only after this answer is out, so requests sent back to back are answered in order.
        http::async_write(m_stream, *response,
                          [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                              if (ec || !response->keep_alive()) {
                                  self->close();
                                  return;
                              }
                              self->read();
                          });
    }

    // TLS says goodbye with its own shutdown, bounded to five seconds in case the peer never
    // replies. A plain connection only ends its sending side, and the socket closes when the last
    // owner lets go of the session.
    void close() {
        if constexpr (TLS) {
            beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(5));
            m_stream.async_shutdown([self = shared_from_this()](beast::error_code) {});
        } else {
            beast::error_code ec;
            m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        }
    }

    Stream m_stream;
    Service& m_service;
    WorkPool* m_pool; // null: requests are answered on the network thread
    const Config& m_config;
    Hub& m_hub;
    Metrics& m_metrics;
    // Outlives the single request, since a read may take in bytes of the following one.
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::string m_peer;
    // Released with the session, or moved into the push session on an upgrade.
    std::shared_ptr<void> m_slot;
};

// One scrape of the metrics port: a GET, its answer, closed.
class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
public:
    MetricsSession(tcp::socket socket, std::function<std::string()> render)
        : m_stream(std::move(socket)), m_render(std::move(render)) {}

    void start() {
        // Set once and not renewed, so the ten seconds cover the read and the answer together.
        m_stream.expires_after(std::chrono::seconds(10));
        http::async_read(m_stream, m_buffer, m_request,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (!ec)
                                 self->answer();
                         });
    }

private:
    void answer() {
        const std::string target(m_request.target());
        // Only a GET of the exact path counts, with its query ignored: "/metrics?x=1" is found,
        // "/metrics/" is not.
        const bool found = m_request.method() == http::verb::get &&
                           target.substr(0, target.find('?')) == "/metrics";
        m_response.version(m_request.version());
        m_response.result(found ? http::status::ok : http::status::not_found);
        m_response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        // The figures are produced only for a matching request, at the moment it is answered.
        m_response.body() = found ? m_render() : "not found\n";
        m_response.keep_alive(false);
        m_response.prepare_payload();
        http::async_write(m_stream, m_response,
                          [self = shared_from_this()](beast::error_code, std::size_t) {
                              beast::error_code ignored;
                              self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          });
    }

    beast::tcp_stream m_stream;
    std::function<std::string()> m_render;
    beast::flat_buffer m_buffer;
    http::request<http::string_body> m_request;
    http::response<http::string_body> m_response;
};

} // namespace

// What the server owns. Members are destroyed in reverse order, so their order here is part of the
// shutdown: the pool and the fan-out go first, then the hub, then the loop, and the admission and
// metrics after it.
struct Server::Impl {
    Service& service;
    const Config& config;
    Admission admission; // before io: connections still queued there release their slots into it
    Metrics metrics;     // before io too: push sockets count themselves out into it
    net::io_context io;
    tcp::acceptor acceptor{io};
    net::steady_timer accept_pause{io};
    int accept_pause_ms = 0; // while accepting fails for want of descriptors or memory
    net::signal_set signals{io, SIGINT, SIGTERM};
    net::steady_timer sweeper{io};
    // Destroyed before the loop, as it owns sessions whose sockets and timers need a living loop.
    // For the same reason a session's destructor must not call the hub.
    Hub hub;
    // Null means plain connections; accept() chooses the type of session by it.
    std::unique_ptr<net::ssl::context> tls;
    tcp::acceptor metrics_acceptor{io};
    // Its thread delivers into the hub, so it stops before it.
    std::unique_ptr<Fanout> fanout;
    // Last: its threads answer into the loop and the sessions, so they stop first.
    std::unique_ptr<WorkPool> pool;
    // True while a sweep is waiting or running in the pool.
    std::atomic<bool> sweeping{false};

    Impl(Service& s, const Config& c)
        : service(s), config(c), admission(c.connections_per_address), io(std::max(1, c.threads)) {
        // With no database threads the pool stays null, and requests and sweeps run on the network
        // threads.
        if (const int threads = database_threads(c); threads > 0)
            pool = std::make_unique<WorkPool>(threads, static_cast<std::size_t>(c.db_queue));
    }

    // Only one accept is in flight at a time, so its handlers never run at once.
    void accept() {
        acceptor.async_accept(
            net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
                if (ec == net::error::operation_aborted)
                    return;
                if (ec) {
                    accept_failed(ec);
                    return;
                }
                // The first success after a pause ends the episode: the next shortage is logged
                // anew and starts again from the shortest wait.
                if (accept_pause_ms > 0) {
                    accept_pause_ms = 0;
                    log(Level::info, "accept_resumed");
                }
                beast::error_code ignored;
                const auto remote = socket.remote_endpoint(ignored);
                // A client that has already gone has no address left to read. Such connections are
                // counted together under the empty one.
                auto slot = admission.enter(ignored ? std::string() : remote.address().to_string());
                if (!slot) {
                    socket.close(ignored); // over its address's share: closed unanswered
                    accept();
                    return;
                }
                // Sends small frames and replies at once instead of letting the system hold them
                // back to fill a packet.
                socket.set_option(tcp::no_delay(true), ignored);
                if (tls) {
                    using Tls = beast::ssl_stream<beast::tcp_stream>;
                    std::make_shared<HttpSession<Tls>>(Tls(std::move(socket), *tls), service,
                                                       pool.get(), config, hub, metrics,
                                                       std::move(slot))
                        ->start();
                } else {
                    std::make_shared<HttpSession<beast::tcp_stream>>(
                        beast::tcp_stream(std::move(socket)), service, pool.get(), config, hub,
                        metrics, std::move(slot))
                        ->start();
                }
                accept();
            });
    }

    // Out of descriptors or memory the waiting connection stays queued, and accepting again at
    // once fails at once: that loop would burn a core. Wait instead, longer each time up to a
    // second, and say so once per episode.
    void accept_failed(const beast::error_code& ec) {
        namespace errc = boost::system::errc;
        const bool starved = ec == errc::too_many_files_open ||
                             ec == errc::too_many_files_open_in_system ||
                             ec == errc::no_buffer_space || ec == errc::not_enough_memory;
        if (!starved) {
            accept(); // one connection that went wrong before it was taken
            return;
        }
        if (accept_pause_ms == 0)
            log(Level::warning, "accept_paused", {{"error", ec.message()}});
        // Starting from 0, the waits are 100, 200, 400, 800 and then 1000 ms, as 1600 is cut to
        // the upper limit.
        accept_pause_ms = std::clamp(accept_pause_ms * 2, 100, 1000);
        accept_pause.expires_after(std::chrono::milliseconds(accept_pause_ms));
        // An error means that the timer was cancelled, so accepting is not taken up again.
        accept_pause.async_wait([this](beast::error_code wait_ec) {
            if (!wait_ec)
                accept();
        });
    }

    void accept_metrics() {
        metrics_acceptor.async_accept(
            net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
                if (ec == net::error::operation_aborted)
                    return;
                if (!ec)
                    std::make_shared<MetricsSession>(std::move(socket), [this] {
                        return metrics.render(service.devices_online());
                    })->start();
                accept_metrics();
            });
    }

    // What another instance's notice means here: its frame for the sockets on its channel.
    void deliver_remote(const std::string& payload) {
        // Parsing without exceptions yields a discarded value for bad text. That is not an object,
        // so the check below drops it together with notices of the wrong shape.
        const json message = json::parse(payload, nullptr, false);
        if (!message.is_object() || !message.contains("c") || !message.contains("f") ||
            !message["c"].is_string() || !message["f"].is_string())
            return;
        metrics.fanout_received();
        const std::string text = message["f"].get<std::string>();
        // The frame arrives complete and is passed on as it is. It is not published again, or
        // instances would echo it to each other.
        for (const auto& listener : hub.listeners(message["c"].get<std::string>()))
            listener->deliver(text);
    }

    void sweep() {
        sweeper.expires_after(std::chrono::seconds(1));
        sweeper.async_wait([this](beast::error_code ec) {
            if (ec)
                return;
            // The timer is armed again before the work, so whatever happens in a sweep cannot end
            // the series.
            sweep();
            if (!pool) {
                service.sweep();
                return;
            }
            // On a request thread, as it writes; one at a time, and none while the queue is full.
            if (sweeping.exchange(true))
                return;
            // The job clears the flag when it is done. A refused job never runs, so the flag is
            // cleared on the spot and the next second tries again.
            if (!pool->submit([this] {
                    service.sweep();
                    sweeping = false;
                }))
                sweeping = false;
        });
    }
};

Server::Server(Service& service, const Config& config)
    : m_impl(std::make_unique<Impl>(service, config)) {
    // Opened before the notifier is set, which looks at this pointer for each notice. It stays
    // null when there is nothing to fan out to.
    m_impl->fanout = service.open_fanout();
    service.set_notifier([impl = m_impl.get()](const Notice& notice) {
        // Built once, so local sockets and those on other instances receive the same text.
        const std::string text = frame(notice.event, notice.channel, notice.data);
        for (const auto& listener : impl->hub.listeners(notice.channel))
            listener->deliver(text);
        // The device may be connected to another instance.
        if (impl->fanout) {
            std::string payload = json{{"c", notice.channel}, {"f", text}}.dump();
            // The size is checked on the finished payload, since embedding the frame in JSON
            // escapes its quotes and makes it longer. Local sockets have already been served at
            // this point.
            if (payload.size() > Fanout::MAX_PAYLOAD) {
                impl->metrics.fanout_dropped(); // its next poll brings it all the same
                return;
            }
            impl->metrics.fanout_sent();
            impl->fanout->publish(std::move(payload));
        }
    });
}

Server::~Server() {
    // Requests still running would answer into a loop that is gone; a request thread may still
    // hand a sign-in to the hash threads, so those go second.
    if (m_impl->pool)
        m_impl->pool->drain();
    m_impl->service.drain();
}

// Binds, listens and queues the first operations, but nothing is served until run(). Returns the
// port really bound, which matters when the configured one is 0 and the system picks it.
std::uint16_t Server::start() {
    auto& impl = *m_impl;
    // Either of the two settings turns TLS on, so giving only one ends in the error below and not
    // in a silent fall back to plain HTTP.
    if (!impl.config.tls_cert.empty() || !impl.config.tls_key.empty()) {
        impl.tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
        // With these options TLS 1.2 is the oldest version accepted.
        impl.tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                              net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                              net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
        try {
            impl.tls->use_certificate_chain_file(impl.config.tls_cert);
            impl.tls->use_private_key_file(impl.config.tls_key, net::ssl::context::pem);
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot load the TLS certificate or key: " +
                                     std::string(e.what()));
        }
    }
    beast::error_code ec;
    // Takes a literal IP address only; a host name such as "localhost" is refused.
    const auto address = net::ip::make_address(impl.config.listen_host, ec);
    if (ec)
        throw std::runtime_error("bad listen address: " + impl.config.listen_host);
    const tcp::endpoint endpoint(address, impl.config.listen_port);
    impl.acceptor.open(endpoint.protocol());
    // Lets a restarted server bind again while old connections on the port are still winding down.
    impl.acceptor.set_option(net::socket_base::reuse_address(true));
    impl.acceptor.bind(endpoint, ec);
    if (ec)
        throw std::runtime_error("cannot listen on " + impl.config.listen_host + ":" +
                                 std::to_string(impl.config.listen_port) + ": " + ec.message());
    impl.acceptor.listen(net::socket_base::max_listen_connections);
    // Started before the first accept, so that notices from other instances are already coming in
    // when a socket subscribes. The callback only uses the locked hub and posts to strands, so it
    // may run on a foreign thread.
    if (impl.fanout)
        impl.fanout->start([&impl](const std::string& payload) { impl.deliver_remote(payload); });
    impl.accept();
    impl.sweep();
    // SIGINT and SIGTERM end the loop, which lets run() return and the owner shut down in order.
    impl.signals.async_wait([this](beast::error_code ec2, int) {
        if (!ec2)
            stop();
    });
    return impl.acceptor.local_endpoint().port();
}

// Puts the metrics on an address and port of their own, but on the same loop, so they too are
// answered only while run() is going.
std::uint16_t Server::start_metrics() {
    auto& impl = *m_impl;
    beast::error_code ec;
    const auto address = net::ip::make_address(impl.config.metrics_host, ec);
    if (ec)
        throw std::runtime_error("bad metrics address: " + impl.config.metrics_host);
    const tcp::endpoint endpoint(address, impl.config.metrics_port);
    impl.metrics_acceptor.open(endpoint.protocol());
    impl.metrics_acceptor.set_option(net::socket_base::reuse_address(true));
    impl.metrics_acceptor.bind(endpoint, ec);
    if (ec)
        throw std::runtime_error("cannot serve metrics on " + impl.config.metrics_host + ":" +
                                 std::to_string(impl.config.metrics_port) + ": " + ec.message());
    impl.metrics_acceptor.listen();
    impl.accept_metrics();
    return impl.metrics_acceptor.local_endpoint().port();
}

void Server::run() {
    // The last guard: an exception that escapes a handler drops that handler (and with it its
    // connection), and the thread goes on serving the others.
    auto serve = [this] {
        // A normal return means that the loop was stopped or has run out of work, and ends this
        // thread. After an exception Asio allows run() to be called again without a restart.
        for (;;) {
            try {
                m_impl->io.run();
                return;
            } catch (const std::exception& e) {
                log(Level::error, "handler_failed", {{"error", e.what()}});
            } catch (...) {
                log(Level::error, "handler_failed");
            }
        }
    };
    std::vector<std::thread> threads;
    // Counts from 1 because the calling thread serves as well: 4 configured threads start 3 more,
    // and 1 or less starts none.
    for (int i = 1; i < m_impl->config.threads; ++i)
        threads.emplace_back(serve);
    serve();
    // The other threads must have left the loop before this returns, as the owner may destroy the
    // server next.
    for (auto& thread : threads)
        thread.join();
}

void Server::stop() {
    // May be called from any thread. Handlers that have not run yet are abandoned, so open
    // connections end without a closing handshake.
    m_impl->io.stop();
}

} // namespace rv
