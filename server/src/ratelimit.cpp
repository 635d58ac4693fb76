#include "ratelimit.h"

#include <algorithm>
#include <iterator>

namespace rv {

bool RateLimiter::allow(const std::string& key, int per_minute, std::int64_t now_ms) {
    if (per_minute <= 0)
        return true;
    std::lock_guard lock(m_mutex);
    const double capacity = per_minute;
    const double per_ms = per_minute / 60000.0;
    // Full buckets carry no information: drop them now and then so the map stays small.
    if (now_ms - m_pruned_ms > 60000) {
        m_pruned_ms = now_ms;
        for (auto it = m_buckets.begin(); it != m_buckets.end();) {
            const Bucket& b = it->second;
            if (b.tokens + static_cast<double>(now_ms - b.at_ms) * (b.per_minute / 60000.0) >=
                b.per_minute)
                it = m_buckets.erase(it);
            else
                ++it;
        }
    }
    auto [it, fresh] = m_buckets.try_emplace(key);
    Bucket& bucket = it->second;
    if (fresh || bucket.per_minute != per_minute) {
        bucket.per_minute = per_minute;
        bucket.tokens = capacity;
        bucket.at_ms = now_ms;
    }
    bucket.tokens =
        std::min(capacity, bucket.tokens + static_cast<double>(now_ms - bucket.at_ms) * per_ms);
    bucket.at_ms = now_ms;
    if (bucket.tokens < 1.0)
        return false;
    bucket.tokens -= 1.0;
    return true;
}

void SlidingWindow::drop_old(std::deque<std::int64_t>& events, std::int64_t now) const {
    while (!events.empty() && events.front() <= now - m_window)
        events.pop_front();
}

int SlidingWindow::count(const std::string& key, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    auto it = m_events.find(key);
    if (it == m_events.end())
        return 0;
    drop_old(it->second, now);
    return static_cast<int>(it->second.size());
}

void SlidingWindow::add(const std::string& key, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    // Keys whose events all left the window carry nothing: drop them now and then.
    if (now - m_pruned > m_window) {
        m_pruned = now;
        for (auto it = m_events.begin(); it != m_events.end();) {
            drop_old(it->second, now);
            it = it->second.empty() ? m_events.erase(it) : std::next(it);
        }
    }
    m_events[key].push_back(now);
}

void SlidingWindow::forget(const std::string& key) {
    std::lock_guard lock(m_mutex);
    m_events.erase(key);
}

} // namespace rv
