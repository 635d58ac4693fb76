// Who a limit counts: the sliding window of failures.

#include "ratelimit.h"

#include <gtest/gtest.h>

namespace {

TEST(SlidingWindow, CountsOnlyTheEventsOfItsKeyWithinTheWindow) {
    rv::SlidingWindow window(10);
    for (std::int64_t at : {0, 3, 9})
        window.add("alice", at);
    window.add("bob", 9);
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
    EXPECT_EQ(window.count("bob", 25), 1);
    window.add("alice", 30);
    window.add("carol", 36);
    EXPECT_EQ(window.count("alice", 39), 1);
    window.forget("alice");
    EXPECT_EQ(window.count("alice", 39), 0);
}

} // namespace
