#pragma once
// Where a request comes from when reverse proxies stand in front of the service: the TCP peer,
// unless that peer is a proxy we trust; then the address the proxies recorded in X-Forwarded-For.
// The header is written by whoever sends it, so only the part our own proxies appended counts.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rv {

class TrustedProxies {
public:
    TrustedProxies() = default;
    // Each entry an IPv4 or IPv6 address, or "loopback" (127.0.0.0/8 and ::1). Throws
    // std::invalid_argument naming the first entry that is neither.
    explicit TrustedProxies(const std::vector<std::string>& entries);

    bool trusts(std::string_view address) const;
    // `peer` when it is not trusted. Otherwise the right-most address of `forwarded_for` (the
    // header's lines joined by commas) that is not itself a trusted proxy; when an entry is not an
    // address, the last trusted hop before it, since nothing further left can be believed; when
    // every entry is trusted, the left-most.
    std::string client_address(const std::string& peer, std::string_view forwarded_for) const;

private:
    bool m_loopback = false;
    std::set<std::string> m_addresses; // in the form normal() writes
};

} // namespace rv
