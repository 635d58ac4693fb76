/*
 * Turns a request into an answer. handle() checks the text and the JSON body, route() picks a call
 * by method and path, and most calls then run either in read() or in a transaction. Devices and
 * users are recognised by a bearer token, looked up by its SHA-256. A refusal is thrown with
 * fail(), and failure() makes the JSON answer from whatever was thrown. Last-seen times gather in
 * memory and reach the store through write_last_seen(), which the destructor runs once more. The
 * pools of readers and writers open a connection only when none is idle, and keep it for the next
 * borrower.
 */
#include "service_impl.h"

#include "crypto.h"
#include "log.h"
#include "relay.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace rv {

namespace {

// Empty when the header is missing, has another scheme or carries nothing after the prefix, so
// callers test for empty before they hash and look up. The comparison minds case: "Bearer abc"
// gives "abc", "bearer abc" gives nothing.
std::string bearer(const std::string& authorization) {
    constexpr std::string_view prefix = "Bearer ";
    if (authorization.size() <= prefix.size() ||
        authorization.compare(0, prefix.size(), prefix) != 0)
        return {};
    return authorization.substr(prefix.size());
}

// Monotonic milliseconds for the rate limits: setting the system clock does not disturb them. They
// count from an arbitrary start and must not be mixed with now(), which is in seconds.
std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Skips the first character as the leading slash without looking at it, and drops empty parts:
// "/api//vurn/" gives {"api", "vurn"}, and "/" gives no parts. A trailing slash is therefore
// invisible in the result; whoever cares about it must look at the raw path.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace

// A status outside these three counts as still running. A new closing status has to be added here,
// or session_record() goes on handing out relay credentials for it.
bool is_final(const std::string& status) {
    return status == "rejected" || status == "ended" || status == "failed";
}

// The limit counts code points, not bytes. Bytes of the form 10xxxxxx continue a character, so a
// cut can fall only before a first byte and never splits one. "Яна" is six bytes; with a limit of
// 2 the third first byte stands at index 4, and the four bytes of "Ян" are returned.
std::string cut_chars(const std::string& text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == limit)
                return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

// Codes stay text, so leading zeros count: "012345678" is a code, "12345678" is not. Spaces or
// dashes between the digits must be gone before this test.
bool is_code(const std::string& code) {
    return code.size() == 9 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Eighteen digits at most reach 999999999999999999, which fits in 64 bits, so std::stoll cannot
// overflow and throw. Signs and spaces are refused; "007" gives 7.
std::optional<std::int64_t> parse_id(const std::string& text) {
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(text);
}

// Throws a plain std::runtime_error, not a Fail: where it ends in failure() it is logged and
// answered with 500, not as the client's mistake.
void require_utf8(const char* what, const std::string& text) {
    // Stored texts go out in JSON answers, which must be UTF-8.
    if (!valid_utf8(text))
        throw std::runtime_error(std::string(what) + " is not UTF-8 text");
}

// Zero is a setting of its own and is kept; only a negative value leaves the choice to the kind of
// database. With -1, a Postgres URI gives 16 and a local file 0.
int database_threads(const Config& config) {
    if (config.db_threads >= 0)
        return config.db_threads;
    // A shared database is a round trip away for every statement; a local file answers at once.
    return is_postgres_uri(config.db_path) ? 16 : 0;
}

// One copy per thread: each thread starts with null and false and does not see what another one
// has set.
thread_local Store* Connections::t_current = nullptr;
thread_local bool Connections::t_writing = false;

// Takes the reader returned last, or opens a new one. Null means that the store has no separate
// readers; that is remembered, and later calls return at once. An exception from opening is not
// remembered, so the next call tries again. The mutex is free while a reader is being opened, so a
// slow connection does not hold up threads that take or return another.
std::unique_ptr<Store> Connections::borrow() {
    {
        std::lock_guard lock(m_mutex);
        if (m_no_readers)
            return nullptr;
        if (!m_idle.empty()) {
            auto reader = std::move(m_idle.back());
            m_idle.pop_back();
            return reader;
        }
    }
    // One more reader than ever before at once: at most one per thread that serves requests.
    auto reader = m_writer->reader();
    if (!reader) {
        std::lock_guard lock(m_mutex);
        m_no_readers = true;
    }
    return reader;
}

// The reader must not be null: borrow() would hand it out again, and its caller would take it for
// a store without readers.
void Connections::give_back(std::unique_ptr<Store> reader) {
    std::lock_guard lock(m_mutex);
    m_idle.push_back(std::move(reader));
}

// The same scheme as borrow(), with an idle list and a flag of its own, so a store may offer
// readers and no further writers, or the reverse.
std::unique_ptr<Store> Connections::borrow_writer() {
    {
        std::lock_guard lock(m_mutex);
        if (m_no_writers)
            return nullptr;
        if (!m_idle_writers.empty()) {
            auto writer = std::move(m_idle_writers.back());
            m_idle_writers.pop_back();
            return writer;
        }
    }
    // As many as transactions ever ran at once: at most one per thread that serves requests.
    auto writer = m_writer->writer();
    if (!writer) {
        std::lock_guard lock(m_mutex);
        m_no_writers = true;
    }
    return writer;
}

// The next borrower gets the connection just as it is; nothing is reset here.
void Connections::give_back_writer(std::unique_ptr<Store> writer) {
    std::lock_guard lock(m_mutex);
    m_idle_writers.push_back(std::move(writer));
}

// Locks first, reads second. A row read before the lock may have been changed by the lock's
// previous holder, so code that changes a device should work from the row returned here and not
// from the one authentication gave it. A closed device is answered like an unknown one.
DeviceRow Service::Impl::lock_device(std::int64_t id) {
    store->lock(Lock::device, id);
    auto device = store->device_by_id(id);
    if (!device || device->closed)
        fail(401, "Устройството не е познато.");
    return *device;
}

// Locked before it is read, as in lock_device(). A finished session is returned as well, and
// nobody checks here who takes part in it: both are left to the caller.
SessionRow Service::Impl::lock_session(std::int64_t id) {
    store->lock(Lock::session, id);
    auto session = store->session_by_id(id);
    if (!session)
        fail(404, "Сесията не е намерена.");
    return *session;
}

// Takes the lock only. It neither reads the user nor checks that there is one.
void Service::Impl::lock_user(std::int64_t id) {
    store->lock(Lock::user, id);
}

// Memory is ahead of the row between two batches, and the row can be ahead of memory when another
// process wrote it, so the later one counts. Row 1000 and memory 1040 give 1040; with nothing in
// memory the row's 1000 stands.
std::int64_t Service::Impl::last_seen(const DeviceRow& d) const {
    return std::max(d.last_seen, presence.last_seen(d.id).value_or(0));
}

// Goes to memory only; the row keeps its old time until write_last_seen().
void Service::Impl::seen(const DeviceRow& d, const std::string& app_version) {
    presence.seen(d.id, now(), app_version);
}

// Judges by the row alone, where online() also asks memory. With online_s at 30, now at 1000 and a
// row at 960 this is true even if the device polled here a second ago: whoever reads only the
// shared row takes it for offline.
bool Service::Impl::offline_elsewhere(const DeviceRow& d) const {
    return shared_store && !d.closed && d.last_seen < now() - config.online_s;
}

// Hands on the app version already in the row, for when the caller has no newer one.
void Service::Impl::active(const DeviceRow& d) {
    presence.active(d.id, now(), d.app_version);
}

// Null both when the store has no readers and when opening one failed, so the caller needs another
// way to read.
std::unique_ptr<Store> Service::Impl::borrow_reader() {
    try {
        auto reader = store.borrow();
        // The flag is read before it is written, so the usual successful read does not write to
        // memory all threads share. Clearing it lets the next failure be logged again.
        if (reader_failing.load(std::memory_order_relaxed))
            reader_failing = false;
        return reader;
    } catch (const std::exception& e) {
        // Once per episode: while descriptors are short every read would say it again.
        if (!reader_failing.exchange(true))
            log(Level::warning, "reader_unavailable", {{"error", e.what()}});
        return nullptr;
    }
}

// Each slice is a transaction of its own: 2500 devices go out as 1000, 1000 and 500. Slices
// already written stay written when a later one fails.
void Service::Impl::write_last_seen() {
    // Set before the work, so an attempt that throws counts as one too.
    last_batch = now();
    // Older than this, a time decides nothing any more (offline, and silent past the peer-gone
    // time), so a stale read that misses it answers the same.
    auto batch = presence.take_batch(now() - std::max(config.online_s, config.peer_gone_s));
    // In order of id the rows lie together in the table. In slices: every device that polled is
    // in the batch, and one transaction for all of them would keep dials and signals waiting for
    // the writer a long while.
    std::sort(batch.begin(), batch.end(), [](const Presence::Seen& a, const Presence::Seen& b) {
        return a.device_id < b.device_id;
    });
    constexpr std::size_t SLICE = 1000;
    for (std::size_t from = 0; from < batch.size(); from += SLICE) {
        const auto first = batch.begin() + static_cast<std::ptrdiff_t>(from);
        const auto last =
            batch.begin() + static_cast<std::ptrdiff_t>(std::min(batch.size(), from + SLICE));
        try {
            const std::vector<Presence::Seen> slice(first, last);
            transaction([&] { store->touch_devices(slice); });
        } catch (...) {
            // The failed slice and all those after it go back to memory for the next batch. If the
            // second of 2500 devices' slices fails, 1500 times return and the first 1000 are not
            // written twice.
            presence.put_back(std::vector<Presence::Seen>(first, batch.end()));
            throw;
        }
        std::this_thread::yield(); // a writer waiting goes first
    }
}

// Without a notifier the notices are dropped; nothing keeps them for later.
void Service::Impl::send(const std::vector<Notice>& sent) {
    if (!notifier)
        return;
    for (const auto& notice : sent)
        notifier(notice);
}

// While this thread has a list in t_notices, the notice waits there for whoever set the list to
// pass it to send(); otherwise it goes out at once.
void Service::Impl::notify(const DeviceRow& device, const char* event, json data) {
    Notice notice{device.id, channel_of(device.code), event, std::move(data)};
    if (t_notices)
        t_notices->push_back(std::move(notice));
    else
        send({std::move(notice)});
}

// Keys are written "kind:who", and only the part before the colon is logged: "user:42" appears as
// "user". A key without a colon would be logged whole, so new keys should keep the form. Refusal
// is an exception, so a call placed after limit() does not run.
void Service::Impl::limit(const std::string& key, int per_minute) {
    if (!limiter.allow(key, per_minute, steady_ms())) {
        log(Level::info, "rate_limited", {{"key", key.substr(0, key.find(':'))}});
        fail(429, "Твърде много заявки. Изчакайте малко.");
    }
}

// ---- records ----

json Service::Impl::user_record(std::optional<std::int64_t> user_id) {
    // A device without a user and a user no longer in the store look the same to the client: both
    // are JSON null.
    if (!user_id)
        return nullptr;
    auto user = store->user_by_id(*user_id);
    if (!user)
        return nullptr;
    return {{"id", user->id}, {"name", user->name}};
}

// What a device sees of itself. No fields that change on every poll: the client compares the
// record as a whole.
json Service::Impl::device_record(const DeviceRow& d) {
    return {{"code", d.code},
            {"name", d.name},
            {"platform", d.platform},
            {"kind", d.kind.empty() ? "normal" : d.kind},
            {"unattended", d.unattended},
            {"user", user_record(d.user_id)}};
}

json Service::Impl::invite_record(const InviteRow& v) {
    return {{"staff", v.staff}, {"org", v.org}, {"message", v.message}};
}

// Without a STUN setting this is an empty array, not null, so clients can walk through it
// unchecked.
json Service::Impl::ice_record() {
    json list = json::array();
    if (!config.stun.empty())
        list.push_back({{"urls", config.stun}});
    return list;
}

// Describes the session from one side. With host 7 and caller 9, viewer 7 gets the role "host" and
// 9 as its peer. Any id other than the host's is taken for the caller, so the viewer's part in the
// session must be checked beforehand. A peer missing from the store gives an empty name and code.
// "reason" and "relay" are left out when there is nothing to say, while "invite" stays as null.
json Service::Impl::session_record(const SessionRow& s, std::int64_t viewer) {
    const bool host = s.host_id == viewer;
    const auto peer = store->device_by_id(host ? s.caller_id : s.host_id);
    json record = {{"id", s.id},
                   {"role", host ? "host" : "viewer"},
                   {"status", s.status},
                   {"kind", s.kind},
                   {"peer", {{"name", peer ? peer->name : ""}, {"code", peer ? peer->code : ""}}},
                   {"ice", ice_record()},
                   {"invite", nullptr},
                   {"created_at", s.created_at}};
    if (!s.reason.empty())
        record["reason"] = s.reason;
    // Only the party asking gets a credential, named after itself; none once the session is over.
    if (!config.turn.empty() && !is_final(s.status))
        record["relay"] = relay_servers(config.turn, config.turn_secret, config.turn_lifetime_s,
                                        now(), std::to_string(viewer));
    if (s.invite_id)
        if (auto invite = store->invite_by_id(*s.invite_id))
            record["invite"] = invite_record(*invite);
    return record;
}

// The relay servers with a credential of the asking device, outside any session: the program's
// network check asks whether the relay answers. Empty when the service offers none.
Response Service::Impl::do_relay(const DeviceRow& device) {
    return {200,
            {{"status", true},
             {"relay", relay_servers(config.turn, config.turn_secret, config.turn_lifetime_s, now(),
                                     std::to_string(device.id))}}};
}

// The limit itself still counts: with online_s at 30 and now at 1000, a device seen at 970 is
// online and one seen at 969 is not.
bool Service::Impl::online(const DeviceRow& d) const {
    return !d.closed && last_seen(d) >= now() - config.online_s;
}

// Contacts hold a code, not a device, so each one costs a lookup. A code that no device has stays
// in the list with an empty name, offline and not unattended.
json Service::Impl::contacts_record(std::int64_t user_id) {
    json list = json::array();
    for (const auto& c : store->contacts_of(user_id)) {
        const auto device = store->device_by_code(c.code);
        list.push_back({{"id", c.id},
                        {"code", c.code},
                        {"alias", c.alias},
                        {"name", device ? device->name : ""},
                        {"online", device && online(*device)},
                        {"unattended", device && !device->closed && device->unattended}});
    }
    return list;
}

// ---- authentication ----

DeviceRow Service::Impl::authed_device(const Request& request) {
    // A missing token, an unknown one and a closed device end in the same 401, so the answer does
    // not tell them apart.
    const std::string token = bearer(request.authorization);
    std::optional<DeviceRow> device;
    if (!token.empty()) {
        const std::string hash = sha256_hex(token);
        device = store->device_by_token_hash(hash);
        // The lookup found the row by its hash; compare again in constant time all the same.
        if (device && !equal_secret(device->token_hash, hash))
            device.reset();
    }
    if (!device || device->closed)
        fail(401, "Устройството не е познато.");
    return *device;
}

// An access token renewed from a refresh token, or (`login_ok`) one just issued by signing in.
Service::Impl::UserAuth Service::Impl::authed_user(const Request& request, bool login_ok) {
    const std::string token = bearer(request.authorization);
    if (!token.empty()) {
        const std::string hash = sha256_hex(token);
        // The kinds are stored apart, so a login token does not pass as an access token unless the
        // caller allows it. A token is over at the very second of expires_at, and one whose user
        // is gone counts as unknown.
        for (const char* kind : {"access", "login"}) {
            if (!login_ok && std::string_view(kind) == "login")
                continue;
            auto row = store->token_by_hash(kind, hash);
            if (row && row->expires_at > now()) {
                if (auto user = store->user_by_id(row->user_id))
                    return {*user, *row};
            }
        }
    }
    // fail() throws, so the function never ends without a value.
    fail(401, "Нужен е вход.");
}

// ---- routing ----

Response Service::Impl::route_user(const Request& request, const std::vector<std::string>& p,
                                   const json& body) {
    // Signing in comes before the limit because the budget belongs to the user: it is shared by
    // all of that user's connections.
    const UserAuth auth = authed_user(request, false);
    limit("user:" + std::to_string(auth.user.id), config.rate_user_per_min);
    const std::string& m = request.method;
    if (p.size() == 4 && p[3] == "claim" && m == "POST")
        return do_claim(auth, body);
    // Three parts can only be the contacts path here, since route() lets "devices" through with
    // four parts only; p[2] needs no test.
    if (p.size() == 3 && m == "GET")
        return contacts_response(auth);
    if (p.size() == 3 && m == "POST")
        return do_add_contact(auth, body);
    if (p.size() == 4 && p[2] == "contacts" && m == "PUT")
        return do_rename_contact(auth, p[3], body);
    if (p.size() == 4 && p[2] == "contacts" && m == "DELETE")
        return do_delete_contact(auth, p[3]);
    fail(404, "Няма такъв адрес.");
}

// Runs in the transaction route() opened, so the token is looked up in the same transaction as the
// call's writes.
Response Service::Impl::route_device(const Request& request, const std::vector<std::string>& p,
                                     const json& body) {
    return device_call(request, authed_device(request), p, body);
}

// Has to agree with what the calls in device_call() really do. A call wrongly left out merely
// waits for the writer's turn; one wrongly listed would try to write inside read(). A poll is
// listed although it may write, because read_poll() steps back in that case.
bool Service::Impl::reads_only(const Request& request, const std::vector<std::string>& p) {
    const std::string& m = request.method;
    if (p.size() == 3)
        return (m == "POST" && (p[2] == "poll" || p[2] == "lookup")) ||
               (m == "GET" && p[2] == "realtime");
    if (p.size() == 4)
        return (m == "GET" && (p[2] == "release" || p[2] == "sessions")) ||
               (m == "POST" && p[2] == "broadcasting" && p[3] == "auth");
    return false;
}

// A poll writes when it changes the device's record or drops acknowledged signals; its last-seen
// time goes to memory.
bool Service::Impl::poll_writes(const DeviceRow& self, const json& body,
                                std::int64_t first_signal) {
    // Only a boolean that differs from the row is a change; a client that repeats the same value
    // with every poll stays on the reading path.
    if (auto it = body.find("unattended");
        it != body.end() && it->is_boolean() && it->get<bool>() != self.unattended)
        return true;
    const auto ack = body.find("ack");
    if (ack == body.end() || !ack->is_number_integer() || ack->get<std::int64_t>() <= 0)
        return false;
    // There is something to drop only if the oldest waiting signal is covered. With first_signal
    // 5, an ack of 7 means a write and an ack of 4 does not; a first_signal of 0 or less counts as
    // none waiting.
    return first_signal > 0 && first_signal <= ack->get<std::int64_t>();
}

// Answers a poll from a single view of the store, or returns empty when the poll has to write.
// Authentication is done here on the view's own device row, in place of authed_device().
std::optional<Response> Service::Impl::read_poll(const Request& request, const json& body) {
    std::int64_t ack = 0;
    if (auto it = body.find("ack"); it != body.end() && it->is_number_integer())
        ack = it->get<std::int64_t>();
    const std::string token = bearer(request.authorization);
    std::optional<PollView> view;
    if (!token.empty()) {
        const std::string hash = sha256_hex(token);
        view = store->poll_view(hash, now() - config.final_keep_s, ack, config.poll_signal_bytes);
        // Found by its hash; compared again in constant time all the same.
        if (view && !equal_secret(view->device.token_hash, hash))
            view.reset();
    }
    if (!view || view->device.closed)
        fail(401, "Устройството не е познато.");
    // Must come before limit(): the same request then goes through device_call(), which charges
    // the device's budget itself, and one poll would otherwise count twice.
    if (poll_writes(view->device, body, view->first_signal))
        return std::nullopt;
    limit("device:" + std::to_string(view->device.id), config.rate_device_per_min);
    // The view lives only as long as this call, so do_poll() must not keep the pointer.
    return do_poll(view->device, body, &*view);
}

Response Service::Impl::device_call(const Request& request, const DeviceRow& self,
                                    const std::vector<std::string>& p, const json& body) {
    // One budget for all calls of a device, whether they read or write; an unknown address below
    // is charged to it too.
    limit("device:" + std::to_string(self.id), config.rate_device_per_min);
    const std::string& m = request.method;
    // Safe to index only because route() sends paths of at least three parts here.
    const std::string& what = p[2];
    if (p.size() == 3) {
        if (what == "poll" && m == "POST")
            return do_poll(self, body);
        if (what == "device" && m == "PUT")
            return do_update_device(self, body);
        if (what == "lookup" && m == "POST")
            return do_lookup(self, body);
        if (what == "sessions" && m == "POST")
            return do_dial(self, body);
        if (what == "realtime" && m == "GET")
            return do_realtime(self, request);
        if (what == "relay" && m == "GET")
            return do_relay(self);
        if (what == "unlink" && m == "POST")
            return do_unlink(self);
    }
    if (what == "release" && p.size() == 4 && m == "GET")
        return do_release(request, p[3]);
    if (what == "sessions" && p.size() == 4 && m == "GET")
        return do_session(self, p[3]);
    if (what == "sessions" && p.size() == 5 && m == "POST" && p[4] == "signal")
        return do_signal(self, p[3], body);
    if (what == "sessions" && p.size() == 5 && m == "POST" && p[4] == "end")
        return do_end(self, p[3], body);
    if (what == "support" && p.size() == 4 && m == "POST" && p[3] == "join")
        return do_support_join(self, body);
    if (what == "support" && p.size() == 4 && m == "POST" && p[3] == "close")
        return do_support_close(self);
    if (what == "broadcasting" && p.size() == 4 && m == "POST" && p[3] == "auth")
        return do_broadcast_auth(self, body);
    fail(404, "Няма такъв адрес.");
}

// The order of the tests matters: the special paths under /api/vurn come before the general device
// branch, which would ask them for a device token. An empty result means that the answer goes
// through `done`, not that nothing was found.
std::optional<Response> Service::Impl::route(const Request& request, const json& body,
                                             const Done& done) {
    const auto p = split_path(request.path);
    const std::string& m = request.method;
    // Compares the split path as a whole, so a doubled or trailing slash still matches.
    auto path_is = [&](std::initializer_list<const char*> parts) {
        if (p.size() != parts.size())
            return false;
        std::size_t i = 0;
        for (const char* part : parts)
            if (p[i++] != part)
                return false;
        return true;
    };
    // Stands ahead of the device branch because a device that is only registering has no token
    // yet.
    if (m == "POST" && path_is({"api", "vurn", "register"}))
        return do_register(request, body);
    // do_login() is given `done` and answers through it, so nothing may be returned here: handle()
    // would answer a second time.
    if (m == "POST" && path_is({"api", "auth", "login"})) {
        do_login(request, body, done);
        return std::nullopt;
    }
    if (m == "POST" && path_is({"api", "auth", "send-2fa-email-code"}))
        return do_send_email_code(request, body);
    if (m == "POST" && path_is({"api", "auth", "verify-2fa"}))
        return do_verify_2fa(request, body);
    if (m == "GET" && path_is({"api", "auth", "logout"}))
        return transaction([&] { return do_logout(request); });
    if (m == "POST" && path_is({"api", "dovix", "devices"}))
        return transaction([&] { return do_register_user_device(request, body); });
    if (m == "POST" && path_is({"api", "dovix", "devices", "token"}))
        return transaction([&] { return do_renew(request, body); });
    // split_path() gives the same parts for "/web" and "/web/", hence the raw path. The slash
    // matters to a browser, which resolves a page's relative links below /web/ only when it is
    // there.
    if (m == "GET" && request.path == "/web")
        return Response::redirect("/web/");
    // The raw path must begin with "/web/" for the cut of five characters to be right:
    // "/web/app.js" gives "app.js". A path such as "//web/app.js" has the same parts but is not
    // served.
    if (m == "GET" && !p.empty() && p[0] == "web" && request.path.rfind("/web/", 0) == 0) {
        // Apart from the calls' own budget: loading the page does not use up its registration.
        limit("web:" + request.peer_address, config.rate_web_per_min);
        return do_web_file(request.path.substr(5));
    }
    if (m == "GET" && p.size() == 3 && p[0] == "releases")
        return transaction([&] { return do_release_file(request, p[1], p[2]); });
    // These calls are made with a user's access token, not a device's, and so have to be caught
    // before the device branch.
    if (p.size() >= 3 && p[0] == "api" && p[1] == "vurn" &&
        (p[2] == "contacts" || (p[2] == "devices" && p.size() == 4 && p[3] == "claim")))
        return transaction([&] { return route_user(request, p, body); });
    if (p.size() >= 3 && p[0] == "api" && p[1] == "vurn") {
        if (reads_only(request, p)) {
            const bool is_poll = p[2] == "poll";
            // Empty: a poll with something to write, which takes the writer's turn instead.
            auto answer = read([&]() -> std::optional<Response> {
                if (is_poll)
                    return read_poll(request, body);
                return device_call(request, authed_device(request), p, body);
            });
            // Only a poll can come back empty. It then starts over in the transaction,
            // authentication included, since the row may have changed since it was read.
            if (answer)
                return answer;
        }
        return transaction([&] { return route_device(request, p, body); });
    }
    fail(404, "Няма такъв адрес.");
}

Service::Service(Config config, std::unique_ptr<Store> store, Clock clock)
    : m_config(std::move(config)) {
    // A clock passed in must count seconds as well: settings such as online_s are subtracted from
    // it.
    if (!clock)
        clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    // Has to be filled in before Impl is built from the configuration. A random secret lasts as
    // long as this process: nothing made with it holds after a restart or in a second process.
    if (m_config.push_secret.empty())
        m_config.push_secret = random_hex(32);
    m_impl = std::make_unique<Impl>(m_config, std::move(store), std::move(clock));
    // Null when the store shares nothing; the limits and miss counts then stay within this
    // process. Otherwise they work through a plain pointer to this state, so shared_limits must be
    // kept as long as they are in use.
    m_impl->shared_limits = m_impl->store.writer().shared_state();
    if (auto* shared = m_impl->shared_limits.get()) {
        m_impl->shared_store = true;
        m_impl->limiter.share(shared);
        // Both counters live in one shared state, and the prefixes keep equal keys from running
        // into each other.
        m_impl->challenge_misses.share(shared, "challenge:");
        m_impl->account_misses.share(shared, "account:");
    }
    // The random text is thrown away at once, so nobody knows a password that matches this hash.
    m_impl->dummy_hash = password_hash(random_hex(16));
    m_impl->last_batch = m_impl->now();
}

// Saves the times gathered since the last batch. The catch is needed because an exception leaving
// a destructor ends the program.
Service::~Service() {
    try {
        m_impl->write_last_seen();
    } catch (const std::exception& e) {
        log(Level::error, "last_seen_lost", {{"error", e.what()}});
    }
}

void Service::set_notifier(std::function<void(const Notice&)> notifier) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->notifier = std::move(notifier);
}

std::unique_ptr<Fanout> Service::open_fanout() const {
    return m_impl->store.writer().fanout();
}

// Counts what this process holds in memory, without asking the store.
std::size_t Service::devices_online() const {
    return m_impl->presence.count_since(m_impl->now() - m_config.online_s);
}

// Code 123456789 gives "private-vurn.device.123456789". notify() addresses its notices by this
// name, so a client subscribed under any other spelling does not get them.
std::string Service::channel_of(const std::string& code) {
    return "private-vurn.device." + code;
}

void Service::handle(const Request& request, Done done) {
    // Checks and routing run inside guard(), so that a Fail thrown anywhere below can become an
    // answer.
    auto answer = m_impl->guard(request, [&]() -> std::optional<Response> {
        // The Host header comes back in realtime(); the path goes to the log.
        if (!valid_utf8(request.host) || !valid_utf8(request.path))
            fail(400, "Неправилна заявка.");
        // An empty body counts as an empty object, so calls without one can still search it for
        // fields.
        json body = json::object();
        if (!request.body.empty()) {
            body = parse_outside(request.body);
            // This parser reports broken JSON by a discarded value, which has to be caught before
            // the object test, or the client would be told the wrong reason.
            if (body.is_discarded())
                fail(400, "Неправилна JSON заявка.");
            if (!body.is_object())
                fail(400, "Тялото на заявката трябва да е JSON обект.");
        }
        return m_impl->route(request, body, done);
    });
    // Empty when the call has taken over `done` itself, as signing in does.
    if (answer)
        done(std::move(*answer));
}

// Call it only from inside a catch block: the bare throw raises the current exception again to
// sort it by type, and without one the program ends. json::exception derives from std::exception
// and must be caught before it; this is how a field of the wrong type becomes a 400 and not a 500.
Response Service::Impl::failure(const Request& request) {
    try {
        throw;
    } catch (const Fail& f) {
        json out = {{"status", false}, {"message", f.message}};
        // The message is repeated as a list under its field: for a field "code" the answer holds
        // "errors": {"code": ["..."]}.
        if (!f.field.empty())
            out["errors"] = {{f.field, {f.message}}};
        return {f.status, std::move(out)};
    } catch (const json::exception&) {
        return {400, {{"status", false}, {"message", "Неправилна JSON заявка."}}};
    } catch (const std::exception& e) {
        // The details go to the log only; the client gets the general 500 below.
        log(Level::error, "request_failed", {{"path", request.path}, {"error", e.what()}});
    } catch (...) {
        log(Level::error, "request_failed", {{"path", request.path}});
    }
    return {500, {{"status", false}, {"message", "Вътрешна грешка на сървъра."}}};
}

void Service::drain() {
    m_impl->hash_pool.drain();
}

void Service::set_hash_hook(std::function<void()> hook) {
    m_impl->hash_hook = std::move(hook);
}

} // namespace rv
