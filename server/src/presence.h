#pragma once
// When each device last polled, kept in memory and written to the store in batches: a poll every
// few seconds from every device would otherwise be a database write each. A restart loses at
// most one batch, which the devices' next polls put back.

#include "store.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace rv {

class Presence {
public:
    using Seen = SeenRow;

    // From any thread. A poll, which reports the device's version.
    void seen(std::int64_t device_id, std::int64_t at, const std::string& app_version);
    // Another call of the device: its time only. The version stays the one of its latest poll,
    // `stored` (the database's) when it has not polled since start.
    void active(std::int64_t device_id, std::int64_t at, const std::string& stored);
    // The latest poll seen since start; none when the device has not polled since.
    std::optional<std::int64_t> last_seen(std::int64_t device_id) const;
    // What changed since the last batch; the caller writes it, and gives it back with
    // put_back() when that failed. Entries an earlier batch wrote that are older than
    // `forget_before` go: the database has them, and devices that come and go (temporary
    // support codes) would otherwise pile up here.
    std::vector<Seen> take_batch(std::int64_t forget_before);
    void put_back(const std::vector<Seen>& batch);
    std::size_t size() const;
    // Devices seen at or after `since`.
    std::size_t count_since(std::int64_t since) const;

private:
    struct Entry {
        std::int64_t at = 0;
        std::string app_version;
        bool written = true;
    };
    void record(Entry& entry, std::int64_t at, const std::string& app_version);

    mutable std::mutex m_mutex;
    std::unordered_map<std::int64_t, Entry> m_entries;
};

} // namespace rv
