#pragma once
// Peer connections for tests: host candidates on 127.0.0.1 only, no public STUN servers.

#include "app/appenv.h"
#include "link/peer.h"

#include <gtest/gtest.h>

namespace testing_support {

// Register once per test program: testing::AddGlobalTestEnvironment(new NoStun).
struct NoStun : testing::Environment {
    void SetUp() override {
        qputenv("QUORL_VURN_STUN", ",");
        appenv::init({});
    }
};

inline rtc::PeerOptions loopback() {
    rtc::PeerOptions o;
    o.local_addresses = {QStringLiteral("127.0.0.1")};
    return o;
}

} // namespace testing_support
