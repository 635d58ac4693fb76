#include "presence.h"

#include <iterator>

namespace rv {

void Presence::record(Entry& entry, std::int64_t at, const std::string& app_version) {
    if (at < entry.at)
        return; // a call answered late on another thread
    if (at == entry.at && app_version == entry.app_version)
        return;
    entry.at = at;
    entry.app_version = app_version;
    entry.written = false;
}

void Presence::seen(std::int64_t device_id, std::int64_t at, const std::string& app_version) {
    std::lock_guard lock(m_mutex);
    record(m_entries[device_id], at, app_version);
}

void Presence::active(std::int64_t device_id, std::int64_t at, const std::string& stored) {
    std::lock_guard lock(m_mutex);
    auto [it, fresh] = m_entries.try_emplace(device_id);
    // The stored version lags behind a poll not written yet: writing it back would undo that poll.
    record(it->second, at, fresh ? stored : it->second.app_version);
}

std::optional<std::int64_t> Presence::last_seen(std::int64_t device_id) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(device_id);
    if (it == m_entries.end())
        return std::nullopt;
    return it->second.at;
}

std::vector<Presence::Seen> Presence::take_batch(std::int64_t forget_before) {
    std::vector<Seen> batch;
    std::lock_guard lock(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        Entry& entry = it->second;
        if (entry.written) {
            // Written by a batch that finished (a failed one was put back): the stored time is
            // this one.
            it = entry.at < forget_before ? m_entries.erase(it) : std::next(it);
            continue;
        }
        batch.push_back({it->first, entry.at, entry.app_version});
        entry.written = true;
        ++it;
    }
    return batch;
}

void Presence::put_back(const std::vector<Seen>& batch) {
    std::lock_guard lock(m_mutex);
    for (const auto& seen : batch) {
        const auto it = m_entries.find(seen.device_id);
        // A newer poll since is unwritten already.
        if (it != m_entries.end() && it->second.at == seen.at)
            it->second.written = false;
    }
}

std::size_t Presence::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

std::size_t Presence::count_since(std::int64_t since) const {
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    for (const auto& [id, entry] : m_entries)
        count += entry.at >= since ? 1 : 0;
    return count;
}

} // namespace rv
