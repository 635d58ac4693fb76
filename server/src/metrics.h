#pragma once
// What the operator's monitoring reads (--metrics): requests by route and status, their latency as
// a histogram, and the gauges of this instance, in the Prometheus text format.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace rv {

// A request's route with its ids taken out ("/api/vurn/sessions/:id/signal"), or "other": the
// labels stay few whatever paths callers make up.
std::string route_of(const std::string& path);

class Metrics {
public:
    // From any thread, once a request has been answered.
    void request(const std::string& path, int status, double seconds);
    void fanout_sent() { m_fanout_sent.fetch_add(1, std::memory_order_relaxed); }
    void fanout_received() { m_fanout_received.fetch_add(1, std::memory_order_relaxed); }
    void fanout_dropped() { m_fanout_dropped.fetch_add(1, std::memory_order_relaxed); }
    void push_opened() { m_push_sockets.fetch_add(1, std::memory_order_relaxed); }
    void push_closed() { m_push_sockets.fetch_sub(1, std::memory_order_relaxed); }

    std::string render(std::size_t devices_online) const;

    // Upper bounds of the latency buckets, in seconds.
    static constexpr std::array<double, 14> BOUNDS = {
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, int>, std::uint64_t> m_requests;
    std::array<std::uint64_t, BOUNDS.size()> m_buckets{}; // not cumulative here
    std::uint64_t m_count = 0;
    double m_sum = 0;
    std::atomic<std::uint64_t> m_fanout_sent{0};
    std::atomic<std::uint64_t> m_fanout_received{0};
    std::atomic<std::uint64_t> m_fanout_dropped{0};
    std::atomic<std::int64_t> m_push_sockets{0};
};

} // namespace rv
