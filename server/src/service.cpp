#include "service.h"

#include "crypto.h"
#include "log.h"
#include "smtp.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <stdexcept>

namespace rv {

using nlohmann::json;

namespace {

struct Fail {
    int status;
    std::string message;
    std::string field; // set for input errors: the body names the field in `errors`
};

[[noreturn]] void fail(int status, std::string message, std::string field = {}) {
    throw Fail{status, std::move(message), std::move(field)};
}

bool is_final(const std::string& status) {
    return status == "rejected" || status == "ended" || status == "failed";
}

// The first `limit` Unicode characters of UTF-8 text.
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

std::string str(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

bool is_code(const std::string& code) {
    return code.size() == 9 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string bearer(const std::string& authorization) {
    constexpr std::string_view prefix = "Bearer ";
    if (authorization.size() <= prefix.size() ||
        authorization.compare(0, prefix.size(), prefix) != 0)
        return {};
    return authorization.substr(prefix.size());
}

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

std::optional<std::int64_t> parse_id(const std::string& text) {
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(text);
}

// Caps concurrent Argon2 work: each hash takes 64 MiB.
class HashGate {
public:
    explicit HashGate(int slots) : m_free(slots) {}
    void enter() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_free > 0; });
        --m_free;
    }
    void leave() {
        {
            std::lock_guard lock(m_mutex);
            ++m_free;
        }
        m_cv.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_free;
};

constexpr const char* SIGNAL_TYPES[] = {"accept", "reject", "offer", "answer", "connected", "bye"};

} // namespace

struct Service::Impl {
    Config& config;
    std::unique_ptr<Store> store;
    Clock clock;
    std::mutex mutex; // one request at a time inside the store
    RateLimiter limiter;
    HashGate hash_gate{2};
    std::string dummy_hash; // checked for unknown e-mails, so that timing tells nothing
    std::function<void(const Notice&)> notifier;
    std::vector<Notice> notices; // collected during a request, sent after it

    Impl(Config& c, std::unique_ptr<Store> s, Clock k)
        : config(c), store(std::move(s)), clock(std::move(k)) {}

    std::int64_t now() const { return clock(); }

    // Runs `work` in one store transaction; queued notices go out after the commit.
    template <typename F> auto transaction(F&& work) {
        std::vector<Notice> sent;
        std::unique_lock lock(mutex);
        store->begin();
        try {
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                store->commit();
                sent.swap(notices);
                lock.unlock();
                send(sent);
            } else {
                auto result = work();
                store->commit();
                sent.swap(notices);
                lock.unlock();
                send(sent);
                return result;
            }
        } catch (...) {
            notices.clear();
            store->rollback();
            throw;
        }
    }

    void send(const std::vector<Notice>& sent) {
        if (!notifier)
            return;
        for (const auto& notice : sent)
            notifier(notice);
    }

    void notify(const DeviceRow& device, const char* event, json data) {
        notices.push_back({device.id, channel_of(device.code), event, std::move(data)});
    }

    void limit(const std::string& key, int per_minute) {
        if (!limiter.allow(key, per_minute, steady_ms())) {
            log(Level::info, "rate_limited", {{"key", key.substr(0, key.find(':'))}});
            fail(429, "Твърде много заявки. Изчакайте малко.");
        }
    }

    // ---- records ----

    json user_record(std::optional<std::int64_t> user_id) {
        if (!user_id)
            return nullptr;
        auto user = store->user_by_id(*user_id);
        if (!user)
            return nullptr;
        return {{"id", user->id}, {"name", user->name}};
    }

    // What a device sees of itself. No fields that change on every poll: the client compares the
    // record as a whole.
    json device_record(const DeviceRow& d) {
        return {{"code", d.code},
                {"name", d.name},
                {"platform", d.platform},
                {"kind", d.kind.empty() ? "normal" : d.kind},
                {"unattended", d.unattended},
                {"user", user_record(d.user_id)}};
    }

    json invite_record(const InviteRow& v) {
        return {{"staff", v.staff}, {"org", v.org}, {"message", v.message}};
    }

    json ice_record() {
        json list = json::array();
        if (!config.stun.empty())
            list.push_back({{"urls", config.stun}});
        return list;
    }

    json session_record(const SessionRow& s, std::int64_t viewer) {
        const bool host = s.host_id == viewer;
        const auto peer = store->device_by_id(host ? s.caller_id : s.host_id);
        json record = {
            {"id", s.id},
            {"role", host ? "host" : "viewer"},
            {"status", s.status},
            {"kind", s.kind},
            {"peer", {{"name", peer ? peer->name : ""}, {"code", peer ? peer->code : ""}}},
            {"ice", ice_record()},
            {"invite", nullptr},
            {"created_at", s.created_at}};
        if (!s.reason.empty())
            record["reason"] = s.reason;
        if (s.invite_id)
            if (auto invite = store->invite_by_id(*s.invite_id))
                record["invite"] = invite_record(*invite);
        return record;
    }

    bool online(const DeviceRow& d) const {
        return !d.closed && d.last_seen >= now() - config.online_s;
    }

    json contacts_record(std::int64_t user_id) {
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

    DeviceRow authed_device(const Request& request) {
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

    struct UserAuth {
        UserRow user;
        TokenRow token;
    };

    // An access token renewed from a refresh token, or (`login_ok`) one just issued by signing in.
    UserAuth authed_user(const Request& request, bool login_ok) {
        const std::string token = bearer(request.authorization);
        if (!token.empty()) {
            const std::string hash = sha256_hex(token);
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
        fail(401, "Нужен е вход.");
    }

    std::string issue_token(const char* kind, std::int64_t user_id, std::int64_t parent,
                            std::int64_t lifetime_s, const std::string& data = {}) {
        const std::string secret = random_hex(32);
        TokenRow row;
        row.kind = kind;
        row.hash = sha256_hex(secret);
        row.user_id = user_id;
        row.parent_id = parent;
        row.data = data;
        row.expires_at = lifetime_s > 0 ? now() + lifetime_s : 0;
        store->insert_token(row);
        return secret;
    }

    // ---- devices ----

    Response do_register(const Request& request, const json& body) {
        limit("register:" + request.peer_address, config.rate_public_per_min);
        const std::string kind = str(body, "kind");
        if (!kind.empty() && kind != "support")
            fail(422, "Непознат вид устройство.", "kind");
        std::string name = cut_chars(str(body, "name"), 120);
        if (name.empty())
            name = "Компютър";
        const std::string token = random_hex(32);
        DeviceRow device;
        device.token_hash = sha256_hex(token);
        device.name = name;
        device.platform = cut_chars(str(body, "platform"), 60);
        device.machine_id = cut_chars(str(body, "machine_id"), 80);
        device.app_version = cut_chars(str(body, "app_version"), 40);
        device.kind = kind;
        device.created_at = now();
        return transaction([&] {
            // Codes are never reused: closed temporary codes keep their row.
            for (int attempt = 0;; ++attempt) {
                char code[16];
                std::snprintf(code, sizeof code, "%09u", random_below(1000000000u));
                device.code = code;
                if (code[0] != '0' && !store->code_exists(device.code) &&
                    store->insert_device(device))
                    break;
                if (attempt > 100)
                    fail(503, "Няма свободен код. Опитайте отново.");
            }
            log(Level::info, "device_registered",
                {{"device", std::to_string(device.id)}, {"kind", kind.empty() ? "normal" : kind}});
            return Response{200,
                            {{"status", true},
                             {"code", device.code},
                             {"token", token},
                             {"device", device_record(device)}}};
        });
    }

    Response do_poll(const DeviceRow& self, const json& body) {
        std::int64_t ack = 0;
        if (auto it = body.find("ack"); it != body.end() && it->is_number_integer())
            ack = it->get<std::int64_t>();
        DeviceRow device = self;
        device.last_seen = now();
        device.app_version = cut_chars(str(body, "app_version"), 40);
        if (auto it = body.find("unattended"); it != body.end() && it->is_boolean())
            device.unattended = it->get<bool>();
        if (device.unattended != self.unattended)
            store->update_device(device);
        else
            store->touch_device(device.id, device.last_seen, device.app_version);
        if (ack > 0)
            store->drop_signals_upto(device.id, ack);
        json sessions = json::array();
        for (const auto& s : store->sessions_of(device.id, now() - config.final_keep_s))
            sessions.push_back(session_record(s, device.id));
        json signals = json::array();
        for (const auto& s : store->signals_after(device.id, ack)) {
            json record = {{"id", s.id}, {"session_id", s.session_id}, {"type", s.type}};
            if (!s.payload.empty())
                record["payload"] = json::parse(s.payload);
            signals.push_back(std::move(record));
        }
        json out = {{"status", true},
                    {"device", device_record(device)},
                    {"sessions", std::move(sessions)},
                    {"signals", std::move(signals)}};
        if (device.user_id)
            out["contacts"] = contacts_record(*device.user_id);
        return {200, std::move(out)};
    }

    Response do_update_device(DeviceRow device, const json& body) {
        if (auto it = body.find("name"); it != body.end()) {
            if (!it->is_string() || it->get<std::string>().empty())
                fail(422, "Името не може да е празно.", "name");
            device.name = cut_chars(it->get<std::string>(), 120);
        }
        if (auto it = body.find("unattended"); it != body.end()) {
            if (!it->is_boolean())
                fail(422, "Неправилна стойност.", "unattended");
            device.unattended = it->get<bool>();
        }
        store->update_device(device);
        return {200, {{"status", true}, {"device", device_record(device)}}};
    }

    DeviceRow device_for_code(const json& body) {
        const std::string code = str(body, "code");
        if (!is_code(code))
            fail(422, "Кодът трябва да е от девет цифри.", "code");
        auto target = store->device_by_code(code);
        if (!target || target->closed)
            fail(404, "Няма устройство с този код.");
        return *target;
    }

    Response do_lookup(const DeviceRow&, const json& body) {
        const DeviceRow target = device_for_code(body);
        return {200, {{"status", true}, {"peer", {{"code", target.code}, {"name", target.name}}}}};
    }

    void change_status(SessionRow& s, const std::string& status, const std::string& reason) {
        s.status = status;
        s.reason = reason;
        s.updated_at = now();
        store->update_session(s);
        for (std::int64_t party : {s.caller_id, s.host_id})
            if (auto device = store->device_by_id(party))
                notify(*device, "vurn.session", {{"id", s.id}, {"status", s.status}});
    }

    Response do_dial(const DeviceRow& self, const json& body) {
        const DeviceRow host = device_for_code(body);
        if (host.id == self.id)
            fail(422, "Това е кодът на това устройство.", "code");
        if (!online(host))
            fail(409, "Устройството с този код не е на линия.");
        store->touch_device(self.id, now(), self.app_version);
        // A second dial to the same device replaces the first.
        for (auto& open : store->sessions_of(self.id, now()))
            if (open.caller_id == self.id && open.host_id == host.id && !is_final(open.status))
                change_status(open, "ended", "redialed");
        SessionRow s;
        s.caller_id = self.id;
        s.host_id = host.id;
        s.status = "pending";
        s.kind = "control";
        s.created_at = s.updated_at = now();
        if (host.kind == "support")
            s.invite_id = host.invite_id;
        store->insert_session(s);
        notify(host, "vurn.session", {{"id", s.id}, {"status", s.status}});
        log(Level::info, "session_dialled",
            {{"session", std::to_string(s.id)},
             {"caller", std::to_string(self.id)},
             {"host", std::to_string(host.id)}});
        return {200, {{"status", true}, {"session", session_record(s, self.id)}}};
    }

    // Only a party may see a session; for anyone else it does not exist.
    SessionRow party_session(const DeviceRow& self, const std::string& id_text) {
        const auto id = parse_id(id_text);
        std::optional<SessionRow> s;
        if (id)
            s = store->session_by_id(*id);
        if (!s || (s->caller_id != self.id && s->host_id != self.id))
            fail(404, "Сесията не е намерена.");
        return *s;
    }

    Response do_session(const DeviceRow& self, const std::string& id) {
        const SessionRow s = party_session(self, id);
        return {200, {{"status", true}, {"session", session_record(s, self.id)}}};
    }

    static std::string reason_of(const json& payload, const char* fallback) {
        std::string reason;
        if (payload.is_object())
            reason = str(payload, "reason");
        reason = cut_chars(reason, 60);
        return reason.empty() ? fallback : reason;
    }

    void relay(const SessionRow& s, const DeviceRow& self, const std::string& type,
               const json& payload) {
        const std::int64_t other = s.host_id == self.id ? s.caller_id : s.host_id;
        SignalRow row;
        row.device_id = other;
        row.session_id = s.id;
        row.type = type;
        row.payload = payload.is_null() ? std::string() : payload.dump();
        row.created_at = now();
        store->insert_signal(row);
        if (auto device = store->device_by_id(other))
            notify(*device, "vurn.signal", {{"session_id", s.id}, {"type", type}});
    }

    Response do_signal(const DeviceRow& self, const std::string& id, const json& body) {
        SessionRow s = party_session(self, id);
        const std::string type = str(body, "type");
        if (std::find(std::begin(SIGNAL_TYPES), std::end(SIGNAL_TYPES), type) ==
            std::end(SIGNAL_TYPES))
            fail(422, "Непознат вид сигнал.", "type");
        json payload = nullptr;
        if (auto it = body.find("payload"); it != body.end() && !it->is_null()) {
            if (!it->is_object())
                fail(422, "Съдържанието на сигнала трябва да е обект.", "payload");
            payload = *it;
        }
        if (is_final(s.status))
            fail(409, "Сесията вече е приключила.");
        const bool host = s.host_id == self.id;
        auto require = [&](bool ok) {
            if (!ok)
                fail(409, "Сигналът не е уместен в това състояние на сесията.");
        };
        if (type == "offer" || type == "answer") {
            require(payload.is_object() && payload.value("type", "") == type &&
                    payload.contains("sdp") && payload["sdp"].is_string());
        }
        if (type == "accept") {
            require(host && s.status == "pending");
            change_status(s, "accepted", "");
        } else if (type == "reject") {
            require(host && (s.status == "pending" || s.status == "accepted"));
            payload = {{"reason", reason_of(payload, "rejected")}};
            change_status(s, "rejected", payload["reason"]);
        } else if (type == "offer") {
            require(!host && (s.status == "accepted" || s.status == "connecting"));
            change_status(s, "connecting", "");
        } else if (type == "answer") {
            require(host && s.status == "connecting");
        } else if (type == "connected") {
            require(!host && s.status == "connecting");
            change_status(s, "active", "");
        } else if (type == "bye") {
            payload = {{"reason", reason_of(payload, "closed_by_peer")}};
            change_status(s, "ended", payload["reason"]);
        }
        relay(s, self, type, payload);
        return {200, {{"status", true}, {"session", session_record(s, self.id)}}};
    }

    Response do_end(const DeviceRow& self, const std::string& id, const json& body) {
        SessionRow s = party_session(self, id);
        if (!is_final(s.status)) {
            const json payload = {{"reason", reason_of(body, "ended")}};
            change_status(s, "ended", payload["reason"]);
            relay(s, self, "bye", payload);
        }
        return {200, {{"status", true}, {"session", session_record(s, self.id)}}};
    }

    Response do_support_join(DeviceRow device, const json& body) {
        if (device.kind != "support")
            fail(422, "Само временен код може да приеме покана.");
        const std::string token = str(body, "token");
        std::optional<InviteRow> invite;
        if (token.size() == 8)
            invite = store->invite_by_token(token);
        if (!invite || (invite->expires_at > 0 && invite->expires_at < now()))
            fail(404, "Поканата не се намери.");
        device.invite_id = invite->id;
        store->update_device(device);
        return {200, {{"status", true}, {"invite", invite_record(*invite)}}};
    }

    Response do_support_close(DeviceRow device) {
        if (device.kind != "support")
            fail(422, "Само временен код може да бъде закрит.");
        for (auto& s : store->sessions_of(device.id, now()))
            if (!is_final(s.status)) {
                change_status(s, "ended", "support_closed");
                relay(s, device, "bye", {{"reason", "support_closed"}});
            }
        device.closed = true;
        store->update_device(device);
        log(Level::info, "support_closed", {{"device", std::to_string(device.id)}});
        return {200, {{"status", true}}};
    }

    Response do_realtime(const DeviceRow& device, const Request& request) {
        std::string host = config.public_host;
        if (host.empty()) {
            host = request.host;
            // Strip a port (and keep bracketed IPv6 literals whole).
            const auto colon = host.rfind(':');
            if (colon != std::string::npos && host.find(']', colon) == std::string::npos)
                host = host.substr(0, colon);
        }
        const bool tls = !config.tls_cert.empty();
        const std::string scheme =
            config.public_scheme.empty() ? (tls ? "https" : "http") : config.public_scheme;
        const int port = config.public_port ? config.public_port : config.listen_port;
        return {200,
                {{"status", true},
                 {"realtime",
                  {{"host", host},
                   {"port", port},
                   {"scheme", scheme},
                   {"key", config.push_key},
                   {"channel", channel_of(device.code)}}}}};
    }

    Response do_broadcast_auth(const DeviceRow& device, const json& body) {
        const std::string socket_id = str(body, "socket_id");
        const std::string channel = str(body, "channel_name");
        const auto dot = socket_id.find('.');
        if (socket_id.empty() || socket_id.size() > 40 || dot == std::string::npos)
            fail(422, "Неправилен socket_id.", "socket_id");
        // A device may listen only on its own channel.
        if (channel != channel_of(device.code))
            fail(403, "Нямате достъп до този канал.");
        return {200,
                {{"status", true},
                 {"auth", config.push_key + ":" +
                              hmac_sha256_hex(config.push_secret, socket_id + ":" + channel)}}};
    }

    Response do_unlink(DeviceRow device) {
        device.user_id.reset();
        store->update_device(device);
        return {200, {{"status", true}, {"device", device_record(device)}}};
    }

    // ---- accounts ----

    json token_response(const UserRow& user, const std::string& access, std::int64_t expires,
                        const std::string& refresh) {
        json out = {{"status", true},
                    {"access_token", access},
                    {"expires_at", expires},
                    {"user", {{"id", user.id}, {"name", user.name}, {"email", user.email}}}};
        if (!refresh.empty())
            out["refresh_token"] = refresh;
        return out;
    }

    bool check_password(const std::string& stored, const std::string& password) {
        hash_gate.enter();
        const bool ok = password_check(stored, password);
        hash_gate.leave();
        return ok;
    }

    Response do_login(const Request& request, const json& body) {
        limit("login:" + request.peer_address, config.rate_login_per_min);
        std::string email = str(body, "email");
        std::transform(email.begin(), email.end(), email.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::string password = str(body, "password");
        if (email.empty())
            fail(422, "Въведете имейл.", "email");
        if (password.empty())
            fail(422, "Въведете парола.", "password");
        limit("login-email:" + email, config.rate_login_per_min);
        std::optional<UserRow> user;
        {
            std::lock_guard lock(mutex);
            user = store->user_by_email(email);
        }
        // The slow check runs outside the store lock.
        const bool ok = check_password(user ? user->password_hash : dummy_hash, password) && user;
        if (!ok) {
            log(Level::info, "login_failed");
            fail(422, "Грешен имейл или парола.");
        }
        std::string rehashed;
        if (password_needs_rehash(user->password_hash))
            rehashed = password_hash(password);
        return transaction([&] {
            if (!rehashed.empty()) {
                user->password_hash = rehashed;
                store->update_user(*user);
            }
            if (!user->totp_secret.empty()) {
                const std::string challenge =
                    issue_token("challenge", user->id, 0, config.challenge_s);
                return Response{
                    200,
                    {{"status", true},
                     {"data",
                      {{"requires_2fa", true},
                       {"challenge_id", challenge},
                       {"methods", {{"totp", true}, {"email", true}, {"recovery", true}}}}}}};
            }
            log(Level::info, "login", {{"user", std::to_string(user->id)}});
            const std::string token = issue_token("login", user->id, 0, config.challenge_s);
            return Response{
                200,
                {{"status", true}, {"data", {{"requires_2fa", false}, {"access_token", token}}}}};
        });
    }

    TokenRow challenge_of(const json& body) {
        const std::string id = str(body, "challenge_id");
        auto row = id.empty() ? std::nullopt : store->token_by_hash("challenge", sha256_hex(id));
        if (!row || row->expires_at < now())
            fail(422, "Входът изтече. Започнете отначало.");
        return *row;
    }

    Response do_send_email_code(const Request& request, const json& body) {
        limit("email-code:" + request.peer_address, config.rate_login_per_min);
        char code[8];
        std::snprintf(code, sizeof code, "%06u", random_below(1000000));
        const UserRow user = transaction([&] {
            TokenRow challenge = challenge_of(body);
            challenge.data = sha256_hex(code);
            store->update_token(challenge);
            auto owner = store->user_by_id(challenge.user_id);
            if (!owner)
                fail(422, "Входът изтече. Започнете отначало.");
            return *owner;
        });
        const std::string uid = std::to_string(user.id);
        if (config.dev_codes)
            log(Level::info, "email_code_generated", {{"user", uid}, {"code", code}});
        else
            log(Level::info, "email_code_generated", {{"user", uid}});
        if (!config.smtp_host.empty()) {
            // Sent outside the store lock: the relay may be slow.
            try {
                smtp_send({config.smtp_host, config.smtp_port, config.smtp_from}, user.email,
                          "Код за вход",
                          std::string("Кодът ви за вход е ") + code +
                              ".\nВалиден е няколко минути.\n");
                log(Level::info, "email_code_sent", {{"user", uid}});
            } catch (const std::exception& e) {
                log(Level::warning, "email_code_not_sent", {{"user", uid}, {"error", e.what()}});
                fail(502, "Кодът не можа да бъде изпратен. Опитайте по-късно.");
            }
        }
        return Response{200, {{"status", true}, {"message", "Кодът е изпратен на имейла ви."}}};
    }

    bool check_totp(UserRow& user, const std::string& code) {
        std::string key;
        if (!base32_decode(user.totp_secret, key) || code.size() != 6)
            return false;
        const std::int64_t step = now() / 30;
        for (std::int64_t s = step - 1; s <= step + 1; ++s) {
            if (s <= user.totp_last_step)
                continue; // a code already used, or older
            if (equal_secret(totp_code(key, static_cast<std::uint64_t>(s)), code)) {
                user.totp_last_step = s;
                store->update_user(user);
                return true;
            }
        }
        return false;
    }

    Response do_verify_2fa(const Request& request, const json& body) {
        limit("verify:" + request.peer_address, config.rate_login_per_min);
        const std::string method = str(body, "method");
        std::string code = str(body, "code");
        code.erase(
            std::remove_if(code.begin(), code.end(), [](char c) { return c == ' ' || c == '-'; }),
            code.end());
        return transaction([&] {
            const TokenRow challenge = challenge_of(body);
            auto user = store->user_by_id(challenge.user_id);
            if (!user)
                fail(422, "Входът изтече. Започнете отначало.");
            bool ok = false;
            if (method == "totp") {
                ok = check_totp(*user, code);
            } else if (method == "email") {
                ok = !challenge.data.empty() && equal_secret(challenge.data, sha256_hex(code));
            } else if (method == "recovery") {
                std::string upper = code;
                std::transform(upper.begin(), upper.end(), upper.begin(),
                               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                auto row = store->token_by_hash("recovery", sha256_hex(upper));
                if (row && row->user_id == user->id) {
                    store->delete_token(row->id); // each code works once
                    ok = true;
                }
            } else {
                fail(422, "Непознат начин за потвърждение.", "method");
            }
            if (!ok) {
                log(Level::info, "second_factor_failed", {{"user", std::to_string(user->id)}});
                fail(422, "Кодът не е верен.", "code");
            }
            store->delete_token(challenge.id);
            log(Level::info, "login", {{"user", std::to_string(user->id)}, {"method", method}});
            const std::string token = issue_token("login", user->id, 0, config.challenge_s);
            return Response{200, {{"status", true}, {"data", {{"access_token", token}}}}};
        });
    }

    Response do_register_user_device(const Request& request, const json& body) {
        const UserAuth auth = authed_user(request, true);
        limit("user:" + std::to_string(auth.user.id), config.rate_user_per_min);
        // A sign-in token registers one device, once.
        if (auth.token.kind == "login")
            store->delete_token(auth.token.id);
        std::string name = cut_chars(str(body, "name"), 120);
        const std::string refresh = issue_token("refresh", auth.user.id, 0, 0, name);
        const auto row = store->token_by_hash("refresh", sha256_hex(refresh));
        const std::int64_t expires = now() + config.access_token_s;
        const std::string access =
            issue_token("access", auth.user.id, row->id, config.access_token_s);
        log(Level::info, "user_device_registered", {{"user", std::to_string(auth.user.id)}});
        return {201, token_response(auth.user, access, expires, refresh)};
    }

    Response do_renew(const Request& request, const json& body) {
        limit("renew:" + request.peer_address, config.rate_public_per_min);
        const std::string refresh = str(body, "refresh_token");
        auto row =
            refresh.empty() ? std::nullopt : store->token_by_hash("refresh", sha256_hex(refresh));
        std::optional<UserRow> user;
        if (row)
            user = store->user_by_id(row->user_id);
        if (!user)
            fail(401, "Входът е спрян. Влезте отново.");
        store->delete_tokens_of_parent(row->id);
        const std::int64_t expires = now() + config.access_token_s;
        const std::string access = issue_token("access", user->id, row->id, config.access_token_s);
        return {200, token_response(*user, access, expires, {})};
    }

    Response do_logout(const Request& request) {
        const UserAuth auth = authed_user(request, true);
        if (auth.token.parent_id) {
            store->delete_tokens_of_parent(auth.token.parent_id);
            store->delete_token(auth.token.parent_id);
        }
        store->delete_token(auth.token.id);
        log(Level::info, "logout", {{"user", std::to_string(auth.user.id)}});
        return {200, {{"status", true}}};
    }

    Response do_claim(const UserAuth& auth, const json& body) {
        const std::string token = str(body, "device_token");
        auto device = token.empty() ? std::nullopt : store->device_by_token_hash(sha256_hex(token));
        if (!device || device->closed)
            fail(422, "Устройството не е познато.", "device_token");
        device->user_id = auth.user.id;
        store->update_device(*device);
        log(Level::info, "device_claimed",
            {{"device", std::to_string(device->id)}, {"user", std::to_string(auth.user.id)}});
        return {200, {{"status", true}, {"device", device_record(*device)}}};
    }

    ContactRow own_contact(const UserAuth& auth, const std::string& id_text) {
        const auto id = parse_id(id_text);
        std::optional<ContactRow> c;
        if (id)
            c = store->contact_by_id(*id);
        if (!c || c->user_id != auth.user.id)
            fail(404, "Записът не е намерен.");
        return *c;
    }

    Response contacts_response(const UserAuth& auth) {
        return {200, {{"status", true}, {"contacts", contacts_record(auth.user.id)}}};
    }

    Response do_add_contact(const UserAuth& auth, const json& body) {
        const std::string code = str(body, "code");
        if (!is_code(code))
            fail(422, "Кодът трябва да е от девет цифри.", "code");
        const auto existing = store->contacts_of(auth.user.id);
        if (std::any_of(existing.begin(), existing.end(),
                        [&](const ContactRow& c) { return c.code == code; }))
            fail(422, "Този код вече е записан.", "code");
        if (existing.size() >= 500)
            fail(422, "Записаните кодове са твърде много.");
        ContactRow c;
        c.user_id = auth.user.id;
        c.code = code;
        c.alias = cut_chars(str(body, "alias"), 120);
        store->insert_contact(c);
        return contacts_response(auth);
    }

    Response route_user(const Request& request, const std::vector<std::string>& p,
                        const json& body) {
        const UserAuth auth = authed_user(request, false);
        limit("user:" + std::to_string(auth.user.id), config.rate_user_per_min);
        const std::string& m = request.method;
        if (p.size() == 4 && p[3] == "claim" && m == "POST")
            return do_claim(auth, body);
        if (p.size() == 3 && m == "GET")
            return contacts_response(auth);
        if (p.size() == 3 && m == "POST")
            return do_add_contact(auth, body);
        if (p.size() == 4 && p[2] == "contacts" && (m == "PUT" || m == "DELETE")) {
            ContactRow c = own_contact(auth, p[3]);
            if (m == "PUT") {
                c.alias = cut_chars(str(body, "alias"), 120);
                store->update_contact(c);
            } else {
                store->delete_contact(c.id);
            }
            return contacts_response(auth);
        }
        fail(404, "Няма такъв адрес.");
    }

    Response route_device(const Request& request, const std::vector<std::string>& p,
                          const json& body) {
        const DeviceRow self = authed_device(request);
        limit("device:" + std::to_string(self.id), config.rate_device_per_min);
        const std::string& m = request.method;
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
            if (what == "unlink" && m == "POST")
                return do_unlink(self);
        }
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

    Response route(const Request& request, const json& body) {
        const auto p = split_path(request.path);
        const std::string& m = request.method;
        auto path_is = [&](std::initializer_list<const char*> parts) {
            if (p.size() != parts.size())
                return false;
            std::size_t i = 0;
            for (const char* part : parts)
                if (p[i++] != part)
                    return false;
            return true;
        };
        if (m == "POST" && path_is({"api", "vurn", "register"}))
            return do_register(request, body);
        if (m == "POST" && path_is({"api", "auth", "login"}))
            return do_login(request, body);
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
        if (p.size() >= 3 && p[0] == "api" && p[1] == "vurn" &&
            (p[2] == "contacts" || (p[2] == "devices" && p.size() == 4 && p[3] == "claim")))
            return transaction([&] { return route_user(request, p, body); });
        if (p.size() >= 3 && p[0] == "api" && p[1] == "vurn")
            return transaction([&] { return route_device(request, p, body); });
        fail(404, "Няма такъв адрес.");
    }
};

Service::Service(Config config, std::unique_ptr<Store> store, Clock clock)
    : m_config(std::move(config)) {
    if (!clock)
        clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    if (m_config.push_secret.empty())
        m_config.push_secret = random_hex(32);
    m_impl = std::make_unique<Impl>(m_config, std::move(store), std::move(clock));
    m_impl->dummy_hash = password_hash(random_hex(16));
}

Service::~Service() = default;

void Service::set_notifier(std::function<void(const Notice&)> notifier) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->notifier = std::move(notifier);
}

std::string Service::channel_of(const std::string& code) {
    return "private-vurn.device." + code;
}

Response Service::handle(const Request& request) {
    json body = json::object();
    try {
        if (!request.body.empty()) {
            body = json::parse(request.body);
            if (!body.is_object())
                fail(400, "Тялото на заявката трябва да е JSON обект.");
        }
        return m_impl->route(request, body);
    } catch (const Fail& f) {
        json out = {{"status", false}, {"message", f.message}};
        if (!f.field.empty())
            out["errors"] = {{f.field, {f.message}}};
        return {f.status, std::move(out)};
    } catch (const json::exception&) {
        return {400, {{"status", false}, {"message", "Неправилна JSON заявка."}}};
    } catch (const std::exception& e) {
        log(Level::error, "request_failed", {{"path", request.path}, {"error", e.what()}});
        return {500, {{"status", false}, {"message", "Вътрешна грешка на сървъра."}}};
    }
}

void Service::sweep() {
    auto& impl = *m_impl;
    try {
        impl.transaction([&] {
            const std::int64_t now = impl.now();
            for (auto& s : impl.store->open_sessions()) {
                const auto caller = impl.store->device_by_id(s.caller_id);
                const auto host = impl.store->device_by_id(s.host_id);
                const std::int64_t gone_before = now - m_config.peer_gone_s;
                // A fresh device counts as present until its first poll is due.
                auto silent = [&](const std::optional<DeviceRow>& d) {
                    return !d || std::max(d->last_seen, d->created_at) < gone_before;
                };
                const bool gone = silent(caller) || silent(host);
                if (gone) {
                    impl.change_status(s, "failed", "peer_gone");
                } else if (s.status == "pending" && s.created_at < now - m_config.pending_s) {
                    impl.change_status(s, "failed", "timeout");
                }
            }
            // Signals nobody fetched within a day, and expired tokens, are of no use.
            impl.store->drop_signals_before(now - 86400);
            impl.store->drop_expired_tokens(now);
        });
    } catch (const std::exception& e) {
        log(Level::error, "sweep_failed", {{"error", e.what()}});
    }
}

Service::NewUser Service::add_user(const std::string& email_in, const std::string& name,
                                   const std::string& password) {
    std::string email = email_in;
    std::transform(email.begin(), email.end(), email.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (email.find('@') == std::string::npos || email.find_first_of("\r\n <>") != std::string::npos)
        throw std::runtime_error("not an e-mail address: " + email);
    if (password.size() < 8)
        throw std::runtime_error("the password needs at least 8 characters");
    UserRow user;
    user.email = email;
    user.name = name.empty() ? email.substr(0, email.find('@')) : name;
    user.password_hash = password_hash(password);
    return m_impl->transaction([&] {
        if (!m_impl->store->insert_user(user))
            throw std::runtime_error("an account with this e-mail exists: " + email);
        return NewUser{user.id};
    });
}

std::pair<std::string, std::vector<std::string>> Service::enable_totp(const std::string& email_in) {
    std::string email = email_in;
    std::transform(email.begin(), email.end(), email.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return m_impl->transaction([&] {
        auto user = m_impl->store->user_by_email(email);
        if (!user)
            throw std::runtime_error("no account with this e-mail: " + email);
        std::string key(20, '\0');
        const std::string hex = random_hex(20);
        for (std::size_t i = 0; i < 20; ++i)
            key[i] = static_cast<char>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
        user->totp_secret = base32_encode(key);
        user->totp_last_step = 0;
        m_impl->store->update_user(*user);
        m_impl->store->delete_tokens("recovery", user->id);
        std::vector<std::string> codes;
        for (int i = 0; i < 10; ++i) {
            const std::string code = random_alnum(10);
            TokenRow row;
            row.kind = "recovery";
            row.hash = sha256_hex(code);
            row.user_id = user->id;
            m_impl->store->insert_token(row);
            codes.push_back(code);
        }
        const std::string uri = "otpauth://totp/Quorl%20Vurn:" + email +
                                "?secret=" + user->totp_secret +
                                "&issuer=Quorl%20Vurn&digits=6&period=30";
        return std::make_pair(uri, codes);
    });
}

InviteRow Service::create_invite(const std::string& staff, const std::string& org,
                                 const std::string& message) {
    InviteRow invite;
    invite.staff = cut_chars(staff, 120);
    invite.org = cut_chars(org, 120);
    invite.message = cut_chars(message, 500);
    invite.created_at = m_impl->now();
    invite.expires_at = invite.created_at + std::int64_t{m_config.invite_days} * 86400;
    return m_impl->transaction([&] {
        for (int attempt = 0; attempt < 100; ++attempt) {
            invite.token = random_alnum(8);
            if (m_impl->store->insert_invite(invite))
                return invite;
        }
        throw std::runtime_error("no free invitation token");
    });
}

std::vector<DeviceRow> Service::list_devices() {
    return m_impl->transaction([&] { return m_impl->store->devices(); });
}

} // namespace rv
