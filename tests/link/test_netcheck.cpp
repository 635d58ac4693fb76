#include "app/aio.h"
#include "link/netcheck.h"
#include "link/stack/sdp.h"
#include "support/test_support.h"

#include <QUdpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

using rtc::Reach;
using rtc::sdp::Candidate;

struct ClassifyCase {
    const char* name;
    QList<Candidate> candidates;
    bool had_servers;
    Reach reach;
    const char* text_contains;
};

class Classify : public testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, TellsWhetherADirectConnectionIsLikely) {
    const rtc::NetworkCheck check = rtc::classify(GetParam().candidates, GetParam().had_servers);
    EXPECT_EQ(check.reach, GetParam().reach);
    EXPECT_TRUE(rtc::describe(check).contains(QString::fromUtf8(GetParam().text_contains)))
        << rtc::describe(check).toStdString();
}

const Candidate HOST{"1", 1, 2130706431, "192.168.1.20", 50000, "host", {}, 0};
const Candidate SRFLX{"2", 1, 1694498815, "198.51.100.7", 61000, "srflx", "192.168.1.20", 50000};

INSTANTIATE_TEST_SUITE_P(
    Cases, Classify,
    testing::Values(
        ClassifyCase{
            "public_address_found", {HOST, SRFLX}, true, Reach::Reflexive, "198.51.100.7:61000"},
        ClassifyCase{"zone_in_address",
                     {HOST, Candidate{"3", 1, 7, "fe80::1%2", 61000, "srflx", {}, 0}},
                     true,
                     Reach::Reflexive,
                     "fe80::1%2:61000"},
        ClassifyCase{"servers_silent", {HOST}, true, Reach::NoStunReply, "STUN"},
        ClassifyCase{"no_servers_configured", {HOST}, false, Reach::HostOnly, ""},
        ClassifyCase{"nothing_at_all", {}, true, Reach::NoStunReply, "STUN"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckNetwork, SilentServerMeansNoStunReply) {
    QUdpSocket silent;
    ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
    std::atomic<bool> done{false};
    std::mutex lock;
    rtc::NetworkCheck result;
    const QStringList servers{QStringLiteral("stun:127.0.0.1:%1").arg(silent.localPort())};
    aio::soon([&] {
        rtc::check_network(servers, [&](rtc::NetworkCheck check) {
            std::lock_guard guard(lock);
            result = std::move(check);
            done = true;
        });
    });
    ASSERT_TRUE(testing_support::wait_for([&] { return done.load(); }, std::chrono::seconds(30)));
    std::lock_guard guard(lock);
    // Which interfaces exist depends on the machine; the verdict does not.
    EXPECT_EQ(result.reach, Reach::NoStunReply);
    EXPECT_TRUE(result.reflexive.isEmpty());
}

} // namespace
