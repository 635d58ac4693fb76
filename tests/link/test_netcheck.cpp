/*
 * Tests for judging a computer's network from its ICE candidates and for naming the side that
 * stands in the way of a direct route. classify() turns candidates into a direct verdict and a
 * relay verdict, and describe() puts both into text; blame_route() compares the two descriptions
 * of a session, and describe_route() gives the advice. These are table checks on made-up
 * addresses. Only the last test runs check_network() against a real socket, on loopback, and takes
 * the result from a callback under a lock.
 */
#include "app/aio.h"
#include "link/netcheck.h"
#include "link/stack/sdp.h"
#include "support/test_support.h"

#include <QJsonObject>
#include <QSet>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

using rtc::Reach;
using rtc::sdp::Candidate;

// An empty `text_contains` matches any text, so such a case checks only `reach`.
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
// The last two fields repeat HOST's address and port, the local socket behind this public address.
const Candidate SRFLX{"2", 1, 1694498815, "198.51.100.7", 61000, "srflx", "192.168.1.20", 50000};

// Without a srflx candidate the verdict depends on `had_servers`: true means servers were asked
// and none replied, false means none was asked. An empty candidate list still counts as no STUN
// reply. The zone case checks that "%2" survives into the text, since QString::arg would take it
// for a placeholder.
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

struct RelayVerdictCase {
    const char* name;
    QList<Candidate> candidates;
    bool had_relays;
    rtc::RelayReach relay;
};

class RelayVerdict : public testing::TestWithParam<RelayVerdictCase> {};

TEST_P(RelayVerdict, SaysWhetherTheRelayAnsweredOnlyWhenOneWasOffered) {
    const rtc::NetworkCheck check =
        rtc::classify(GetParam().candidates, true, GetParam().had_relays);
    EXPECT_EQ(check.relay, GetParam().relay);
    // The same check with the relay part blanked gives the text of the direct verdict alone, so
    // the relay sentence must be an addition at the end, present exactly when a relay was offered.
    rtc::NetworkCheck without = check;
    without.relay = rtc::RelayReach::NotOffered;
    const QString text = rtc::describe(check);
    EXPECT_TRUE(text.startsWith(rtc::describe(without))) << "the direct verdict comes first";
    EXPECT_EQ(text == rtc::describe(without), !GetParam().had_relays) << text.toStdString();
}

const Candidate RELAY{"4", 1, 16777215, "203.0.113.9", 50123, "relay", "192.168.1.20", 50000};

// The relay verdict does not lean on the direct one: relay_answered has no srflx candidate, and
// relay_silent has one but still counts as silent.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayVerdict,
    testing::Values(
        RelayVerdictCase{"none_offered", {HOST, SRFLX}, false, rtc::RelayReach::NotOffered},
        RelayVerdictCase{"relay_answered", {HOST, RELAY}, true, rtc::RelayReach::Answers},
        RelayVerdictCase{"relay_silent", {HOST, SRFLX}, true, rtc::RelayReach::Silent}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayVerdict, AnsweringAndSilentRelaysReadDifferently) {
    // Both checks keep the same default `reach`, so a difference in text can come only from the
    // relay part.
    rtc::NetworkCheck answers, silent;
    answers.relay = rtc::RelayReach::Answers;
    silent.relay = rtc::RelayReach::Silent;
    EXPECT_NE(rtc::describe(answers), rtc::describe(silent));
}

// A side's description as the other computer receives it: its own address always, the public
// one only when a STUN server answered.
QJsonObject description(bool reflexive) {
    // The srflx line is the only difference between the two forms, so a changed verdict comes from
    // that line. The type is "offer" even when the object plays the remote side.
    QString sdp = QStringLiteral(
        "v=0\r\n"
        "o=- 1 2 IN IP4 127.0.0.1\r\n"
        "s=-\r\n"
        "t=0 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=candidate:1 1 udp 2122260223 192.168.0.196 46243 typ host\r\n"
        "a=ice-ufrag:khLS\r\n"
        "a=ice-pwd:cxLzteJaJBou3DspNaPsJhlQ\r\n"
        "a=fingerprint:sha-256 "
        "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:"
        "45:67:89\r\n"
        "a=setup:actpass\r\n"
        "a=mid:0\r\n"
        "a=sctp-port:5000\r\n");
    if (reflexive)
        sdp += QStringLiteral("a=candidate:2 1 udp 1677729535 203.0.113.7 46243 typ srflx raddr "
                              "192.168.0.196 rport 46243\r\n");
    return QJsonObject{{"type", "offer"}, {"sdp", sdp}};
}

struct BlameCase {
    const char* name;
    QJsonObject local;
    QJsonObject remote;
    rtc::RouteBlame blame;
};

class Blame : public testing::TestWithParam<BlameCase> {};

// Each verdict has its own advice, and only a missing or unreadable description has none.
TEST_P(Blame, TheSideWithoutAPublicAddressIsNamed) {
    const BlameCase& c = GetParam();
    EXPECT_EQ(rtc::blame_route(c.local, c.remote), c.blame);
    EXPECT_EQ(rtc::describe_route(c.blame).isEmpty(), c.blame == rtc::RouteBlame::Unknown);
}

// Unknown wins over what one side shows: answer_never_came has a host-only local side yet is not
// Here, and unreadable_answer is not There.
INSTANTIATE_TEST_SUITE_P(
    Cases, Blame,
    testing::Values(
        BlameCase{"both_public", description(true), description(true), rtc::RouteBlame::Neither},
        BlameCase{"here_host_only", description(false), description(true), rtc::RouteBlame::Here},
        BlameCase{"there_host_only", description(true), description(false), rtc::RouteBlame::There},
        BlameCase{"both_host_only", description(false), description(false), rtc::RouteBlame::Both},
        BlameCase{"answer_never_came", description(false), QJsonObject{}, rtc::RouteBlame::Unknown},
        BlameCase{"unreadable_answer", description(true),
                  QJsonObject{{"type", "answer"}, {"sdp", "v=0\r\nnonsense"}},
                  rtc::RouteBlame::Unknown}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Blame, EveryVerdictSaysSomethingElseAndTheCheckAgreesAboutThisSide) {
    const QStringList texts{
        rtc::describe_route(rtc::RouteBlame::Neither), rtc::describe_route(rtc::RouteBlame::Here),
        rtc::describe_route(rtc::RouteBlame::There), rtc::describe_route(rtc::RouteBlame::Both)};
    // A set drops duplicates, so equal sizes mean four different texts.
    EXPECT_EQ(QSet<QString>(texts.begin(), texts.end()).size(), texts.size());
    // "--check-network" on a computer the servers did not answer says what the failed session
    // says about this side.
    rtc::NetworkCheck silent;
    silent.reach = Reach::NoStunReply;
    EXPECT_EQ(rtc::describe(silent), rtc::describe_route(rtc::RouteBlame::Here));
}

TEST(CheckNetwork, SilentServerMeansNoStunReply) {
    // Bound but never read: requests reach an open port and get no answer, so the check has to
    // give up by itself. Port 0 lets the system pick a free one.
    QUdpSocket silent;
    ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
    std::atomic<bool> done{false};
    std::mutex lock;
    rtc::NetworkCheck result;
    const QStringList servers{QStringLiteral("stun:127.0.0.1:%1").arg(silent.localPort())};
    aio::soon([&] {
        // The callback writes through references to this test's locals, so the test waits for
        // `done` before it goes on. `done` is set last and under the lock; whoever sees it and
        // then takes the lock reads a finished result.
        rtc::check_network(servers, {}, [&](rtc::NetworkCheck check) {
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
