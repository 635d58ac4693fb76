// Sessions: dialling, the session's state, and the signals its two parties exchange.

#include "service_impl.h"

#include "log.h"

#include <algorithm>
#include <iterator>

namespace rv {

namespace {

constexpr const char* SIGNAL_TYPES[] = {"accept", "reject", "offer", "answer", "connected", "bye"};

std::string reason_of(const json& payload, const char* fallback) {
    std::string reason;
    if (payload.is_object())
        reason = str(payload, "reason");
    reason = cut_chars(reason, 60);
    return reason.empty() ? fallback : reason;
}

} // namespace

void Service::Impl::change_status(SessionRow& s, const std::string& status,
                                  const std::string& reason) {
    s.status = status;
    s.reason = reason;
    s.updated_at = now();
    store->update_session(s);
    for (std::int64_t party : {s.caller_id, s.host_id})
        if (auto device = store->device_by_id(party))
            notify(*device, "vurn.session", {{"id", s.id}, {"status", s.status}});
}

Response Service::Impl::do_dial(const DeviceRow& self, const json& body) {
    const DeviceRow host = device_for_code(body);
    if (host.id == self.id)
        fail(422, "Това е кодът на това устройство.", "code");
    if (!online(host))
        fail(409, "Устройството с този код не е на линия.");
    active(self);
    // A second dial to the same device replaces the first; the caller's lock keeps two dials of
    // it from both finding none.
    lock_device(self.id);
    for (const auto& listed : store->sessions_of(self.id, now()))
        if (listed.caller_id == self.id && listed.host_id == host.id && !is_final(listed.status))
            if (SessionRow open = lock_session(listed.id); !is_final(open.status))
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
SessionRow Service::Impl::party_session(const DeviceRow& self, const std::string& id_text) {
    const auto id = parse_id(id_text);
    std::optional<SessionRow> s;
    if (id) {
        // A call that changes it holds it until its commit.
        if (store.writing())
            store->lock(Lock::session, *id);
        s = store->session_by_id(*id);
    }
    if (!s || (s->caller_id != self.id && s->host_id != self.id))
        fail(404, "Сесията не е намерена.");
    return *s;
}

Response Service::Impl::do_session(const DeviceRow& self, const std::string& id) {
    const SessionRow s = party_session(self, id);
    return {200, {{"status", true}, {"session", session_record(s, self.id)}}};
}

void Service::Impl::relay(SessionRow& s, const DeviceRow& self, const std::string& type,
                          const json& payload) {
    const std::int64_t other = s.host_id == self.id ? s.caller_id : s.host_id;
    SignalRow row;
    row.device_id = other;
    row.session_id = s.id;
    row.type = type;
    row.payload = payload.is_null() ? std::string() : payload.dump();
    row.created_at = now();
    const auto bytes = static_cast<std::int64_t>(row.payload.size());
    // A session's last word always passes: it ends the session, so nothing can follow it. The call
    // is one transaction, so a refusal here also undoes the status change made before.
    if (type != "bye" && type != "reject") {
        if (config.session_signals > 0 && s.signal_count >= config.session_signals)
            fail(413, "Сесията изпрати твърде много сигнали.");
        if (config.session_signal_bytes > 0 &&
            s.signal_bytes + bytes > static_cast<std::int64_t>(config.session_signal_bytes))
            fail(413, "Сигналите на сесията надхвърлиха допустимия обем.");
    }
    // Ids of one recipient's signals commit in order: a poll that acknowledged a newer one
    // must not have an older one appear behind it.
    store->lock(Lock::inbox, other);
    store->insert_signal(row);
    s.signal_count += 1;
    s.signal_bytes += bytes;
    store->update_session(s);
    if (auto device = store->device_by_id(other))
        notify(*device, "vurn.signal", {{"session_id", s.id}, {"type", type}});
}

Response Service::Impl::do_signal(const DeviceRow& self, const std::string& id, const json& body) {
    SessionRow s = party_session(self, id);
    const std::string type = str(body, "type");
    if (std::find(std::begin(SIGNAL_TYPES), std::end(SIGNAL_TYPES), type) == std::end(SIGNAL_TYPES))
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

Response Service::Impl::do_end(const DeviceRow& self, const std::string& id, const json& body) {
    SessionRow s = party_session(self, id);
    if (!is_final(s.status)) {
        const json payload = {{"reason", reason_of(body, "ended")}};
        change_status(s, "ended", payload["reason"]);
        relay(s, self, "bye", payload);
    }
    return {200, {{"status", true}, {"session", session_record(s, self.id)}}};
}

void Service::sweep() {
    auto& impl = *m_impl;
    try {
        if (impl.now() - impl.last_batch >= m_config.last_seen_batch_s)
            impl.write_last_seen();
    } catch (const std::exception& e) {
        log(Level::error, "last_seen_batch_failed", {{"error", e.what()}});
    }
    try {
        impl.transaction([&] {
            const std::int64_t now = impl.now();
            // Why a session should fail now; null when it should not.
            auto verdict = [&](const SessionRow& s) -> const char* {
                if (is_final(s.status))
                    return nullptr;
                const auto caller = impl.store->device_by_id(s.caller_id);
                const auto host = impl.store->device_by_id(s.host_id);
                const std::int64_t gone_before = now - m_config.peer_gone_s;
                // A fresh device counts as present until its first poll is due.
                auto silent = [&](const std::optional<DeviceRow>& d) {
                    return !d || std::max(impl.last_seen(*d), d->created_at) < gone_before;
                };
                if (silent(caller) || silent(host))
                    return "peer_gone";
                if (s.status == "pending" && s.created_at < now - m_config.pending_s)
                    return "timeout";
                return nullptr;
            };
            for (const auto& listed : impl.store->open_sessions()) {
                if (!verdict(listed))
                    continue;
                // Decided again under its lock: a party may have changed it meanwhile.
                SessionRow s = impl.lock_session(listed.id);
                if (const char* reason = verdict(s))
                    impl.change_status(s, "failed", reason);
            }
            // Signals nobody fetched within a day, and expired tokens, are of no use.
            impl.store->drop_signals_before(now - 86400);
            impl.store->drop_expired_tokens(now);
        });
    } catch (const std::exception& e) {
        log(Level::error, "sweep_failed", {{"error", e.what()}});
    }
}

} // namespace rv
