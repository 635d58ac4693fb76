// Invitations: a temporary support code takes one, and is closed when support is over.

#include "service_impl.h"

#include "crypto.h"
#include "log.h"

#include <algorithm>
#include <stdexcept>

namespace rv {

Response Service::Impl::do_support_join(DeviceRow device, const json& body) {
    if (device.kind != "support")
        fail(422, "Само временен код може да приеме покана.");
    device = lock_device(device.id);
    const std::string token = str(body, "token");
    std::optional<InviteRow> invite;
    // create_invite draws tokens of eight characters, so any other length is refused without a
    // look-up.
    if (token.size() == 8)
        invite = store->invite_by_token(token);
    // An expires_at of 0 means no expiry. Unknown and expired invitations get the same answer.
    if (!invite || (invite->expires_at > 0 && invite->expires_at < now()))
        fail(404, "Поканата не се намери.");
    device.invite_id = invite->id;
    store->update_device(device);
    return {200, {{"status", true}, {"invite", invite_record(*invite)}}};
}

// Ends the sessions still open, tells each peer with a "bye" and marks the code closed, after
// which device_for_code refuses it. The row itself stays.
Response Service::Impl::do_support_close(DeviceRow device) {
    if (device.kind != "support")
        fail(422, "Само временен код може да бъде закрит.");
    device = lock_device(device.id);
    // Every lock first, sessions in id order and then the peers' signals in id order, as other
    // transactions take them: no two wait for each other.
    std::vector<SessionRow> open;
    // The status is tested twice: on the list, to avoid locking finished sessions, and again on
    // the locked row, since a session may have ended in between.
    for (const auto& s : store->sessions_of(device.id, now()))
        if (!is_final(s.status))
            if (SessionRow fresh = lock_session(s.id); !is_final(fresh.status))
                open.push_back(std::move(fresh));
    std::vector<std::int64_t> peers;
    // The peer is whichever side is not this device: with host 7 and caller 9, closing 7 notifies
    // 9.
    for (const auto& s : open)
        peers.push_back(s.host_id == device.id ? s.caller_id : s.host_id);
    std::sort(peers.begin(), peers.end());
    for (const std::int64_t peer : peers)
        store->lock(Lock::inbox, peer);
    for (auto& s : open) {
        change_status(s, "ended", "support_closed");
        relay(s, device, "bye", {{"reason", "support_closed"}});
    }
    device.closed = true;
    store->update_device(device);
    log(Level::info, "support_closed", {{"device", std::to_string(device.id)}});
    return {200, {{"status", true}}};
}

InviteRow Service::create_invite(const std::string& staff, const std::string& org,
                                 const std::string& message) {
    require_utf8("the staff name", staff);
    require_utf8("the organisation", org);
    require_utf8("the message", message);
    InviteRow invite;
    invite.staff = cut_chars(staff, 120);
    invite.org = cut_chars(org, 120);
    invite.message = cut_chars(message, 500);
    invite.created_at = m_impl->now();
    // Days become seconds: 7 days add 604800. Widening invite_days first keeps the product from
    // overflowing an int.
    invite.expires_at = invite.created_at + std::int64_t{m_config.invite_days} * 86400;
    return m_impl->transaction([&] {
        for (int attempt = 0; attempt < 100; ++attempt) {
            invite.token = random_alnum(8);
            // A token already taken makes the insert fail and another is drawn, up to 100 times.
            if (m_impl->store->insert_invite(invite))
                return invite;
        }
        throw std::runtime_error("no free invitation token");
    });
}

} // namespace rv
