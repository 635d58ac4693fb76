/*
 * Builds the short-lived TURN login that the parties of a session present to the relay, and
 * screens relay URLs by their form. relay_servers has relay_credential make one user name and
 * password and offers them for all the configured URLs; nothing is kept between calls.
 */
#include "relay.h"

#include "crypto.h"

namespace rv {

RelayCredential relay_credential(std::string_view secret, std::int64_t expires_at,
                                 std::string_view name) {
    RelayCredential out;
    out.username = std::to_string(expires_at) + ":" + std::string(name);
    out.credential = hmac_sha1_base64(secret, out.username);
    return out;
}

nlohmann::json relay_servers(const std::vector<std::string>& urls, std::string_view secret,
                             int lifetime_s, std::int64_t now, std::string_view name) {
    nlohmann::json list = nlohmann::json::array();
    if (urls.empty() || secret.empty())
        return list;
    const RelayCredential c = relay_credential(secret, now + lifetime_s, name);
    list.push_back({{"urls", urls}, {"username", c.username}, {"credential", c.credential}});
    return list;
}

bool is_relay_url(std::string_view url) {
    std::string_view rest;
    if (url.rfind("turn:", 0) == 0)
        rest = url.substr(5);
    else if (url.rfind("turns:", 0) == 0)
        rest = url.substr(6);
    else
        return false;
    // What follows the scheme must not begin with a port, a query or a path: "turn:example"
    // passes, "turn::3478" and "turn:?transport=udp" do not.
    return !rest.empty() && rest.front() != ':' && rest.front() != '?' && rest.front() != '/';
}

} // namespace rv
