#pragma once
// Token buckets per caller key: `per_minute` requests a minute on average, bursts up to the same.
// And sliding windows of events per key.

#include "store.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace rv {

class RateLimiter {
public:
    // True when the caller may go on; `now_ms` is a monotonic time.
    bool allow(const std::string& key, int per_minute, std::int64_t now_ms);

    // From now on the buckets are the ones every instance shares (set before the first call).
    // Tokens come from them in portions of a twentieth of a minute's worth, kept here for a few
    // seconds: a caller spread over several instances never gets more than its limit, and a
    // device polling its usual few times a minute costs the database a call every few minutes.
    void share(SharedState* shared) { m_shared = shared; }

private:
    struct Bucket {
        double tokens = 0;
        std::int64_t at_ms = 0;
        int per_minute = 0;
    };
    struct Lease {
        int tokens = 0;
        std::int64_t until_ms = 0;   // unused tokens go back to nobody after this
        std::int64_t refused_ms = 0; // refused until then without asking again
    };
    bool allow_shared(const std::string& key, int per_minute, std::int64_t now_ms);

    std::mutex m_mutex;
    std::unordered_map<std::string, Bucket> m_buckets;
    std::unordered_map<std::string, Lease> m_leases;
    std::int64_t m_pruned_ms = 0;
    SharedState* m_shared = nullptr;
};

// Events per key over a sliding window, for failures that must stay few whatever their source
// (wrong second-factor codes of one account). Times and the window in one unit of the caller's.
class SlidingWindow {
public:
    explicit SlidingWindow(std::int64_t window) : m_window(window) {}
    // Events kept where every instance sees them, under `prefix` + key; the unit is seconds then.
    void share(SharedState* shared, std::string prefix) {
        m_shared = shared;
        m_prefix = std::move(prefix);
    }
    // The events of `key` in the window that ends at `now`.
    int count(const std::string& key, std::int64_t now);
    void add(const std::string& key, std::int64_t now);
    void forget(const std::string& key);

private:
    void drop_old(std::deque<std::int64_t>& events, std::int64_t now) const;

    const std::int64_t m_window;
    std::mutex m_mutex;
    std::unordered_map<std::string, std::deque<std::int64_t>> m_events;
    std::int64_t m_pruned = 0;
    SharedState* m_shared = nullptr;
    std::string m_prefix;
};

} // namespace rv
