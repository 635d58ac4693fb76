#pragma once
// Token buckets per caller key: `per_minute` requests a minute on average, bursts up to the same.

#include <cstdint>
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

} // namespace rv
