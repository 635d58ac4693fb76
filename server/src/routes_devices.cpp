// Devices: registration, polling, the device's own record and its link to an account.

#include "service_impl.h"

#include "crypto.h"
#include "log.h"

#include <cstdio>

namespace rv {

// Creates a device with a nine-digit code, which others use to find it, and a secret token. The
// token appears in this answer alone, as the store keeps its hash. An empty `kind` is a normal
// device; "support" is a temporary code, the sort that do_support_join and do_support_close
// accept.
Response Service::Impl::do_register(const Request& request, const json& body) {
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
            // A draw such as 1234567 prints as "001234567" and is refused for its leading zero.
            // insert_device has the last word, as another registration may take the code after
            // code_exists has looked.
            if (code[0] != '0' && !store->code_exists(device.code) && store->insert_device(device))
                break;
            // Attempts count from 0, so this gives up after 102 failed draws.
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

// Takes in the device's state and answers with its sessions, signals and contacts. `view`, when
// given, holds sessions and signals already read and replaces those two store reads. The same code
// serves a poll that only reads: store.writing() decides whether anything is saved.
Response Service::Impl::do_poll(const DeviceRow& self, const json& body, const PollView* view) {
    // The highest signal id the client is done with. A missing or non-integer value leaves 0,
    // which drops nothing.
    std::int64_t ack = 0;
    if (auto it = body.find("ack"); it != body.end() && it->is_number_integer())
        ack = it->get<std::int64_t>();
    DeviceRow device = self;
    std::optional<bool> unattended;
    if (auto it = body.find("unattended"); it != body.end() && it->is_boolean())
        unattended = it->get<bool>();
    // As a read (Impl::poll_writes said there is nothing to write) the store is left alone.
    const bool changes = unattended && *unattended != self.unattended && store.writing();
    // The locked row replaces the caller's copy, so that update_device does not write back fields
    // changed since that copy was read.
    if (changes)
        device = lock_device(self.id);
    device.last_seen = now();
    device.app_version = cut_chars(str(body, "app_version"), 40);
    const bool was = device.unattended;
    if (unattended)
        device.unattended = *unattended;
    seen(device, device.app_version);
    // `was` comes from the locked row, so if another request has already made the same change
    // nothing is written. A new last_seen or app_version alone does not lead to update_device.
    if (changes && device.unattended != was)
        store->update_device(device);
    // Signals are dropped only once acknowledged. Those after `ack` are still there for the next
    // poll, so a lost answer loses none of them.
    if (ack > 0 && store.writing())
        store->drop_signals_upto(device.id, ack);
    if (offline_elsewhere(self))
        shared_limits->touch_device({device.id, device.last_seen, device.app_version});
    json sessions = json::array();
    for (const auto& s :
         view ? view->sessions : store->sessions_of(device.id, now() - config.final_keep_s))
        sessions.push_back(session_record(s, device.id));
    json signals = json::array();
    for (const auto& s :
         view ? view->signals : store->signals_after(device.id, ack, config.poll_signal_bytes)) {
        json record = {{"id", s.id}, {"session_id", s.session_id}, {"type", s.type}};
        // The payload is stored as JSON text; parsing it nests it in the answer as a value, not as
        // a quoted string.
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

// Fields absent from the body keep their values. Both are checked before the one update, so a bad
// `unattended` also leaves a new name unsaved.
Response Service::Impl::do_update_device(DeviceRow device, const json& body) {
    device = lock_device(device.id);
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

// A closed code gets the same answer as one that was never given out.
DeviceRow Service::Impl::device_for_code(const json& body) {
    const std::string code = str(body, "code");
    if (!is_code(code))
        fail(422, "Кодът трябва да е от девет цифри.", "code");
    auto target = store->device_by_code(code);
    if (!target || target->closed)
        fail(404, "Няма устройство с този код.");
    return *target;
}

// Only the code and name are returned, not the full device record, since the caller has shown no
// more than knowledge of the code.
Response Service::Impl::do_lookup(const DeviceRow&, const json& body) {
    const DeviceRow target = device_for_code(body);
    return {200, {{"status", true}, {"peer", {{"code", target.code}, {"name", target.name}}}}};
}

Response Service::Impl::do_unlink(DeviceRow device) {
    device = lock_device(device.id);
    device.user_id.reset();
    store->update_device(device);
    return {200, {{"status", true}, {"device", device_record(device)}}};
}

// The device's token shows that the caller holds the device; knowing its code is not enough. A
// link to another account is replaced.
Response Service::Impl::do_claim(const UserAuth& auth, const json& body) {
    const std::string token = str(body, "device_token");
    auto device = token.empty() ? std::nullopt : store->device_by_token_hash(sha256_hex(token));
    if (!device || device->closed)
        fail(422, "Устройството не е познато.", "device_token");
    device = lock_device(device->id);
    device->user_id = auth.user.id;
    store->update_device(*device);
    log(Level::info, "device_claimed",
        {{"device", std::to_string(device->id)}, {"user", std::to_string(auth.user.id)}});
    return {200, {{"status", true}, {"device", device_record(*device)}}};
}

std::vector<DeviceRow> Service::list_devices() {
    auto rows = m_impl->transaction([&] { return m_impl->store->devices(); });
    // The stored last_seen can lag, because do_poll does not save it each time, so the service's
    // own value is put in its place.
    for (auto& row : rows)
        row.last_seen = m_impl->last_seen(row);
    return rows;
}

} // namespace rv
