#pragma once
// What the service keeps. One interface, so that a shared database can stand in for the local file
// when one machine is no longer enough. One object is one connection, used by one thread at a time:
// callers serialise the writes (one transaction at a time on the store they opened) and read
// beside them through reader(), so implementations need no locking of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rv {

struct DeviceRow {
    std::int64_t id = 0;
    std::string code;
    std::string token_hash;
    std::string name;
    std::string platform;
    std::string machine_id;
    std::string app_version;
    std::string kind; // "" or "support"
    bool unattended = false;
    std::optional<std::int64_t> user_id;
    std::optional<std::int64_t> invite_id;
    std::int64_t created_at = 0;
    std::int64_t last_seen = 0; // last poll, Unix seconds
    bool closed = false;        // a temporary code that was closed; never reissued
};

// When a device was last seen, and the version it runs.
struct SeenRow {
    std::int64_t device_id = 0;
    std::int64_t at = 0;
    std::string app_version;
};

struct SessionRow {
    std::int64_t id = 0;
    std::int64_t caller_id = 0;
    std::int64_t host_id = 0;
    std::string status; // pending, accepted, connecting, active, rejected, ended, failed
    std::string reason;
    std::string kind;
    std::optional<std::int64_t> invite_id;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    // Signals stored for this session so far, and their payload bytes (acknowledged ones too).
    std::int64_t signal_count = 0;
    std::int64_t signal_bytes = 0;
};

struct SignalRow {
    std::int64_t id = 0;
    std::int64_t device_id = 0; // recipient
    std::int64_t session_id = 0;
    std::string type;
    std::string payload; // JSON text, empty when none
    std::int64_t created_at = 0;
};

struct UserRow {
    std::int64_t id = 0;
    std::string email;
    std::string name;
    std::string password_hash;
    std::string totp_secret; // base32, empty when the account has no second factor
    std::int64_t totp_last_step = 0;
    bool is_admin = false;
};

struct ContactRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string code;
    std::string alias;
};

struct InviteRow {
    std::int64_t id = 0;
    std::string token;
    std::string staff;
    std::string org;
    std::string message;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
};

// A published release of one product: the file the service serves and the signature made with
// the maker's key elsewhere.
struct ReleaseRow {
    std::int64_t id = 0;
    std::string product;
    std::string version;
    std::string file_name;
    std::string sha256; // lower-case hex
    std::int64_t size = 0;
    std::string signature; // Base64, as the signing tool wrote it
    std::string path;      // where the service keeps the file
    std::int64_t created_at = 0;
};

// A secret of an account kept only as its hash: refresh and access tokens, login challenges,
// recovery codes, e-mail codes. `kind` tells them apart.
struct TokenRow {
    std::int64_t id = 0;
    std::string kind;
    std::string hash;
    std::int64_t user_id = 0;
    std::int64_t parent_id = 0; // the refresh token of an access token
    // Kind-specific: a refresh token's device as JSON ({"name", "machine_id"}), a challenge's
    // pending e-mail code hash.
    std::string data;
    std::int64_t expires_at = 0; // 0: no expiry
};

// What a poll answers from, read at once: the device by its token hash, its sessions (open, or
// changed at or after `final_since`), the signals waiting for it after `after` (as signals_after)
// and the id of the oldest one still stored (0: none), which tells whether an ack drops any.
struct PollView {
    DeviceRow device;
    std::vector<SessionRow> sessions;
    std::vector<SignalRow> signals;
    std::int64_t first_signal = 0;
};

// Hints between the instances that share one database: what one instance's push sockets should
// tell a device connected to another. Best effort: a hint lost costs the device one poll interval.
class Fanout {
public:
    virtual ~Fanout() = default;
    // `receive` gets each payload another instance published, on the fanout's own thread.
    virtual void start(std::function<void(const std::string&)> receive) = 0;
    // From any thread; never waits for the database. Payloads stay under MAX_PAYLOAD bytes.
    virtual void publish(std::string payload) = 0;
    static constexpr std::size_t MAX_PAYLOAD = 7999;
};

// What the instances on one database must agree on at once, outside the write transactions: the
// rate limits (token buckets of `per_minute` tokens a minute, bursts up to the same, by key) and
// the last-seen time of a device coming online.
class SharedState {
public:
    virtual ~SharedState() = default;
    // Takes up to `want` tokens from the bucket of `key`; the number granted (0: refused).
    virtual int take(const std::string& key, int per_minute, int want) = 0;
    // Events by key over a sliding window (wrong second-factor codes), in seconds.
    virtual int count_events(const std::string& key, std::int64_t window_s) = 0;
    virtual void add_event(const std::string& key) = 0;
    virtual void forget_events(const std::string& key) = 0;
    // Writes one device's last-seen time now (never setting it back), beside the transactions.
    virtual void touch_device(const SeenRow& row) = 0;
};

// What a write transaction holds to itself until it ends, against the other transactions on a
// shared database: a device's row, a session's row, an account with its tokens and contacts, and
// the signals waiting for a device (their ids must be committed in order, as a poll's
// acknowledgement drops every signal up to one id). Taken in this order within one transaction.
enum class Lock { device = 1, session = 2, inbox = 3, user = 4 };

class Store {
public:
    virtual ~Store() = default;

    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    // Holds `what` of `id` until the transaction ends; one writer alone at a time needs none.
    virtual void lock(Lock what, std::int64_t id) {
        (void)what;
        (void)id;
    }

    // Another connection to the same data that only reads, its transactions beside the writer's;
    // null when there can be none (a database private to this connection).
    virtual std::unique_ptr<Store> reader() const { return nullptr; }
    // Another connection that writes, its transactions beside this one's under their locks; null
    // when writes go one at a time through this one.
    virtual std::unique_ptr<Store> writer() const { return nullptr; }
    // A database other instances share has these; one of its own each, none for a private one.
    virtual std::unique_ptr<Fanout> fanout() const { return nullptr; }
    virtual std::unique_ptr<SharedState> shared_state() const { return nullptr; }

    // Devices. Insert fails (false) when the code is taken.
    virtual bool insert_device(DeviceRow& row) = 0;
    virtual std::optional<DeviceRow> device_by_id(std::int64_t id) = 0;
    virtual std::optional<DeviceRow> device_by_code(const std::string& code) = 0;
    virtual std::optional<DeviceRow> device_by_token_hash(const std::string& hash) = 0;
    virtual bool code_exists(const std::string& code) = 0;
    virtual void update_device(const DeviceRow& row) = 0;
    // Sets the last-seen time and version of many devices, rows in order of id.
    virtual void touch_devices(const std::vector<SeenRow>& rows) = 0;
    virtual std::vector<DeviceRow> devices() = 0;

    // The poll's reads together: one statement where the database can do it in one (a round trip
    // each would otherwise hold the poll), consistent in itself.
    virtual std::optional<PollView> poll_view(const std::string& token_hash,
                                              std::int64_t final_since, std::int64_t after,
                                              std::size_t max_bytes);

    // Sessions; `sessions_of` lists those that are open or changed at or after `final_since`.
    virtual void insert_session(SessionRow& row) = 0;
    virtual std::optional<SessionRow> session_by_id(std::int64_t id) = 0;
    virtual void update_session(const SessionRow& row) = 0;
    virtual std::vector<SessionRow> sessions_of(std::int64_t device_id,
                                                std::int64_t final_since) = 0;
    virtual std::vector<SessionRow> open_sessions() = 0;

    // Signals waiting for a device. `signals_after` gives the oldest ones after `after`, at most
    // 200, and stops before the one that would take the payloads past `max_bytes` (0: no cap);
    // the first one comes whatever its size.
    virtual void insert_signal(SignalRow& row) = 0;
    virtual std::vector<SignalRow> signals_after(std::int64_t device_id, std::int64_t after,
                                                 std::size_t max_bytes) = 0;
    virtual void drop_signals_upto(std::int64_t device_id, std::int64_t ack) = 0;
    virtual void drop_signals_before(std::int64_t time) = 0;

    // Accounts.
    virtual bool insert_user(UserRow& row) = 0;
    virtual std::optional<UserRow> user_by_id(std::int64_t id) = 0;
    virtual std::optional<UserRow> user_by_email(const std::string& email) = 0;
    virtual void update_user(const UserRow& row) = 0;

    virtual void insert_token(TokenRow& row) = 0;
    virtual std::optional<TokenRow> token_by_hash(const std::string& kind,
                                                  const std::string& hash) = 0;
    virtual std::vector<TokenRow> tokens_of(const std::string& kind, std::int64_t user_id) = 0;
    virtual void update_token(const TokenRow& row) = 0;
    virtual void delete_token(std::int64_t id) = 0;
    virtual void delete_tokens_of_parent(std::int64_t parent_id) = 0;
    virtual void delete_tokens(const std::string& kind, std::int64_t user_id) = 0;
    virtual void drop_expired_tokens(std::int64_t now) = 0;

    virtual std::vector<ContactRow> contacts_of(std::int64_t user_id) = 0;
    virtual void insert_contact(ContactRow& row) = 0;
    virtual std::optional<ContactRow> contact_by_id(std::int64_t id) = 0;
    virtual void update_contact(const ContactRow& row) = 0;
    virtual void delete_contact(std::int64_t id) = 0;

    virtual bool insert_invite(InviteRow& row) = 0;
    virtual std::optional<InviteRow> invite_by_token(const std::string& token) = 0;
    virtual std::optional<InviteRow> invite_by_id(std::int64_t id) = 0;

    // Releases; the latest one published for a product is the one offered.
    virtual void insert_release(ReleaseRow& row) = 0;
    virtual std::optional<ReleaseRow> latest_release(const std::string& product) = 0;
    virtual std::optional<ReleaseRow> release_by_id(std::int64_t id) = 0;
};

// The local database file (SQLite in WAL mode); creates and migrates its schema. Throws
// std::runtime_error when the file cannot be opened.
std::unique_ptr<Store> open_sqlite_store(const std::string& path);
// A PostgreSQL database by its connection URI, shared by several instances; creates and migrates
// its schema. Throws std::runtime_error when it cannot connect.
std::unique_ptr<Store> open_postgres_store(const std::string& uri);
// Whether `db` names a PostgreSQL database rather than a file.
bool is_postgres_uri(const std::string& db);
// The one `db` names.
std::unique_ptr<Store> open_store(const std::string& db);

} // namespace rv
