#pragma once
// What the service's route files share: the request failure, the small readers of request bodies,
// and Service::Impl, whose handlers live in one routes_*.cpp file per group of calls.

#include "presence.h"
#include "service.h"
#include "wire.h"
#include "workpool.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace rv {

using nlohmann::json;

// Thrown by a handler; Service::handle turns it into the error body.
struct Fail {
    int status;
    std::string message;
    std::string field; // set for input errors: the body names the field in `errors`
};

[[noreturn]] inline void fail(int status, std::string message, std::string field = {}) {
    throw Fail{status, std::move(message), std::move(field)};
}

bool is_final(const std::string& status);
// The first `limit` Unicode characters of UTF-8 text.
std::string cut_chars(const std::string& text, std::size_t limit);
// A device code: nine digits.
bool is_code(const std::string& code);
// A row id from a path part.
std::optional<std::int64_t> parse_id(const std::string& text);
// For the administration commands: throws std::runtime_error naming `what` unless `text` is UTF-8.
void require_utf8(const char* what, const std::string& text);

// The store connections: the first writer, readers lent out one per concurrent read, and on a
// shared database more writers lent out one per concurrent transaction. `->` is the connection of
// the transaction or read running on this thread (the first writer outside both).
class Connections {
public:
    explicit Connections(std::unique_ptr<Store> writer) : m_writer(std::move(writer)) {}
    Store* operator->() const { return t_current ? t_current : m_writer.get(); }
    bool writing() const { return !t_current || t_writing; }
    Store& writer() const { return *m_writer; }

    // A reader for one read; null when the store has none (reads then take the writer's turn).
    std::unique_ptr<Store> borrow();
    void give_back(std::unique_ptr<Store> reader);
    // A writer of its own for one transaction; null when the store has none (the transaction
    // then takes the first writer's turn). Throws when a new one cannot be opened.
    std::unique_ptr<Store> borrow_writer();
    void give_back_writer(std::unique_ptr<Store> writer);

    // Makes `store` the connection of this thread while it lives.
    class Use {
    public:
        Use(Store* store, bool writing) : m_previous(t_current), m_was_writing(t_writing) {
            t_current = store;
            t_writing = writing;
        }
        ~Use() {
            t_current = m_previous;
            t_writing = m_was_writing;
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        Store* m_previous;
        bool m_was_writing;
    };

private:
    static thread_local Store* t_current;
    static thread_local bool t_writing;
    std::unique_ptr<Store> m_writer;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Store>> m_idle;
    std::vector<std::unique_ptr<Store>> m_idle_writers;
    bool m_no_readers = false;
    bool m_no_writers = false;
};

struct Service::Impl {
    Config& config;
    Connections store;
    Presence presence;
    Clock clock;
    std::mutex mutex;            // one transaction at a time on the first writer
    std::int64_t last_batch = 0; // when last-seen times were last written
    std::atomic<bool> reader_failing{false};
    // Limits and times every instance on a shared database holds together; null on a private one.
    std::unique_ptr<SharedState> shared_limits;
    bool shared_store = false; // other instances read the last-seen times this one writes
    RateLimiter limiter;
    SlidingWindow challenge_misses{config.challenge_s};          // by challenge row id
    SlidingWindow account_misses{config.second_factor_window_s}; // by user id
    std::string dummy_hash; // checked for unknown e-mails, so that timing tells nothing
    std::function<void(const Notice&)> notifier;
    // The notices of the transaction running on this thread, sent after its commit.
    static inline thread_local std::vector<Notice>* t_notices = nullptr;
    std::function<void()> hash_hook;
    // Last: its threads run jobs that use the members above, so it goes first.
    WorkPool hash_pool{config.hash_threads, static_cast<std::size_t>(config.hash_queue)};

    Impl(Config& c, std::unique_ptr<Store> s, Clock k)
        : config(c), store(std::move(s)), clock(std::move(k)) {}

    std::int64_t now() const { return clock(); }

    // The error answer for the exception in flight.
    Response failure(const Request& request);
    template <typename F> auto guard(const Request& request, F&& work) -> decltype(work()) {
        try {
            return work();
        } catch (...) {
            return failure(request);
        }
    }

    // A connection to write on for one transaction: one of its own on a shared database, where
    // transactions run side by side under their row locks; else the first writer, one at a time.
    class WriterTurn {
    public:
        explicit WriterTurn(Impl& impl) : m_impl(impl) {
            if (impl.shared_store) {
                try {
                    m_own = impl.store.borrow_writer();
                } catch (const std::exception&) {
                    // Out of connections or descriptors: the first writer's turn instead.
                }
            }
            if (!m_own)
                m_lock = std::unique_lock(impl.mutex);
        }
        ~WriterTurn() {
            if (m_own)
                m_impl.store.give_back_writer(std::move(m_own));
        }
        WriterTurn(const WriterTurn&) = delete;
        WriterTurn& operator=(const WriterTurn&) = delete;
        Store& store() const { return m_own ? *m_own : m_impl.store.writer(); }

    private:
        Impl& m_impl;
        std::unique_ptr<Store> m_own;
        std::unique_lock<std::mutex> m_lock;
    };

    // Runs `work` in one store transaction; its notices go out after the commit.
    template <typename F> auto transaction(F&& work) {
        using Result = decltype(work());
        std::vector<Notice> sent;
        std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
        {
            const WriterTurn turn(*this);
            Store& writer = turn.store();
            const Connections::Use use(&writer, true);
            std::vector<Notice>* const outer = t_notices;
            t_notices = &sent;
            struct Restore {
                std::vector<Notice>* outer;
                ~Restore() { t_notices = outer; }
            } restore{outer};
            writer.begin();
            try {
                if constexpr (std::is_void_v<Result>)
                    work();
                else
                    result.emplace(work());
                writer.commit();
            } catch (...) {
                writer.rollback();
                throw;
            }
        }
        send(sent);
        if constexpr (!std::is_void_v<Result>)
            return std::move(*result);
    }

    // Runs `work`, which only reads and notifies nobody, in one snapshot beside other reads and
    // the writer.
    template <typename F> auto read(F&& work) -> decltype(work()) {
        std::unique_ptr<Store> reader = borrow_reader();
        if (!reader)
            return transaction(std::forward<F>(work));
        struct Return {
            Connections& pool;
            std::unique_ptr<Store>& reader;
            ~Return() { pool.give_back(std::move(reader)); }
        } give_back{store, reader};
        const Connections::Use use(reader.get(), false);
        reader->begin();
        try {
            auto result = work();
            reader->commit();
            return result;
        } catch (...) {
            reader->rollback();
            throw;
        }
    }

    // A reader, or none when the store has none or a new one cannot be opened now (out of
    // descriptors, say): the read then takes the writer's turn rather than failing.
    std::unique_ptr<Store> borrow_reader();

    // The row of a device, a session or an account's lock taken and read again under it: what a
    // handler read before may have changed meanwhile in another transaction. A device gone or
    // closed fails 401, a session gone 404.
    DeviceRow lock_device(std::int64_t id);
    SessionRow lock_session(std::int64_t id);
    void lock_user(std::int64_t id);

    // Last-seen times: the stored one or a newer poll not written yet.
    std::int64_t last_seen(const DeviceRow& d) const;
    // A poll, with the version it reports.
    void seen(const DeviceRow& d, const std::string& app_version);
    // Whether the other instances on a shared database, which read the stored last-seen time and
    // not this one's memory, take the device for offline: then its poll writes its time at once
    // (one statement beside the transactions) instead of with the next batch. Polling steadily,
    // a device never is (its interval and one batch stay under the online time), so only a
    // device coming online costs a write.
    bool offline_elsewhere(const DeviceRow& d) const;
    // Another call that counts as a sign of life (dialling).
    void active(const DeviceRow& d);
    // Writes the last-seen times that changed, in one transaction.
    void write_last_seen();

    // service.cpp: notices, limits, records, authentication and the router.
    void send(const std::vector<Notice>& sent);
    void notify(const DeviceRow& device, const char* event, json data);
    void limit(const std::string& key, int per_minute);

    json user_record(std::optional<std::int64_t> user_id);
    json device_record(const DeviceRow& d);
    json invite_record(const InviteRow& v);
    json ice_record();
    json session_record(const SessionRow& s, std::int64_t viewer);
    bool online(const DeviceRow& d) const;
    json contacts_record(std::int64_t user_id);

    struct UserAuth {
        UserRow user;
        TokenRow token;
    };
    DeviceRow authed_device(const Request& request);
    UserAuth authed_user(const Request& request, bool login_ok);

    Response route_user(const Request& request, const std::vector<std::string>& p,
                        const json& body);
    Response route_device(const Request& request, const std::vector<std::string>& p,
                          const json& body);
    Response device_call(const Request& request, const DeviceRow& self,
                         const std::vector<std::string>& p, const json& body);
    // Device calls that may run as a read; a poll only while it has nothing to write.
    static bool reads_only(const Request& request, const std::vector<std::string>& p);
    // `first_signal`: the oldest signal stored for the device (0: none).
    static bool poll_writes(const DeviceRow& self, const json& body, std::int64_t first_signal);
    // A poll as a read, its reads in one go; empty when it has something to write.
    std::optional<Response> read_poll(const Request& request, const json& body);
    // Empty when `done` answers later.
    std::optional<Response> route(const Request& request, const json& body, const Done& done);

    // routes_devices.cpp: registration, polling, the device's own record and its account link.
    Response do_register(const Request& request, const json& body);
    // `view`: what the poll answers from, read already; null: read here.
    Response do_poll(const DeviceRow& self, const json& body, const PollView* view = nullptr);
    Response do_update_device(DeviceRow device, const json& body);
    DeviceRow device_for_code(const json& body);
    Response do_lookup(const DeviceRow&, const json& body);
    Response do_unlink(DeviceRow device);
    Response do_claim(const UserAuth& auth, const json& body);

    // routes_sessions.cpp: dialling, the session's state and the signals between its parties.
    void change_status(SessionRow& s, const std::string& status, const std::string& reason);
    Response do_dial(const DeviceRow& self, const json& body);
    SessionRow party_session(const DeviceRow& self, const std::string& id_text);
    Response do_session(const DeviceRow& self, const std::string& id);
    void relay(SessionRow& s, const DeviceRow& self, const std::string& type, const json& payload);
    Response do_signal(const DeviceRow& self, const std::string& id, const json& body);
    Response do_end(const DeviceRow& self, const std::string& id, const json& body);

    // routes_accounts.cpp: sign-in, the second factor, account tokens and saved contacts.
    std::string issue_token(const char* kind, std::int64_t user_id, std::int64_t parent,
                            std::int64_t lifetime_s, const std::string& data = {});
    bool check_password(const std::string& stored, const std::string& password);
    void do_login(const Request& request, const json& body, const Done& done);
    Response finish_login(std::optional<UserRow> user, const std::string& password);
    TokenRow challenge_of(const json& body);
    Response do_send_email_code(const Request& request, const json& body);
    bool check_totp(UserRow& user, const std::string& code);
    Response do_verify_2fa(const Request& request, const json& body);
    Response do_register_user_device(const Request& request, const json& body);
    Response do_renew(const Request& request, const json& body);
    Response do_logout(const Request& request);
    ContactRow own_contact(const UserAuth& auth, const std::string& id_text);
    Response contacts_response(const UserAuth& auth);
    Response do_add_contact(const UserAuth& auth, const json& body);
    Response do_rename_contact(const UserAuth& auth, const std::string& id, const json& body);
    Response do_delete_contact(const UserAuth& auth, const std::string& id);

    // routes_invites.cpp: temporary support codes and the invitations they take.
    Response do_support_join(DeviceRow device, const json& body);
    Response do_support_close(DeviceRow device);

    // routes_releases.cpp: the newest release of a product and its file.
    Response do_release(const Request& request, const std::string& product);
    // routes_web.cpp: one file of the web viewer.
    Response do_web_file(const std::string& name);
    Response do_release_file(const Request& request, const std::string& id,
                             const std::string& name);

    // routes_push.cpp: where the push socket is and who may listen on a channel.
    Response do_realtime(const DeviceRow& device, const Request& request);
    Response do_relay(const DeviceRow& device);
    Response do_broadcast_auth(const DeviceRow& device, const json& body);
};

} // namespace rv
