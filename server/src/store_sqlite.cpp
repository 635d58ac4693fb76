/*
 * Keeps the service's rows in one SQLite database file. Opening the store tightens the file modes,
 * switches the journal to WAL and brings the schema up to date before the object is handed out;
 * reader() then opens further connections that can only query. Each operation prepares a
 * Statement, binds its values, steps through the result and turns rows into structs by column
 * position. Apart from the migrations no method opens a transaction of its own, so a caller that
 * needs several calls to succeed or fail together wraps them in begin and commit.
 */
#include "store.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>

namespace rv {

namespace {

// Schema versions in order; each entry moves the database one version up.
const char* const MIGRATIONS[] = {
    R"sql(
CREATE TABLE devices (
  id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, token_hash TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL, platform TEXT NOT NULL, machine_id TEXT NOT NULL, app_version TEXT NOT NULL,
  kind TEXT NOT NULL, unattended INTEGER NOT NULL, user_id INTEGER, invite_id INTEGER,
  created_at INTEGER NOT NULL, last_seen INTEGER NOT NULL, closed INTEGER NOT NULL);
CREATE INDEX devices_user ON devices(user_id);
CREATE TABLE sessions (
  id INTEGER PRIMARY KEY, caller_id INTEGER NOT NULL, host_id INTEGER NOT NULL, status TEXT NOT NULL,
  reason TEXT NOT NULL, kind TEXT NOT NULL, invite_id INTEGER, created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE INDEX sessions_caller ON sessions(caller_id, updated_at);
CREATE INDEX sessions_host ON sessions(host_id, updated_at);
CREATE INDEX sessions_status ON sessions(status);
CREATE TABLE signals (
  id INTEGER PRIMARY KEY AUTOINCREMENT, device_id INTEGER NOT NULL, session_id INTEGER NOT NULL,
  type TEXT NOT NULL, payload TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX signals_device ON signals(device_id, id);
CREATE TABLE users (
  id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, name TEXT NOT NULL, password_hash TEXT NOT NULL,
  totp_secret TEXT NOT NULL, totp_last_step INTEGER NOT NULL, is_admin INTEGER NOT NULL);
CREATE TABLE tokens (
  id INTEGER PRIMARY KEY, kind TEXT NOT NULL, hash TEXT NOT NULL, user_id INTEGER NOT NULL,
  parent_id INTEGER NOT NULL, data TEXT NOT NULL, expires_at INTEGER NOT NULL);
CREATE UNIQUE INDEX tokens_hash ON tokens(kind, hash);
CREATE INDEX tokens_user ON tokens(kind, user_id);
CREATE TABLE contacts (
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, code TEXT NOT NULL, alias TEXT NOT NULL);
CREATE INDEX contacts_user ON contacts(user_id);
CREATE TABLE invites (
  id INTEGER PRIMARY KEY, token TEXT NOT NULL UNIQUE, staff TEXT NOT NULL, org TEXT NOT NULL,
  message TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);
)sql",
    R"sql(
ALTER TABLE sessions ADD COLUMN signal_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN signal_bytes INTEGER NOT NULL DEFAULT 0;
)sql",
    R"sql(
CREATE TABLE releases (
  id INTEGER PRIMARY KEY, product TEXT NOT NULL, version TEXT NOT NULL, file_name TEXT NOT NULL,
  sha256 TEXT NOT NULL, size INTEGER NOT NULL, signature TEXT NOT NULL, path TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE INDEX releases_product ON releases(product, id);
)sql",
};

// Owns one prepared statement for the length of a scope. Placeholders are numbered from 1 in bind,
// result columns from 0 in i, s and oi. Column values are only meaningful after step() has
// returned true.
class Statement {
public:
    // When preparing fails SQLite leaves m_stmt null, so nothing is left to finalize although the
    // destructor does not run after a throwing constructor.
    Statement(sqlite3* db, const char* sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    // A copy would finalize the same handle twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Returns the statement itself so that calls can be chained.
    Statement& bind(int index, std::int64_t value) {
        sqlite3_bind_int64(m_stmt, index, value);
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite take its own copy at once, so the string may be gone before
    // the statement is stepped. The length is passed along, so the text is not cut at a zero byte.
    Statement& bind(int index, const std::string& value) {
        sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    // An absent value is stored as NULL, which oi() reads back as absent; it stays distinct from
    // 0.
    Statement& bind(int index, const std::optional<std::int64_t>& value) {
        if (value)
            sqlite3_bind_int64(m_stmt, index, *value);
        else
            sqlite3_bind_null(m_stmt, index);
        return *this;
    }
    // True while a row is there.
    bool step() {
        // Other codes than a row or the end are failures, among them SQLITE_BUSY once the
        // connection's busy timeout has run out.
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw std::runtime_error(std::string("sqlite step: ") + sqlite3_errmsg(m_db));
    }
    // For running it again, with new values bound.
    void reset() { sqlite3_reset(m_stmt); }
    // Runs a statement that returns nothing; false on a constraint violation.
    bool run() {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_DONE)
            return true;
        // The low byte is the primary result code, so extended codes match as well: a unique
        // violation is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
        if ((rc & 0xff) == SQLITE_CONSTRAINT)
            return false;
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(m_db));
    }
    // NULL reads as 0 here; use oi() where the difference matters.
    std::int64_t i(int col) { return sqlite3_column_int64(m_stmt, col); }
    std::string s(int col) {
        // The text is fetched before its size is asked for: sqlite3_column_bytes then counts the
        // bytes of that same UTF-8 form. NULL becomes an empty string.
        const auto* text = sqlite3_column_text(m_stmt, col);
        return text ? std::string(reinterpret_cast<const char*>(text),
                                  static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col)))
                    : std::string();
    }
    std::optional<std::int64_t> oi(int col) {
        if (sqlite3_column_type(m_stmt, col) == SQLITE_NULL)
            return std::nullopt;
        return i(col);
    }

private:
    // Borrowed from the store and used only to fetch error messages; the connection must outlive
    // the statement.
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// The order is a contract with read_device, which picks columns by number from 0 (id) to 13
// (closed). A column added in the middle shifts each one after it, so change both together.
constexpr const char* DEVICE_COLS =
    "id, code, token_hash, name, platform, machine_id, app_version, kind, unattended, user_id, "
    "invite_id, created_at, last_seen, closed";

// Expects st to stand on a row selected with DEVICE_COLS. Flags are stored as integers, and a
// value other than 0 counts as true.
DeviceRow read_device(Statement& st) {
    DeviceRow d;
    d.id = st.i(0);
    d.code = st.s(1);
    d.token_hash = st.s(2);
    d.name = st.s(3);
    d.platform = st.s(4);
    d.machine_id = st.s(5);
    d.app_version = st.s(6);
    d.kind = st.s(7);
    d.unattended = st.i(8) != 0;
    d.user_id = st.oi(9);
    d.invite_id = st.oi(10);
    d.created_at = st.i(11);
    d.last_seen = st.i(12);
    d.closed = st.i(13) != 0;
    return d;
}

// Read by position in read_session. The last two columns came with the second migration, so they
// exist only once migrate() has run.
constexpr const char* SESSION_COLS = "id, caller_id, host_id, status, reason, kind, invite_id, "
                                     "created_at, updated_at, signal_count, signal_bytes";

// Expects a current row of SESSION_COLS; invite_id is the one column that may be NULL.
SessionRow read_session(Statement& st) {
    SessionRow s;
    s.id = st.i(0);
    s.caller_id = st.i(1);
    s.host_id = st.i(2);
    s.status = st.s(3);
    s.reason = st.s(4);
    s.kind = st.s(5);
    s.invite_id = st.oi(6);
    s.created_at = st.i(7);
    s.updated_at = st.i(8);
    s.signal_count = st.i(9);
    s.signal_bytes = st.i(10);
    return s;
}

UserRow read_user(Statement& st) {
    UserRow u;
    u.id = st.i(0);
    u.email = st.s(1);
    u.name = st.s(2);
    u.password_hash = st.s(3);
    u.totp_secret = st.s(4);
    u.totp_last_step = st.i(5);
    u.is_admin = st.i(6) != 0;
    return u;
}
// Same order as the indexes in read_user above.
constexpr const char* USER_COLS =
    "id, email, name, password_hash, totp_secret, totp_last_step, is_admin";

TokenRow read_token(Statement& st) {
    TokenRow t;
    t.id = st.i(0);
    t.kind = st.s(1);
    t.hash = st.s(2);
    t.user_id = st.i(3);
    t.parent_id = st.i(4);
    t.data = st.s(5);
    t.expires_at = st.i(6);
    return t;
}
// Same order as the indexes in read_token above.
constexpr const char* TOKEN_COLS = "id, kind, hash, user_id, parent_id, data, expires_at";

InviteRow read_invite(Statement& st) {
    InviteRow v;
    v.id = st.i(0);
    v.token = st.s(1);
    v.staff = st.s(2);
    v.org = st.s(3);
    v.message = st.s(4);
    v.created_at = st.i(5);
    v.expires_at = st.i(6);
    return v;
}
// Same order as the indexes in read_invite above.
constexpr const char* INVITE_COLS = "id, token, staff, org, message, created_at, expires_at";

ReleaseRow read_release(Statement& st) {
    ReleaseRow r;
    r.id = st.i(0);
    r.product = st.s(1);
    r.version = st.s(2);
    r.file_name = st.s(3);
    r.sha256 = st.s(4);
    r.size = st.i(5);
    r.signature = st.s(6);
    r.path = st.s(7);
    r.created_at = st.i(8);
    return r;
}
// Same order as the indexes in read_release above.
constexpr const char* RELEASE_COLS =
    "id, product, version, file_name, sha256, size, signature, path, created_at";

// Splices a column list into a query. Only fixed text from this code goes in; values are left as
// placeholders and bound. Callers pass c_str() of the temporary result, which lives until the
// Statement constructor has finished compiling it.
std::string sql(std::string a, const char* cols, const std::string& b) {
    return a + cols + b;
}

// The database holds second-factor secrets and the hashes of every token: owner only. SQLite gives
// the -wal, -shm and -journal files it creates the mode of the database file, so a private database
// file keeps them private too; the files of an older start are made private here.
void make_private(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string file = path + suffix;
        // A file that is not there is no error: on a first start none of the four exists, and the
        // side files come and go with the journal mode.
        if (::chmod(file.c_str(), S_IRUSR | S_IWUSR) != 0 && errno != ENOENT)
            throw std::runtime_error("cannot make " + file + " private: " + std::strerror(errno));
    }
}

// Files created while it lives are private whatever the caller's umask. The umask is the process's:
// the store is opened at start, before any other thread runs.
class PrivateUmask {
public:
    // The mask is 077, so a file requested with mode 0644 is created as 0600. umask returns the
    // former mask, which the destructor puts back.
    PrivateUmask() : m_old(::umask(S_IRWXG | S_IRWXO)) {}
    ~PrivateUmask() { ::umask(m_old); }
    // A second copy would restore the old mask while the first still counts on the strict one.
    PrivateUmask(const PrivateUmask&) = delete;
    PrivateUmask& operator=(const PrivateUmask&) = delete;

private:
    mode_t m_old;
};

// One connection, either the writer or a reader. lock(), writer(), fanout() and shared_state()
// keep the defaults of Store: SQLite admits a single write transaction at a time, so no finer
// locks are needed between writers.
class SqliteStore final : public Store {
public:
    // `reader`: a further connection for reads only, beside the one that writes and migrates.
    explicit SqliteStore(const std::string& path, bool reader = false)
        : m_path(path), m_reader(reader) {
        // A reader opens the files the writer made; the umask is the process's, so it stays
        // untouched while other threads may be creating files.
        std::optional<PrivateUmask> umask;
        // Existing files are tightened before they are opened. The umask then stays in force to
        // the end of the constructor, so it also covers side files created by the journal switch
        // and the migrations.
        if (!reader) {
            make_private(path);
            umask.emplace();
        }
        // NOMUTEX drops SQLite's lock on the connection, which relies on one thread using it at a
        // time. A reader is also opened read-write, as WAL readers normally update the shared
        // index file; query_only below is what stops it from writing. Without the CREATE flag it
        // fails on a missing file rather than making an empty one.
        const int flags =
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (reader ? 0 : SQLITE_OPEN_CREATE);
        // SQLite usually hands back a handle even when opening fails. It must still be closed, and
        // its message copied first because closing frees it.
        if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
            std::string error = m_db ? sqlite3_errmsg(m_db) : "out of memory";
            sqlite3_close(m_db);
            throw std::runtime_error("cannot open database " + path + ": " + error);
        }
        // Waits up to 5 seconds for a lock held by another connection before a statement fails as
        // busy.
        sqlite3_busy_timeout(m_db, 5000);
        // A reader stops here: journal mode and schema are the writer's business. Its m_wal stays
        // false, so calling reader() on a reader gives null.
        if (reader) {
            exec("PRAGMA query_only=ON");
            return;
        }
        {
            // Where the file system cannot share the log's index the journal stays a rollback
            // one, in which a reader blocks the writer's commit: then there are no readers.
            Statement st(m_db, "PRAGMA journal_mode=WAL");
            m_wal = st.step() && st.s(0) == "wal";
        }
        // In WAL mode this skips the disk sync at each commit. A power cut may lose the latest
        // commits but does not corrupt the database.
        exec("PRAGMA synchronous=NORMAL");
        exec("PRAGMA foreign_keys=ON");
        migrate();
    }
    // Closing succeeds only once all statements are finalized, which holds because each Statement
    // is local to a method.
    ~SqliteStore() override { sqlite3_close(m_db); }

    // A reader's transaction takes no write lock: in WAL mode it reads a snapshot beside the
    // writer.
    void begin() override { exec(m_reader ? "BEGIN" : "BEGIN IMMEDIATE"); }
    // Commit and rollback throw when no transaction is open, and begin() throws when one already
    // is, so transactions cannot be nested.
    void commit() override { exec("COMMIT"); }
    void rollback() override { exec("ROLLBACK"); }

    std::unique_ptr<Store> reader() const override {
        // Each in-memory database is private to its connection.
        if (!m_wal || m_path.empty() || m_path == ":memory:" || m_path.rfind("file:", 0) == 0)
            return nullptr;
        return std::make_unique<SqliteStore>(m_path, true);
    }

    // False means that a UNIQUE column collided, and token_hash is one as well as code. The id is
    // filled in only on success, so after false the row can be given a new code and tried again.
    bool insert_device(DeviceRow& d) override {
        Statement st(m_db, "INSERT INTO devices (code, token_hash, name, platform, machine_id, "
                           "app_version, kind, unattended, user_id, invite_id, created_at, "
                           "last_seen, closed) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
        st.bind(1, d.code).bind(2, d.token_hash).bind(3, d.name).bind(4, d.platform);
        st.bind(5, d.machine_id).bind(6, d.app_version).bind(7, d.kind);
        // The optional ids go in as NULL when absent.
        st.bind(8, std::int64_t{d.unattended}).bind(9, d.user_id).bind(10, d.invite_id);
        st.bind(11, d.created_at).bind(12, d.last_seen).bind(13, std::int64_t{d.closed});
        if (!st.run())
            return false;
        d.id = sqlite3_last_insert_rowid(m_db);
        return true;
    }
    // The id is the primary key, so one step decides: a row or nothing.
    std::optional<DeviceRow> device_by_id(std::int64_t id) override {
        Statement st(m_db, sql("SELECT ", DEVICE_COLS, " FROM devices WHERE id=?").c_str());
        st.bind(1, id);
        if (!st.step())
            return std::nullopt;
        return read_device(st);
    }
    // Closed devices are found too; the caller has to look at `closed`.
    std::optional<DeviceRow> device_by_code(const std::string& code) override {
        Statement st(m_db, sql("SELECT ", DEVICE_COLS, " FROM devices WHERE code=?").c_str());
        st.bind(1, code);
        if (!st.step())
            return std::nullopt;
        return read_device(st);
    }
    std::optional<DeviceRow> device_by_token_hash(const std::string& hash) override {
        Statement st(m_db, sql("SELECT ", DEVICE_COLS, " FROM devices WHERE token_hash=?").c_str());
        st.bind(1, hash);
        if (!st.step())
            return std::nullopt;
        return read_device(st);
    }
    // Counts the codes of closed devices as well, because their rows stay in the table.
    bool code_exists(const std::string& code) override {
        Statement st(m_db, "SELECT 1 FROM devices WHERE code=?");
        st.bind(1, code);
        return st.step();
    }
    // Leaves code, kind and created_at as they were inserted. The other columns are all
    // overwritten, so pass a row that was read in full and then changed. An id without a row
    // changes nothing and raises no error.
    void update_device(const DeviceRow& d) override {
        Statement st(m_db, "UPDATE devices SET name=?, platform=?, machine_id=?, app_version=?, "
                           "unattended=?, user_id=?, invite_id=?, last_seen=?, closed=?, "
                           "token_hash=? WHERE id=?");
        st.bind(1, d.name).bind(2, d.platform).bind(3, d.machine_id).bind(4, d.app_version);
        st.bind(5, std::int64_t{d.unattended}).bind(6, d.user_id).bind(7, d.invite_id);
        st.bind(8, d.last_seen).bind(9, std::int64_t{d.closed}).bind(10, d.token_hash);
        st.bind(11, d.id);
        st.run();
    }
    // Outside a transaction each update would commit by itself, so callers with many rows should
    // open one first.
    void touch_devices(const std::vector<SeenRow>& rows) override {
        // One statement for all: preparing it again for each of thousands of rows took most of
        // the time.
        Statement st(m_db, "UPDATE devices SET last_seen=?, app_version=? WHERE id=?");
        for (const auto& row : rows) {
            st.bind(1, row.at).bind(2, row.app_version).bind(3, row.device_id);
            st.run();
            // A statement that has been stepped refuses new bindings until it is reset; without
            // this the next row's values would not be taken over.
            st.reset();
        }
    }
    std::vector<DeviceRow> devices() override {
        Statement st(m_db, sql("SELECT ", DEVICE_COLS, " FROM devices ORDER BY id").c_str());
        std::vector<DeviceRow> out;
        while (st.step())
            out.push_back(read_device(st));
        return out;
    }

    // The signal counters of the struct are not written: a new session starts from the column
    // defaults of 0, and counts are stored later through update_session.
    void insert_session(SessionRow& s) override {
        Statement st(m_db, "INSERT INTO sessions (caller_id, host_id, status, reason, kind, "
                           "invite_id, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?)");
        st.bind(1, s.caller_id).bind(2, s.host_id).bind(3, s.status).bind(4, s.reason);
        st.bind(5, s.kind).bind(6, s.invite_id).bind(7, s.created_at).bind(8, s.updated_at);
        st.run();
        s.id = sqlite3_last_insert_rowid(m_db);
    }
    std::optional<SessionRow> session_by_id(std::int64_t id) override {
        Statement st(m_db, sql("SELECT ", SESSION_COLS, " FROM sessions WHERE id=?").c_str());
        st.bind(1, id);
        if (!st.step())
            return std::nullopt;
        return read_session(st);
    }
    // The two devices, the kind, the invite and the creation time are fixed at insert; only state
    // and counters change here.
    void update_session(const SessionRow& s) override {
        Statement st(m_db, "UPDATE sessions SET status=?, reason=?, updated_at=?, signal_count=?, "
                           "signal_bytes=? WHERE id=?");
        st.bind(1, s.status).bind(2, s.reason).bind(3, s.updated_at).bind(4, s.signal_count);
        st.bind(5, s.signal_bytes).bind(6, s.id);
        st.run();
    }
    // Matches the device on either side of the session, hence ?1 used twice. With final_since
    // 1000, a session that ended at 1000 is listed and one that ended at 999 is not, while a
    // pending one is listed whatever its age.
    std::vector<SessionRow> sessions_of(std::int64_t device_id, std::int64_t final_since) override {
        Statement st(m_db,
                     sql("SELECT ", SESSION_COLS,
                         " FROM sessions WHERE (caller_id=?1 OR host_id=?1) AND (status NOT IN "
                         "('rejected','ended','failed') OR updated_at>=?2) ORDER BY id")
                         .c_str());
        st.bind(1, device_id).bind(2, final_since);
        std::vector<SessionRow> out;
        while (st.step())
            out.push_back(read_session(st));
        return out;
    }
    // Uses the same three final statuses as sessions_of; a new final status has to be added to
    // both queries. The order of the rows is not defined.
    std::vector<SessionRow> open_sessions() override {
        Statement st(m_db, sql("SELECT ", SESSION_COLS,
                               " FROM sessions WHERE status NOT IN ('rejected','ended','failed')")
                               .c_str());
        std::vector<SessionRow> out;
        while (st.step())
            out.push_back(read_session(st));
        return out;
    }

    void insert_signal(SignalRow& s) override {
        Statement st(m_db, "INSERT INTO signals (device_id, session_id, type, payload, created_at) "
                           "VALUES (?,?,?,?,?)");
        st.bind(1, s.device_id).bind(2, s.session_id).bind(3, s.type).bind(4, s.payload);
        st.bind(5, s.created_at);
        st.run();
        // The table uses AUTOINCREMENT, so an id is not given out again after its row is deleted.
        // Polls and acknowledgements depend on that: a reused id could fall at or below one
        // already acknowledged, and the new signal would be skipped or dropped.
        s.id = sqlite3_last_insert_rowid(m_db);
    }
    std::vector<SignalRow> signals_after(std::int64_t device_id, std::int64_t after,
                                         std::size_t max_bytes) override {
        Statement st(m_db, "SELECT id, device_id, session_id, type, payload, created_at FROM "
                           "signals WHERE device_id=? AND id>? ORDER BY id LIMIT 200");
        st.bind(1, device_id).bind(2, after);
        std::vector<SignalRow> out;
        std::size_t bytes = 0;
        while (st.step()) {
            SignalRow row{st.i(0), st.i(1), st.i(2), st.s(3), st.s(4), st.i(5)};
            // The size is added before the test, so the row that crosses the cap is left for a
            // later call. With max_bytes 100 and payloads of 60, 30 and 20 the sums are 60, 90 and
            // 110, and two rows come back. A first payload of 150 is returned alone, since out is
            // still empty when it is tested.
            bytes += row.payload.size();
            if (max_bytes > 0 && bytes > max_bytes && !out.empty())
                break;
            out.push_back(std::move(row));
        }
        return out;
    }
    // Inclusive: the signal with id `ack` goes too. Ids are shared by all devices, so the device
    // condition keeps the others' signals in place.
    void drop_signals_upto(std::int64_t device_id, std::int64_t ack) override {
        Statement st(m_db, "DELETE FROM signals WHERE device_id=? AND id<=?");
        st.bind(1, device_id).bind(2, ack);
        st.run();
    }
    // Works across all devices; a signal created exactly at `time` stays.
    void drop_signals_before(std::int64_t time) override {
        Statement st(m_db, "DELETE FROM signals WHERE created_at<?");
        st.bind(1, time);
        st.run();
    }

    // False when the e-mail address is already in use; the id is then left alone.
    bool insert_user(UserRow& u) override {
        Statement st(m_db, "INSERT INTO users (email, name, password_hash, totp_secret, "
                           "totp_last_step, is_admin) VALUES (?,?,?,?,?,?)");
        st.bind(1, u.email).bind(2, u.name).bind(3, u.password_hash).bind(4, u.totp_secret);
        st.bind(5, u.totp_last_step).bind(6, std::int64_t{u.is_admin});
        if (!st.run())
            return false;
        u.id = sqlite3_last_insert_rowid(m_db);
        return true;
    }
    std::optional<UserRow> user_by_id(std::int64_t id) override {
        Statement st(m_db, sql("SELECT ", USER_COLS, " FROM users WHERE id=?").c_str());
        st.bind(1, id);
        if (!st.step())
            return std::nullopt;
        return read_user(st);
    }
    // Compares byte for byte, including case, so the address must be given in the form in which it
    // was stored.
    std::optional<UserRow> user_by_email(const std::string& email) override {
        Statement st(m_db, sql("SELECT ", USER_COLS, " FROM users WHERE email=?").c_str());
        st.bind(1, email);
        if (!st.step())
            return std::nullopt;
        return read_user(st);
    }
    // The e-mail address is not among the updated columns; a change to it in the struct is not
    // stored.
    void update_user(const UserRow& u) override {
        Statement st(m_db, "UPDATE users SET name=?, password_hash=?, totp_secret=?, "
                           "totp_last_step=?, is_admin=? WHERE id=?");
        st.bind(1, u.name).bind(2, u.password_hash).bind(3, u.totp_secret);
        st.bind(4, u.totp_last_step).bind(5, std::int64_t{u.is_admin}).bind(6, u.id);
        st.run();
    }

    void insert_token(TokenRow& t) override {
        Statement st(m_db, "INSERT INTO tokens (kind, hash, user_id, parent_id, data, expires_at) "
                           "VALUES (?,?,?,?,?,?)");
        st.bind(1, t.kind).bind(2, t.hash).bind(3, t.user_id).bind(4, t.parent_id);
        st.bind(5, t.data).bind(6, t.expires_at);
        // Unlike the inserts that report a taken value, a repeated pair of kind and hash throws,
        // so callers have no result to check.
        if (!st.run())
            throw std::runtime_error("token collision");
        t.id = sqlite3_last_insert_rowid(m_db);
    }
    // Uniqueness covers the pair, so the same hash may exist under another kind. Expiry is not
    // tested here: an expired token is returned until drop_expired_tokens removes it.
    std::optional<TokenRow> token_by_hash(const std::string& kind,
                                          const std::string& hash) override {
        Statement st(m_db,
                     sql("SELECT ", TOKEN_COLS, " FROM tokens WHERE kind=? AND hash=?").c_str());
        st.bind(1, kind).bind(2, hash);
        if (!st.step())
            return std::nullopt;
        return read_token(st);
    }
    // Expired tokens are included, and the order is not defined.
    std::vector<TokenRow> tokens_of(const std::string& kind, std::int64_t user_id) override {
        Statement st(m_db,
                     sql("SELECT ", TOKEN_COLS, " FROM tokens WHERE kind=? AND user_id=?").c_str());
        st.bind(1, kind).bind(2, user_id);
        std::vector<TokenRow> out;
        while (st.step())
            out.push_back(read_token(st));
        return out;
    }
    // Only data and expiry can change; kind, hash, owner and parent are settled at insert.
    void update_token(const TokenRow& t) override {
        Statement st(m_db, "UPDATE tokens SET data=?, expires_at=? WHERE id=?");
        st.bind(1, t.data).bind(2, t.expires_at).bind(3, t.id);
        st.run();
    }
    void delete_token(std::int64_t id) override {
        Statement st(m_db, "DELETE FROM tokens WHERE id=?");
        st.bind(1, id);
        st.run();
    }
    // Removes the children only; the parent's own row needs delete_token. Pass the id of a real
    // token: 0 is the default parent_id and would match the tokens that have no parent.
    void delete_tokens_of_parent(std::int64_t parent_id) override {
        Statement st(m_db, "DELETE FROM tokens WHERE parent_id=?");
        st.bind(1, parent_id);
        st.run();
    }
    void delete_tokens(const std::string& kind, std::int64_t user_id) override {
        Statement st(m_db, "DELETE FROM tokens WHERE kind=? AND user_id=?");
        st.bind(1, kind).bind(2, user_id);
        st.run();
    }
    void drop_expired_tokens(std::int64_t now) override {
        // The first condition spares tokens without expiry. With now at 500, a token expiring at
        // 499 goes, while those with 500 and 0 stay.
        Statement st(m_db, "DELETE FROM tokens WHERE expires_at>0 AND expires_at<?");
        st.bind(1, now);
        st.run();
    }

    std::vector<ContactRow> contacts_of(std::int64_t user_id) override {
        Statement st(m_db,
                     "SELECT id, user_id, code, alias FROM contacts WHERE user_id=? ORDER BY id");
        st.bind(1, user_id);
        std::vector<ContactRow> out;
        // The braces fill ContactRow in the order of its fields, so the SELECT must list the
        // columns in that order.
        while (st.step())
            out.push_back({st.i(0), st.i(1), st.s(2), st.s(3)});
        return out;
    }
    // No constraint stops a user from having the same code twice; a caller that wants it once has
    // to check contacts_of first.
    void insert_contact(ContactRow& c) override {
        Statement st(m_db, "INSERT INTO contacts (user_id, code, alias) VALUES (?,?,?)");
        st.bind(1, c.user_id).bind(2, c.code).bind(3, c.alias);
        st.run();
        c.id = sqlite3_last_insert_rowid(m_db);
    }
    // Looks at the id alone. The user_id in the result tells whose contact it is.
    std::optional<ContactRow> contact_by_id(std::int64_t id) override {
        Statement st(m_db, "SELECT id, user_id, code, alias FROM contacts WHERE id=?");
        st.bind(1, id);
        if (!st.step())
            return std::nullopt;
        return ContactRow{st.i(0), st.i(1), st.s(2), st.s(3)};
    }
    // Only the alias is stored; owner and code stay.
    void update_contact(const ContactRow& c) override {
        Statement st(m_db, "UPDATE contacts SET alias=? WHERE id=?");
        st.bind(1, c.alias).bind(2, c.id);
        st.run();
    }
    void delete_contact(std::int64_t id) override {
        Statement st(m_db, "DELETE FROM contacts WHERE id=?");
        st.bind(1, id);
        st.run();
    }

    // False when the token is already taken, with v.id untouched.
    bool insert_invite(InviteRow& v) override {
        Statement st(m_db, "INSERT INTO invites (token, staff, org, message, created_at, "
                           "expires_at) VALUES (?,?,?,?,?,?)");
        st.bind(1, v.token).bind(2, v.staff).bind(3, v.org).bind(4, v.message);
        st.bind(5, v.created_at).bind(6, v.expires_at);
        if (!st.run())
            return false;
        v.id = sqlite3_last_insert_rowid(m_db);
        return true;
    }
    // Returns expired invites as well; comparing expires_at with the clock is up to the caller.
    std::optional<InviteRow> invite_by_token(const std::string& token) override {
        Statement st(m_db, sql("SELECT ", INVITE_COLS, " FROM invites WHERE token=?").c_str());
        st.bind(1, token);
        if (!st.step())
            return std::nullopt;
        return read_invite(st);
    }
    std::optional<InviteRow> invite_by_id(std::int64_t id) override {
        Statement st(m_db, sql("SELECT ", INVITE_COLS, " FROM invites WHERE id=?").c_str());
        st.bind(1, id);
        if (!st.step())
            return std::nullopt;
        return read_invite(st);
    }

    // Adds a row on every call, even for a product and version already present, so earlier
    // releases stay reachable by id.
    void insert_release(ReleaseRow& r) override {
        Statement st(m_db, "INSERT INTO releases (product, version, file_name, sha256, size, "
                           "signature, path, created_at) VALUES (?,?,?,?,?,?,?,?)");
        st.bind(1, r.product).bind(2, r.version).bind(3, r.file_name).bind(4, r.sha256);
        st.bind(5, r.size).bind(6, r.signature).bind(7, r.path).bind(8, r.created_at);
        st.run();
        r.id = sqlite3_last_insert_rowid(m_db);
    }
    // Latest means inserted last, not the highest version: if 1.2 is published after 1.3, 1.2 is
    // returned. The index on product and id serves both the filter and the order.
    std::optional<ReleaseRow> latest_release(const std::string& product) override {
        Statement st(m_db, sql("SELECT ", RELEASE_COLS,
                               " FROM releases WHERE product=? ORDER BY id DESC LIMIT 1")
                               .c_str());
        st.bind(1, product);
        if (!st.step())
            return std::nullopt;
        return read_release(st);
    }
    std::optional<ReleaseRow> release_by_id(std::int64_t id) override {
        Statement st(m_db, sql("SELECT ", RELEASE_COLS, " FROM releases WHERE id=?").c_str());
        st.bind(1, id);
        if (!st.step())
            return std::nullopt;
        return read_release(st);
    }

private:
    // Runs all statements in the text, where a Statement would compile only the first; the
    // migrations need this. Result rows are discarded.
    void exec(const char* text) {
        char* error = nullptr;
        if (sqlite3_exec(m_db, text, nullptr, nullptr, &error) != SQLITE_OK) {
            // SQLite allocated the message, so it is copied and freed before the throw.
            std::string message = error ? error : "unknown error";
            sqlite3_free(error);
            throw std::runtime_error("sqlite: " + message);
        }
    }
    // A new database reports version 0 and passes through all entries. One at version 1 starts
    // with MIGRATIONS[1] and ends at the entry count. New schema changes therefore belong at the
    // end of the array; an entry that has already run somewhere is not run there again.
    void migrate() {
        std::int64_t version = 0;
        {
            Statement st(m_db, "PRAGMA user_version");
            if (st.step())
                version = st.i(0);
        }
        const auto count = static_cast<std::int64_t>(std::size(MIGRATIONS));
        // Refuses a schema from a later build, whose tables this code does not know.
        if (version > count)
            throw std::runtime_error("database is newer than this service");
        for (; version < count; ++version) {
            // One transaction per step: the version number is stored in the database and commits
            // with the schema change, so a failure leaves the last completed version and the next
            // start resumes there.
            begin();
            try {
                exec(MIGRATIONS[version]);
                exec(("PRAGMA user_version=" + std::to_string(version + 1)).c_str());
                commit();
            } catch (...) {
                rollback();
                throw;
            }
        }
    }

    // Kept so that reader() can open the same file again.
    std::string m_path;
    // Decides whether begin() asks for the write lock at once.
    bool m_reader = false;
    // Set only on a writer whose journal really is in WAL mode; reader() depends on it.
    bool m_wal = false;
    sqlite3* m_db = nullptr;
};

} // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string& path) {
    // SQLite counts its memory under one mutex for the whole process by default: with reads on
    // several threads that lock, taken on every allocation, was where they spent their time.
    // Only possible before SQLite's first use (later it refuses, and nothing changes).
    static const bool configured = [] {
        // The static initializer runs once per process, even if several threads open stores, and
        // always before the first connection made here.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
    // Opens the writing connection, so the schema is up to date by the time the caller gets the
    // store.
    return std::make_unique<SqliteStore>(path);
}

} // namespace rv
