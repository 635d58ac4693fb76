#pragma once
// When each device last polled, kept in memory and written to the store in batches: a poll every
// few seconds from every device would otherwise be a database write each. A restart loses at
// most one batch, which the devices' next polls put back.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace rv {

class Presence {
public:
    struct Seen {
        std::int64_t device_id = 0;
        std::int64_t at = 0;
        std::string app_version;
    };

    // From any thread.
    void seen(std::int64_t device_id, std::int64_t at, const std::string& app_version);
    // The latest poll seen since start; none when the device has not polled since.
    std::optional<std::int64_t> last_seen(std::int64_t device_id) const;
    // What changed since the last batch; the caller writes it, and gives it back with
    // put_back() when that failed.
    std::vector<Seen> take_batch();
    void put_back(const std::vector<Seen>& batch);

private:
    struct Entry {
        std::int64_t at = 0;
        std::string app_version;
        bool written = true;
    };
    mutable std::mutex m_mutex;
    std::unordered_map<std::int64_t, Entry> m_entries;
};

} // namespace rv
