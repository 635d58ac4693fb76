#include "ratelimit.h"

#include <algorithm>
#include <iterator>

namespace rv {

bool RateLimiter::allow(const std::string& key, int per_minute, std::int64_t now_ms) {
    if (per_minute <= 0)
        return true;
    if (m_shared)
        return allow_shared(key, per_minute, now_ms);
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

bool RateLimiter::allow_shared(const std::string& key, int per_minute, std::int64_t now_ms) {
    constexpr std::int64_t LEASE_MS = 10000;
    {
        std::lock_guard lock(m_mutex);
        if (now_ms - m_pruned_ms > 60000) {
            m_pruned_ms = now_ms;
            for (auto it = m_leases.begin(); it != m_leases.end();)
                it = it->second.until_ms < now_ms && it->second.refused_ms < now_ms
                         ? m_leases.erase(it)
                         : std::next(it);
        }
        Lease& lease = m_leases[key];
        if (lease.refused_ms > now_ms)
            return false;
        if (lease.tokens > 0 && lease.until_ms > now_ms) {
            --lease.tokens;
            return true;
        }
    }
    // Outside the lock: the other keys need not wait for the database. Two threads asking for
    // one key at once take two portions, which only makes the limit stricter.
    const int portion = std::max(1, per_minute / 20);
    const int granted = m_shared->take(key, per_minute, portion);
    std::lock_guard lock(m_mutex);
    Lease& lease = m_leases[key];
    if (granted <= 0) {
        // Until one token has come back: a caller over its limit does not cost a query each.
        lease.refused_ms = now_ms + std::max<std::int64_t>(1, 60000 / per_minute);
        return false;
    }
    lease.tokens = granted - 1;
    lease.until_ms = now_ms + LEASE_MS;
    return true;
}

void SlidingWindow::drop_old(std::deque<std::int64_t>& events, std::int64_t now) const {
    while (!events.empty() && events.front() <= now - m_window)
        events.pop_front();
}

int SlidingWindow::count(const std::string& key, std::int64_t now) {
    if (m_shared)
        return m_shared->count_events(m_prefix + key, m_window);
    std::lock_guard lock(m_mutex);
    auto it = m_events.find(key);
    if (it == m_events.end())
        return 0;
    drop_old(it->second, now);
    return static_cast<int>(it->second.size());
}

void SlidingWindow::add(const std::string& key, std::int64_t now) {
    if (m_shared) {
        m_shared->add_event(m_prefix + key);
        return;
    }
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
    if (m_shared) {
        m_shared->forget_events(m_prefix + key);
        return;
    }
    std::lock_guard lock(m_mutex);
    m_events.erase(key);
}

} // namespace rv
