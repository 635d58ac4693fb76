#pragma once
// Token buckets per caller key: `per_minute` requests a minute on average, bursts up to the same.
// And sliding windows of events per key.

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

private:
    struct Bucket {
        double tokens = 0;
        std::int64_t at_ms = 0;
        int per_minute = 0;
    };
    std::mutex m_mutex;
    std::unordered_map<std::string, Bucket> m_buckets;
    std::int64_t m_pruned_ms = 0;
};

// Events per key over a sliding window, for failures that must stay few whatever their source
// (wrong second-factor codes of one account). Times and the window in one unit of the caller's.
class SlidingWindow {
public:
    explicit SlidingWindow(std::int64_t window) : m_window(window) {}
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
};

} // namespace rv
