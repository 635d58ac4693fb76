/*
 * Counts answered requests and renders the totals in the Prometheus text format. Each path is
 * first reduced to one of a fixed set of routes, so that ids and made-up paths cannot create new
 * time series without end. Recording and rendering take the same mutex, so the request counts,
 * buckets and sum in one output belong together. The number of devices online is handed in by the
 * caller.
 */
#include "metrics.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

namespace rv {

namespace {

// The full set of route labels besides "other". A route the service gains must be added here in
// its reduced form, or its requests are counted under "other".
const std::set<std::string>& known_routes() {
    static const std::set<std::string> routes = {
        "/api/vurn/register",
        "/api/vurn/poll",
        "/api/vurn/device",
        "/api/vurn/lookup",
        "/api/vurn/sessions",
        "/api/vurn/sessions/:id",
        "/api/vurn/sessions/:id/signal",
        "/api/vurn/sessions/:id/end",
        "/api/vurn/realtime",
        "/api/vurn/relay",
        "/api/vurn/unlink",
        "/api/vurn/release/:product",
        "/api/vurn/support/join",
        "/api/vurn/support/close",
        "/api/vurn/broadcasting/auth",
        "/api/vurn/contacts",
        "/api/vurn/contacts/:id",
        "/api/vurn/devices/claim",
        "/api/auth/login",
        "/api/auth/send-2fa-email-code",
        "/api/auth/verify-2fa",
        "/api/auth/logout",
        "/api/dovix/devices",
        "/api/dovix/devices/token",
        "/web",
        "/releases",
    };
    return routes;
}

std::string number(double value) {
    char text[64];
    // Nine significant digits keep bounds short, 0.1 rather than 0.10000000000000001. The sum is
    // rounded likewise: 1234567.891234 prints as 1234567.89.
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

} // namespace

std::string route_of(const std::string& path) {
    // Both trees hold many files, so everything below them shares one label.
    if (path == "/web" || path.rfind("/web/", 0) == 0)
        return "/web";
    if (path.rfind("/releases/", 0) == 0)
        return "/releases";
    std::vector<std::string> parts;
    // Starts at 1 to step over the leading slash. Empty segments are dropped, so
    // "/api//vurn/poll/" counts as "/api/vurn/poll"; an empty path has no parts and ends as
    // "other".
    for (std::size_t start = 1; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    std::string route;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        // Only a segment made up wholly of digits is an id: "/api/vurn/sessions/42/signal" becomes
        // "/api/vurn/sessions/:id/signal".
        const bool id = !part.empty() && std::all_of(part.begin(), part.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
        // A product is a name and can't be told by its characters, so its place decides: the
        // fourth segment, after "release". This test comes before the one for ids, so a product of
        // digits only is still ":product". With i at 3, parts[2] exists.
        if (i == 3 && parts[2] == "release")
            route += "/:product";
        else
            route += id ? "/:id" : "/" + part;
    }
    return known_routes().count(route) ? route : "other";
}

void Metrics::request(const std::string& path, int status, double seconds) {
    const std::string route = route_of(path);
    // Finds the first bound not below the time, so a time equal to a bound falls into that bound's
    // bucket, as "le" demands. BOUNDS must be in ascending order for this search and for the
    // running totals in render.
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(BOUNDS.begin(), BOUNDS.end(), seconds) - BOUNDS.begin());
    std::lock_guard lock(m_mutex);
    ++m_requests[{route, status}];
    // A time above the last bound has no finite bucket to go to; m_count still includes it, and so
    // does the "+Inf" line.
    if (bucket < m_buckets.size())
        ++m_buckets[bucket];
    ++m_count;
    m_sum += seconds;
}

std::string Metrics::render(std::size_t devices_online) const {
    std::string out;
    out += "# HELP vurn_requests_total HTTP requests answered, by route and status.\n";
    out += "# TYPE vurn_requests_total counter\n";
    std::lock_guard lock(m_mutex);
    // The route needs no escaping inside the quotes, because route_of returns only names from the
    // fixed set or "other".
    for (const auto& [key, count] : m_requests)
        out += "vurn_requests_total{route=\"" + key.first + "\",code=\"" +
               std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
    out += "# HELP vurn_request_duration_seconds Time from a request read to its answer.\n";
    out += "# TYPE vurn_request_duration_seconds histogram\n";
    // Each request was counted in one bucket only, while the format wants every bucket to include
    // the smaller ones: counts of 3, 2 and 0 are written as 3, 5 and 5.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < BOUNDS.size(); ++i) {
        cumulative += m_buckets[i];
        out += "vurn_request_duration_seconds_bucket{le=\"" + number(BOUNDS[i]) + "\"} " +
               std::to_string(cumulative) + "\n";
    }
    // Written from m_count, so this bucket equals the count line below, as a histogram requires.
    out += "vurn_request_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(m_count) + "\n";
    out += "vurn_request_duration_seconds_sum " + number(m_sum) + "\n";
    out += "vurn_request_duration_seconds_count " + std::to_string(m_count) + "\n";
    out += "# HELP vurn_devices_online Devices that polled this instance within the online time.\n";
    out += "# TYPE vurn_devices_online gauge\n";
    out += "vurn_devices_online " + std::to_string(devices_online) + "\n";
    out += "# HELP vurn_push_sockets Push sockets open on this instance.\n";
    out += "# TYPE vurn_push_sockets gauge\n";
    out += "vurn_push_sockets " + std::to_string(m_push_sockets.load()) + "\n";
    out += "# HELP vurn_fanout_messages_total Push hints to and from the other instances.\n";
    out += "# TYPE vurn_fanout_messages_total counter\n";
    out += "vurn_fanout_messages_total{direction=\"sent\"} " +
           std::to_string(m_fanout_sent.load()) + "\n";
    out += "vurn_fanout_messages_total{direction=\"received\"} " +
           std::to_string(m_fanout_received.load()) + "\n";
    out += "vurn_fanout_messages_total{direction=\"dropped\"} " +
           std::to_string(m_fanout_dropped.load()) + "\n";
    return out;
}

} // namespace rv
