// Who a limit counts: the client's address behind trusted proxies, and the sliding window of
// failures.

#include "proxy.h"
#include "ratelimit.h"
#include "service_process.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// One request as the proxy code sees it: it arrives from `peer` with `header` as its forwarded
// list, and `client` is the address that has to come out. `name` ends up in the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct Forwarded {
    const char* name;
    const char* peer;
    const char* header;
    const char* client;
};

class ClientAddress : public ::testing::TestWithParam<Forwarded> {};

TEST_P(ClientAddress, ComesFromTheHeaderOnlyThroughTrustedProxies) {
    const rv::TrustedProxies proxies({"loopback", "10.0.0.2", "2001:db8::7"});
    EXPECT_EQ(proxies.client_address(GetParam().peer, GetParam().header), GetParam().client);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientAddress,
    ::testing::Values(
        Forwarded{"untrusted_peer_forges", "198.51.100.9", "203.0.113.5", "198.51.100.9"},
        Forwarded{"untrusted_peer_claims_a_proxy", "198.51.100.9", "127.0.0.1", "198.51.100.9"},
        Forwarded{"trusted_proxy", "127.0.0.1", "203.0.113.5", "203.0.113.5"},
        Forwarded{"any_loopback_address", "127.0.0.53", "203.0.113.5", "203.0.113.5"},
        Forwarded{"listed_proxy", "10.0.0.2", "203.0.113.5", "203.0.113.5"},
        Forwarded{"unlisted_neighbour", "10.0.0.3", "203.0.113.5", "10.0.0.3"},
        Forwarded{"no_header", "127.0.0.1", "", "127.0.0.1"},
        Forwarded{"client_forged_left_part", "127.0.0.1", "1.1.1.1, 203.0.113.5", "203.0.113.5"},
        Forwarded{"chain_of_proxies", "127.0.0.1", "1.1.1.1, 203.0.113.5, 10.0.0.2", "203.0.113.5"},
        Forwarded{"all_trusted_leftmost", "127.0.0.1", "10.0.0.2, 127.0.0.1", "10.0.0.2"},
        Forwarded{"no_spaces", "127.0.0.1", "1.1.1.1,203.0.113.5,10.0.0.2", "203.0.113.5"},
        Forwarded{"spaces_and_empty_items", "127.0.0.1", " 203.0.113.5 ,\t, ", "203.0.113.5"},
        Forwarded{"ipv6_client", "::1", "2001:db8::1", "2001:db8::1"},
        Forwarded{"ipv6_proxy_in_chain", "127.0.0.1", "2001:db8::1, 2001:db8::7", "2001:db8::1"},
        Forwarded{"v4_mapped_peer", "::ffff:127.0.0.1", "203.0.113.5", "203.0.113.5"},
        Forwarded{"v4_mapped_entry", "127.0.0.1", "::ffff:203.0.113.5", "203.0.113.5"},
        Forwarded{"malformed_rightmost", "127.0.0.1", "203.0.113.5, bogus", "127.0.0.1"},
        Forwarded{"malformed_behind_a_proxy", "127.0.0.1", "bogus, 10.0.0.2", "10.0.0.2"},
        Forwarded{"with_a_port", "127.0.0.1", "203.0.113.5:4711", "127.0.0.1"},
        Forwarded{"obfuscated", "127.0.0.1", "unknown", "127.0.0.1"},
        Forwarded{"only_commas", "127.0.0.1", ",,", "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrustedProxies, RefuseWhatIsNotAnAddress) {
    // Host names, ranges, empty text and ports are refused when the list is built, so a mistyped
    // option shows up at once instead of silently trusting nobody.
    for (const char* bad : {"localhost", "10.0.0.0/8", "", "1.2.3.4:80"})
        EXPECT_THROW(rv::TrustedProxies({bad}), std::invalid_argument) << bad;
    EXPECT_FALSE(rv::TrustedProxies().trusts("127.0.0.1")) << "nobody by default";
}

// The limits by address over HTTP: each forwarded client has its own, unless the header comes
// from a peer that is not trusted.
std::string register_from(std::initializer_list<std::string> forwarded_for) {
    // The body is the same in all requests, so only the address can tell one client from another.
    const std::string body = R"({"name":"PC","machine_id":"M"})";
    std::string request = "POST /api/vurn/register HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/json\r\n";
    // Every element becomes a header line of its own, in the order given. One element with a comma
    // and two elements are thus two spellings of the same list.
    for (const auto& line : forwarded_for)
        request += "X-Forwarded-For: " + line + "\r\n";
    return request + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(ForwardedLimits, BehindATrustedProxyEachClientHasItsOwnLimit) {
    const rvtest::ServiceProcess service({"--trust-proxy", "loopback", "--rate-public", "1"});
    EXPECT_EQ(service.send_bytes(register_from({"203.0.113.5"})).status, 200);
    EXPECT_EQ(service.send_bytes(register_from({"203.0.113.5"})).status, 429);
    EXPECT_EQ(service.send_bytes(register_from({"9.9.9.9, 203.0.113.5"})).status, 429)
        << "a forged left part does not buy a new limit";
    EXPECT_EQ(service.send_bytes(register_from({"203.0.113.6"})).status, 200);
    // Header lines count as one list, the last line being the nearest hop.
    EXPECT_EQ(service.send_bytes(register_from({"203.0.113.7", "203.0.113.6"})).status, 429);
    EXPECT_EQ(service.send_bytes(register_from({"203.0.113.6", "203.0.113.7"})).status, 200);
}

TEST(ForwardedLimits, WithoutTrustTheHeaderIsIgnored) {
    // Both requests are charged to the connecting peer, so the second is refused although its
    // header names another client.
    const rvtest::ServiceProcess service({"--rate-public", "1"});
    EXPECT_EQ(service.send_bytes(register_from({"203.0.113.5"})).status, 200);
    EXPECT_EQ(service.send_bytes(register_from({"203.0.113.6"})).status, 429);
}

TEST(SlidingWindow, CountsOnlyTheEventsOfItsKeyWithinTheWindow) {
    rv::SlidingWindow window(10);
    // Times are handed in by the caller, so the test needs no clock and no sleeping.
    for (std::int64_t at : {0, 3, 9})
        window.add("alice", at);
    window.add("bob", 9);
    // Traced with a window of 10: at 9 all three events count, at 10 the one from 0 has gone, at
    // 13 the one from 3 has gone too. At 18 the event from 9 is 9 old and still counts; at 19 it
    // is 10 old and does not.
    struct Case {
        std::int64_t at;
        int alice;
    };
    // An event leaves the window once `window` time units have passed since it.
    for (const Case c : {Case{9, 3}, Case{10, 2}, Case{13, 1}, Case{18, 1}, Case{19, 0}})
        EXPECT_EQ(window.count("alice", c.at), c.alice) << "at " << c.at;
    EXPECT_EQ(window.count("bob", 18), 1);
    EXPECT_EQ(window.count("carol", 18), 0);

    // Tidying up on a later add keeps the keys that still have events in the window.
    window.add("bob", 25);
    // Bob's event from 9 is 16 old by now, so only the new one counts.
    EXPECT_EQ(window.count("bob", 25), 1);
    window.add("alice", 30);
    window.add("carol", 36);
    // Carol's add at 36 must not have dropped Alice's event from 30, which is 9 old here.
    EXPECT_EQ(window.count("alice", 39), 1);
    // The event would have counted until 40, so the 0 below comes from forgetting the key and not
    // from its age.
    window.forget("alice");
    EXPECT_EQ(window.count("alice", 39), 0);
}

} // namespace
