#pragma once
// Relay (TURN) servers handed to the two parties of a session: coturn's shared-secret mode
// ("use-auth-secret"), where a credential is a user name "EXPIRY:NAME" and, as its password,
// the Base64 HMAC-SHA1 of that name keyed with the secret. coturn checks both and refuses the
// credential after EXPIRY (Unix seconds); nothing needs storing on either server.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rv {

struct RelayCredential {
    std::string username;
    std::string credential;
};

RelayCredential relay_credential(std::string_view secret, std::int64_t expires_at,
                                 std::string_view name);

// The session record's "relay" list: one ICE server object with every URL and a credential for
// `name` valid until now + lifetime_s. Empty when no relay or no secret is configured.
nlohmann::json relay_servers(const std::vector<std::string>& urls, std::string_view secret,
                             int lifetime_s, std::int64_t now, std::string_view name);

// True for "turn:" and "turns:" URLs with a host (what --turn accepts).
bool is_relay_url(std::string_view url);

} // namespace rv
