/*
 * Table-driven tests that feed ICE server JSON through rtc::ice_servers and rtc::relay_servers,
 * and timed byte counts through rtc::Meter. The first parser keeps STUN URLs and falls back to the
 * default list in appenv; the second keeps TURN URLs with their credential and has no fallback.
 * The default list is process-wide state, so the test that replaces it must put it back. The meter
 * runs on a clock set by hand, so its windows close at exact times.
 */
#include "app/appenv.h"
#include "link/peer.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// Malformed JSON, or JSON whose top level is not an array, gives an empty array, so a typo in a
// case acts like "nothing".
QJsonArray parse(const char* json) {
    return QJsonDocument::fromJson(json).array();
}

struct ServersCase {
    const char* name;
    const char* ice;
    QList<QStringList> expected; // empty inner list: the default STUN list
};

class IceServers : public testing::TestWithParam<ServersCase> {};

TEST_P(IceServers, KeepOnlyStunAndFallBackToTheDefaults) {
    QList<QStringList> expected = GetParam().expected;
    // The defaults are looked up when the test runs, so the comparison follows whatever list
    // appenv holds at that moment.
    for (QStringList& urls : expected)
        if (urls.isEmpty())
            urls = appenv::STUN_SERVERS;
    QList<QStringList> got;
    for (const rtc::IceServer& server : rtc::ice_servers(parse(GetParam().ice)))
        got.append(server.urls);
    EXPECT_EQ(got, expected);
}

// Filtering is per entry: in the last case the first entry keeps only "stun:ok:1", since 7 is no
// string and the upper-case and stuns schemes do not count; the next two entries give nothing, and
// the fourth stays a server of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, IceServers,
    testing::Values(
        ServersCase{"nothing", "[]", {{}}},
        ServersCase{"turn_only",
                    R"([{"urls":["turn:relay.example:3478"],"username":"u","credential":"c"}])",
                    {{}}},
        ServersCase{"eight_stun_urls_keep_six",
                    R"([{"urls":["stun:a:1","stun:b:2","stun:c:3","stun:d:4","stun:e:5",
                                 "stun:f:6","stun:g:7","stun:h:8"]}])",
                    {{"stun:a:1", "stun:b:2", "stun:c:3", "stun:d:4", "stun:e:5", "stun:f:6"}}},
        ServersCase{
            "text_urls", R"([{"urls":"stun:one.example:3478"}])", {{"stun:one.example:3478"}}},
        ServersCase{"mixed_schemes_and_junk",
                    R"([{"urls":["turns:x:5349","stun:ok:1",7,"STUN:upper:2","stuns:s:3"]},
                        "not an object", {"urls":{"a":1}}, {"urls":["stun:second:9"]}])",
                    {{"stun:ok:1"}, {"stun:second:9"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IceServers, EmptyDefaultListGivesNoServers) {
    // A lone comma makes a default list with no entries; the fallback must then give no server at
    // all, not a server without URLs.
    qputenv("QUORL_VURN_STUN", ",");
    appenv::init({});
    EXPECT_TRUE(rtc::ice_servers(parse(R"([{"urls":"turn:x:1"}])")).isEmpty());
    qunsetenv("QUORL_VURN_STUN");
    appenv::init({});
    EXPECT_FALSE(rtc::ice_servers({}).isEmpty());
}

struct RelayCase {
    const char* name;
    const char* relay;
    QList<rtc::RelayServer> expected;
};

using T = rtc::RelayServer::Transport;

class RelayServers : public testing::TestWithParam<RelayCase> {};

TEST_P(RelayServers, TakeTurnUrlsWithTheirCredential) {
    EXPECT_EQ(rtc::relay_servers(parse(GetParam().relay)), GetParam().expected);
}

// A missing port becomes 3478 for turn and 5349 for turns, and a missing transport means UDP or
// TLS by scheme. "turn::9" has no host and is skipped, IPv6 brackets are stripped, and the fifth
// URL is cut off.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayServers,
    testing::Values(
        RelayCase{"nothing", "[]", {}},
        RelayCase{"every_transport_and_default_ports",
                  R"([{"urls":["turn:10.1.2.3?transport=udp","turn:rv.example:3478?transport=tcp",
                               "turns:rv.example:443?transport=tcp","turns:rv.example"],
                       "username":"1700000600:7","credential":"pw=="}])",
                  {{"10.1.2.3", 3478, T::Udp, "1700000600:7", "pw=="},
                   {"rv.example", 3478, T::Tcp, "1700000600:7", "pw=="},
                   {"rv.example", 443, T::Tls, "1700000600:7", "pw=="},
                   {"rv.example", 5349, T::Tls, "1700000600:7", "pw=="}}},
        RelayCase{"stun_and_junk_skipped_text_urls_taken",
                  R"([{"urls":["stun:s:1","turn::9",5],"username":"a","credential":"b"},
                      "junk", {"urls":"turn:[fd00::1]:3479","username":"c","credential":"d"}])",
                  {{"fd00::1", 3479, T::Udp, "c", "d"}}},
        RelayCase{"at_most_four",
                  R"([{"urls":["turn:a","turn:b","turn:c","turn:d","turn:e"],
                       "username":"u","credential":"p"}])",
                  {{"a", 3478, T::Udp, "u", "p"},
                   {"b", 3478, T::Udp, "u", "p"},
                   {"c", 3478, T::Udp, "u", "p"},
                   {"d", 3478, T::Udp, "u", "p"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MeterStep {
    double at;
    qint64 bytes;
    bool frame_done;
    double kbps;
    double fps;
};

struct MeterCase {
    const char* name;
    std::vector<MeterStep> steps;
};

class MeterWindows : public testing::TestWithParam<MeterCase> {};

TEST_P(MeterWindows, RatesChangeOnlyWhenAWindowCloses) {
    double now = 100.0;
    // The meter reads the clock through a reference to `now`, so a step must set the time before
    // it calls add().
    rtc::Meter meter([&now] { return now; });
    for (const MeterStep& s : GetParam().steps) {
        now = s.at;
        meter.add(s.bytes, s.frame_done);
        EXPECT_DOUBLE_EQ(meter.kbps(), s.kbps) << "at " << s.at;
        EXPECT_DOUBLE_EQ(meter.fps(), s.fps) << "at " << s.at;
    }
}

// The step that closes a window counts in it. In new_window_starts_empty the close at 101.0 gives
// 1000 * 8 / 1 s = 8 kbit/s, 101.5 still shows it, and at 102.0 the next 1000 bytes and 2 frames
// over 1 s give 8 and 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeterWindows,
    testing::Values(MeterCase{"zero_until_the_first_second",
                              {{100.2, 1000, true, 0, 0}, {100.9, 1000, true, 0, 0}}},
                    // 3000 bytes and 2 frames over 1.5 s: 16 kbit/s, 1.333 frames/s.
                    MeterCase{"window_closes_after_one_second",
                              {{100.5, 1000, true, 0, 0}, {101.5, 2000, true, 16.0, 2.0 / 1.5}}},
                    MeterCase{"new_window_starts_empty",
                              {{101.0, 1000, false, 8.0, 0},
                               {101.5, 500, true, 8.0, 0},
                               {102.0, 500, true, 8.0, 2.0}}},
                    MeterCase{"long_gap_averages_over_it",
                              {{101.0, 2000, true, 16.0, 1.0}, {109.0, 0, false, 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
