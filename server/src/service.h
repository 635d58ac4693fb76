#pragma once
// The rendezvous service's calls, independent of the transport: a request in, a status and a JSON
// body out. Thread-safe: reads run side by side, one write transaction at a time.

#include "proxy.h"
#include "ratelimit.h"
#include "store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rv {

struct Config {
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 8000;
    std::string db_path = "vurn-rendezvous.db"; // or a postgresql:// URI
    // Where the Prometheus text is served (--metrics); port 0: not at all.
    std::string metrics_host = "127.0.0.1";
    std::uint16_t metrics_port = 0;
    bool metrics = false;
    std::string metrics_port_file; // written with the bound metrics port (for --metrics ...:0)
    std::string port_file; // written with the bound port once listening (for --listen ...:0)
    std::string tls_cert;
    std::string tls_key;
    int threads = 4;
    // Requests run on these threads, off the network threads, since each may wait on the
    // database; beyond `db_queue` waiting ones a request is answered 503 at once. 0 threads: on
    // the network threads themselves. -1: chosen by the database (see database_threads()).
    int db_threads = -1;
    int db_queue = 20000;

    // What realtime() announces; empty host: the Host header of the request.
    std::string public_host;
    int public_port = 0;
    std::string public_scheme; // "https" or "http"; empty: by whether TLS is on
    std::vector<std::string> stun;
    // Relay servers ("turn:"/"turns:" URLs) and coturn's shared secret: when both are set, each
    // party's session record carries "relay" with credentials valid this long.
    std::vector<std::string> turn;
    std::string turn_secret;
    int turn_lifetime_s = 600;

    // Push (Pusher protocol 7 on /app/{key}); the secret signs channel subscriptions.
    std::string push_key = "vurn";
    std::string push_secret; // random per start when empty
    int push_activity_timeout_s = 30;
    std::size_t push_max_message = 10 * 1024;

    // Password hashes run on their own threads; sign-ins beyond the queue are answered 429.
    int hash_threads = 2;
    int hash_queue = 32;

    // Reverse proxies whose X-Forwarded-For names the client (--trust-proxy); none by default.
    TrustedProxies trust_proxy;

    std::size_t body_limit = 256 * 1024;
    int request_timeout_s = 30;
    // Open connections one address may hold at once; past it a new one is closed unanswered.
    int connections_per_address = 256;

    // What one session may leave waiting in the database, both directions together. A real
    // session stores about five signals (accept, offer, answer, connected, bye), the two
    // descriptions a few KB each. Past either cap a signal is refused with 413; "bye" and
    // "reject" always pass, since they end the session. 0 turns a cap off.
    int session_signals = 50;
    std::size_t session_signal_bytes = 512 * 1024;
    // Payload bytes of signals in one poll answer; the rest waits for the next poll. The first
    // waiting signal always goes out whole, whatever its size. 0 turns the cap off.
    std::size_t poll_signal_bytes = 1024 * 1024;

    // Requests a minute per caller: by address for calls without authentication, by device or
    // account otherwise. 0 turns a limit off.
    int rate_public_per_min = 30;
    int rate_device_per_min = 600;
    int rate_user_per_min = 300;
    int rate_login_per_min = 10;
    // The web viewer's files by address: one opening of the page fetches about eight.
    int rate_web_per_min = 120;

    int online_s = 30; // a device that polled this recently is online
    // Last-seen times are written to the database this often (a restart loses at most this much).
    int last_seen_batch_s = 5;
    int peer_gone_s = 45;  // a party silent this long fails its open sessions
    int pending_s = 120;   // a dial nobody answered fails after this
    int final_keep_s = 60; // final sessions stay in polls this long
    int access_token_s = 3600;
    int challenge_s = 300;
    // Wrong second-factor codes: this many end their challenge (the user signs in again), and this
    // many of one account within the window refuse all its codes until the oldest has left it.
    int second_factor_tries = 5;
    int second_factor_account_tries = 20;
    int second_factor_window_s = 900;
    int invite_days = 30;
    // Mail relay for second-factor codes; empty host: codes are only logged as an event.
    std::string smtp_host;
    int smtp_port = 25;
    std::string smtp_from = "noreply@localhost";
    bool dev_codes = false; // log generated e-mail codes in the clear (development only)
    // Where published release files are kept; empty: beside the database, in "<db>.releases".
    std::string release_dir;
    // The built web viewer's files, served under /web/; empty: no web viewer.
    std::string web_dir;
};

// The request threads `config` asks for, with the default of its database filled in.
int database_threads(const Config& config);

struct Request {
    std::string method;
    std::string path; // without the query
    std::string authorization;
    std::string body;
    std::string peer_address;
    std::string host; // the Host header
};

struct Response {
    Response() = default;
    Response(int s, nlohmann::json b) : status(s), body(std::move(b)) {}
    static Response redirect(std::string to) {
        Response out(308, nlohmann::json::object());
        out.location = std::move(to);
        return out;
    }
    int status = 200;
    nlohmann::json body;
    std::string file;         // when set, the answer is this file's bytes instead of the body
    std::string content_type; // of `file`; empty: application/octet-stream
    std::string location;     // when set, a redirect to this path
};

// Something the push side should tell a device: event "vurn.session" or "vurn.signal".
struct Notice {
    std::int64_t device_id;
    std::string channel;
    std::string event;
    nlohmann::json data;
};

class Service {
public:
    using Clock = std::function<std::int64_t()>; // Unix seconds
    Service(Config config, std::unique_ptr<Store> store, Clock clock = {});
    ~Service();

    using Done = std::function<void(Response)>;
    // Answers `request` through `done`, called once: at once on this thread, or for a sign-in on
    // a hash thread once the password has been checked.
    void handle(const Request& request, Done done);
    // Drops the sign-ins still queued (their `done` is destroyed uncalled) and waits for those
    // being checked. The server calls it before its event loop goes away.
    void drain();
    // For tests: runs on the hash thread before each password check.
    void set_hash_hook(std::function<void()> hook);
    // Fails sessions whose party went silent and those nobody answered; drops stale rows; writes
    // the last-seen times when a batch is due. The server calls it every second.
    void sweep();

    // Called after each change, outside the store lock.
    void set_notifier(std::function<void(const Notice&)> notifier);
    // The other instances' notices, on a database several share; null otherwise.
    std::unique_ptr<Fanout> open_fanout() const;
    // Devices that polled this instance within the online time.
    std::size_t devices_online() const;
    // The private channel of a device, by its code.
    static std::string channel_of(const std::string& code);
    const Config& config() const { return m_config; }
    // The port actually bound (for --listen ...:0), announced by realtime().
    void set_listen_port(std::uint16_t port) { m_config.listen_port = port; }

    // Administration (the command line); each throws std::runtime_error with a text to show.
    struct NewUser {
        std::int64_t id;
    };
    NewUser add_user(const std::string& email, const std::string& name,
                     const std::string& password);
    // Turns the second factor on: the otpauth URI and the recovery codes, shown once.
    std::pair<std::string, std::vector<std::string>> enable_totp(const std::string& email);
    InviteRow create_invite(const std::string& staff, const std::string& org,
                            const std::string& message);
    std::vector<DeviceRow> list_devices();
    // Copies the file into the release folder and offers it from now on to `product`.
    ReleaseRow publish_release(const std::string& product, const std::string& version,
                               const std::string& file, const std::string& signature,
                               const std::string& file_name);

    struct Impl;

private:
    Config m_config;
    std::unique_ptr<Impl> m_impl;
};

} // namespace rv
