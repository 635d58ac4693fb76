#include "proxy.h"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <stdexcept>

namespace rv {

namespace ip = boost::asio::ip;

namespace {

// An address in one spelling: IPv4-mapped IPv6 addresses (a dual-stack socket's view of IPv4
// peers) as plain IPv4.
std::optional<ip::address> parse(std::string_view text) {
    boost::system::error_code ec;
    const ip::address address = ip::make_address(text, ec);
    if (ec)
        return std::nullopt;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

TrustedProxies::TrustedProxies(const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
        if (entry == "loopback") {
            m_loopback = true;
            continue;
        }
        const auto address = parse(entry);
        if (!address)
            throw std::invalid_argument("not an address: " + entry);
        m_addresses.insert(address->to_string());
    }
}

bool TrustedProxies::trusts(std::string_view text) const {
    const auto address = parse(text);
    if (!address)
        return false;
    return (m_loopback && address->is_loopback()) || m_addresses.count(address->to_string()) > 0;
}

std::string TrustedProxies::client_address(const std::string& peer,
                                           std::string_view forwarded_for) const {
    if (!trusts(peer))
        return peer;
    std::string client = parse(peer)->to_string();
    // Each proxy appends the address it took the request from: read from the right, from what
    // our own proxies wrote towards what the client may have made up.
    std::size_t end = forwarded_for.size();
    for (;;) {
        const auto comma = end == 0 ? std::string_view::npos : forwarded_for.rfind(',', end - 1);
        const std::size_t start = comma == std::string_view::npos ? 0 : comma + 1;
        const std::string_view entry = trimmed(forwarded_for.substr(start, end - start));
        if (!entry.empty()) {
            const auto address = parse(entry);
            if (!address)
                break;
            client = address->to_string();
            if (!trusts(client))
                break;
        }
        if (comma == std::string_view::npos)
            break;
        end = comma;
    }
    return client;
}

} // namespace rv
