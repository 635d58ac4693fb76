#include "presence.h"

namespace rv {

void Presence::seen(std::int64_t device_id, std::int64_t at, const std::string& app_version) {
    std::lock_guard lock(m_mutex);
    Entry& entry = m_entries[device_id];
    if (at < entry.at)
        return; // a poll answered late on another thread
    if (at == entry.at && app_version == entry.app_version)
        return;
    entry.at = at;
    entry.app_version = app_version;
    entry.written = false;
}

std::optional<std::int64_t> Presence::last_seen(std::int64_t device_id) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(device_id);
    if (it == m_entries.end())
        return std::nullopt;
    return it->second.at;
}

std::vector<Presence::Seen> Presence::take_batch() {
    std::vector<Seen> batch;
    std::lock_guard lock(m_mutex);
    for (auto& [id, entry] : m_entries) {
        if (entry.written)
            continue;
        batch.push_back({id, entry.at, entry.app_version});
        entry.written = true;
    }
    return batch;
}

void Presence::put_back(const std::vector<Seen>& batch) {
    std::lock_guard lock(m_mutex);
    for (const auto& seen : batch) {
        Entry& entry = m_entries[seen.device_id];
        // A newer poll since is unwritten already.
        if (entry.at == seen.at)
            entry.written = false;
    }
}

} // namespace rv
