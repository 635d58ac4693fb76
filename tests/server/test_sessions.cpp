// Devices, sessions and signals over real HTTP against a running service.

#include "service_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using nlohmann::json;
using rvtest::Device;
using rvtest::Reply;
using rvtest::ServiceProcess;

namespace {

// The offer and the answer differ in their "o=" line as well as in type, so a payload swapped
// between the two would fail the comparisons.
const json OFFER = {{"type", "offer"}, {"sdp", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"}};
const json ANSWER = {{"type", "answer"}, {"sdp", "v=0\r\no=- 2 2 IN IP4 0.0.0.0\r\n"}};

// Each test gets its own service and two freshly registered devices. Neither has polled yet, so
// the host counts as offline until a test polls for it. Derived fixtures pass command-line options
// through `args` to set limits.
class Sessions : public ::testing::Test {
protected:
    explicit Sessions(std::vector<std::string> args = {}) : service(std::move(args)) {}

    // `ack` is the id of the last signal the device has handled: that one and the earlier ones are
    // not sent again. With 0 all waiting signals come back, so polling twice without it shows the
    // same ones.
    Reply poll(const Device& d, std::int64_t ack = 0) {
        return service.call("POST", "/api/vurn/poll", d.token,
                            {{"app_version", "0.3.2"}, {"ack", ack}});
    }
    Reply dial(const Device& from, const std::string& code) {
        return service.call("POST", "/api/vurn/sessions", from.token, {{"code", code}});
    }
    Reply signal(const Device& from, std::int64_t id, const std::string& type,
                 const json& payload = nullptr) {
        // A null payload leaves the key out of the body altogether, which is how the "missing"
        // reject case gets its request.
        json body = {{"type", type}};
        if (!payload.is_null())
            body["payload"] = payload;
        return service.call("POST", "/api/vurn/sessions/" + std::to_string(id) + "/signal",
                            from.token, body);
    }
    Reply session(const Device& who, std::int64_t id) {
        return service.call("GET", "/api/vurn/sessions/" + std::to_string(id), who.token);
    }
    // Registers both devices and lets the host poll once, so that it is online.
    std::int64_t start_session() {
        // Without this poll the dial would be answered 409, as the "offline" case of DialErrors
        // shows.
        poll(host);
        const Reply dialled = dial(viewer, host.code);
        EXPECT_EQ(dialled.status, 200) << dialled.body;
        return dialled.body["session"]["id"].get<std::int64_t>();
    }
    // Gives null when the session is not listed. The result is a copy, so it stays valid when the
    // caller passes a temporary reply.
    static json session_in(const Reply& polled, std::int64_t id) {
        for (const auto& s : polled.body["sessions"])
            if (s["id"] == id)
                return s;
        return nullptr;
    }

    // Must stay above the two devices: members are initialised in this order, and both
    // initialisers call the service.
    ServiceProcess service;
    Device viewer = rvtest::register_device(service, "Viewer PC");
    Device host = rvtest::register_device(service, "Host PC");
};

TEST_F(Sessions, RegistrationIssuesDistinctNineDigitCodesAndLongTokens) {
    const Device third = rvtest::register_device(service, "Third");
    for (const Device* d : std::vector<const Device*>{&viewer, &host, &third}) {
        // The length is checked as well as the characters, since the search below would also find
        // nothing wrong with an empty code.
        EXPECT_EQ(d->code.size(), 9u);
        EXPECT_EQ(d->code.find_first_not_of("0123456789"), std::string::npos);
        // Each hex digit holds 4 bits, so 256 bits need 64 digits.
        EXPECT_GE(d->token.size(), 64u) << "256 bits as hex";
    }
    EXPECT_NE(viewer.code, host.code);
    EXPECT_NE(host.code, third.code);
    EXPECT_NE(viewer.token, host.token);
    // The token never reaches the log.
    EXPECT_EQ(service.log().find(viewer.token), std::string::npos);
}

// Walks one session through pending, accepted, active and ended. After each signal the other side
// polls, acknowledging what it saw before, so each answer should hold exactly one new signal.
TEST_F(Sessions, FullConnectionFromDialToBye) {
    const std::int64_t id = start_session();

    // The role and the peer depend on who asks: the same session reads "viewer" with the host as
    // peer here, and "host" with the viewer as peer in the poll below.
    const Reply dialled = session(viewer, id);
    EXPECT_EQ(dialled.body["session"]["status"], "pending");
    EXPECT_EQ(dialled.body["session"]["role"], "viewer");
    EXPECT_EQ(dialled.body["session"]["peer"]["code"], host.code);
    EXPECT_EQ(dialled.body["session"]["peer"]["name"], "Host PC");

    const json incoming = session_in(poll(host), id);
    ASSERT_FALSE(incoming.is_null());
    EXPECT_EQ(incoming["role"], "host");
    EXPECT_EQ(incoming["status"], "pending");
    EXPECT_EQ(incoming["peer"]["code"], viewer.code);
    EXPECT_TRUE(incoming["ice"].is_array());

    EXPECT_EQ(signal(host, id, "accept").body["session"]["status"], "accepted");
    Reply v = poll(viewer);
    ASSERT_EQ(v.body["signals"].size(), 1u) << v.body;
    // Copied out because `v` is overwritten later, while the id is still needed for the
    // acknowledgement and the order check.
    const json accept = v.body["signals"][0];
    EXPECT_EQ(accept["type"], "accept");
    EXPECT_EQ(accept["session_id"], id);
    EXPECT_EQ(session_in(v, id)["status"], "accepted");

    EXPECT_EQ(signal(viewer, id, "offer", OFFER).status, 200);
    Reply h = poll(host);
    ASSERT_EQ(h.body["signals"].size(), 1u) << h.body;
    EXPECT_EQ(h.body["signals"][0]["type"], "offer");
    EXPECT_EQ(h.body["signals"][0]["payload"], OFFER);
    // Kept for the host's next poll. Without it the offer would be sent again beside "connected"
    // and the count of one would fail.
    const std::int64_t offer_id = h.body["signals"][0]["id"];

    EXPECT_EQ(signal(host, id, "answer", ANSWER).status, 200);
    // Had the accept not been acknowledged, this answer would hold two signals, the accept and the
    // answer.
    v = poll(viewer, accept["id"]);
    ASSERT_EQ(v.body["signals"].size(), 1u) << "the acknowledged accept is gone: " << v.body;
    EXPECT_EQ(v.body["signals"][0]["type"], "answer");
    EXPECT_EQ(v.body["signals"][0]["payload"], ANSWER);
    // Ids have to grow in the order of sending, because one number acknowledges everything up to
    // it.
    EXPECT_GT(v.body["signals"][0]["id"].get<std::int64_t>(), accept["id"].get<std::int64_t>());

    EXPECT_EQ(signal(viewer, id, "connected").body["session"]["status"], "active");
    h = poll(host, offer_id);
    ASSERT_EQ(h.body["signals"].size(), 1u) << h.body;
    EXPECT_EQ(h.body["signals"][0]["type"], "connected");
    EXPECT_EQ(session_in(h, id)["status"], "active");

    // The host sends this reason although it names the viewer: the service passes the text on as
    // given and does not derive it from the sender.
    const Reply bye = signal(host, id, "bye", {{"reason", "closed_by_viewer"}});
    EXPECT_EQ(bye.body["session"]["status"], "ended");
    // The argument is evaluated before the assignment, so the id comes from the previous reply,
    // that of the answer.
    v = poll(viewer, v.body["signals"][0]["id"]);
    ASSERT_EQ(v.body["signals"].size(), 1u) << v.body;
    EXPECT_EQ(v.body["signals"][0]["type"], "bye");
    EXPECT_EQ(v.body["signals"][0]["payload"]["reason"], "closed_by_viewer");
    const json ended = session_in(v, id);
    ASSERT_FALSE(ended.is_null()) << "final sessions stay listed for a while";
    EXPECT_EQ(ended["status"], "ended");
    EXPECT_EQ(ended["reason"], "closed_by_viewer");

    // After the end nothing more can be signalled.
    EXPECT_EQ(signal(viewer, id, "bye", {{"reason", "closed"}}).status, 409);
}

struct RejectCase {
    const char* name;
    // Null stands for a reject without any payload; see `signal` in the fixture.
    json payload;
    std::string reason;
};

class Rejects : public Sessions, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(Rejects, RejectEndsTheSessionWithItsReason) {
    const std::int64_t id = start_session();
    // The viewer has not polled before, so the reject is the only signal waiting for it below.
    const Reply rejected = signal(host, id, "reject", GetParam().payload);
    ASSERT_EQ(rejected.status, 200) << rejected.body;
    const Reply v = poll(viewer);
    const json s = session_in(v, id);
    EXPECT_EQ(s["status"], "rejected");
    // The reason is settled once and must be the same in the session and in the signal. A missing
    // or empty one becomes "rejected", and 100 letters are cut to 60 in both places.
    EXPECT_EQ(s["reason"], GetParam().reason);
    ASSERT_EQ(v.body["signals"].size(), 1u);
    EXPECT_EQ(v.body["signals"][0]["type"], "reject");
    EXPECT_EQ(v.body["signals"][0]["payload"]["reason"], GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, Rejects,
    ::testing::Values(RejectCase{"given", {{"reason", "no_capture"}}, "no_capture"},
                      RejectCase{"missing", nullptr, "rejected"},
                      RejectCase{"empty", {{"reason", ""}}, "rejected"},
                      RejectCase{
                          "cut_to_60", {{"reason", std::string(100, 'x')}}, std::string(60, 'x')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sessions, BusyHostRefusesASecondCallerAndKeepsTheFirst) {
    const std::int64_t first = start_session();
    const Device other = rvtest::register_device(service, "Other");
    const Reply second = dial(other, host.code);
    // The service does not turn the second caller away by itself. Both sessions are listed to the
    // host, and it is the host that answers "busy".
    ASSERT_EQ(second.status, 200);
    const std::int64_t second_id = second.body["session"]["id"];
    const Reply h = poll(host);
    EXPECT_FALSE(session_in(h, first).is_null());
    EXPECT_FALSE(session_in(h, second_id).is_null());

    EXPECT_EQ(signal(host, second_id, "reject", {{"reason", "busy"}}).status, 200);
    const json refused = session_in(poll(other), second_id);
    EXPECT_EQ(refused["status"], "rejected");
    EXPECT_EQ(refused["reason"], "busy");
    // Rejecting one session must leave the other as it was: the first is still waiting for an
    // accept.
    EXPECT_EQ(session(viewer, first).body["session"]["status"], "pending");
}

struct ForeignCall {
    const char* name;
    const char* method;
    const char* suffix; // appended to /api/vurn/sessions/{id}
    json body;
};

class Outsiders : public Sessions, public ::testing::WithParamInterface<ForeignCall> {};

// A caller who is not a party gets the same 404 for a session that exists as for one that does
// not, so the answer does not tell the two apart.
TEST_P(Outsiders, ADeviceThatIsNoPartySeesNothing) {
    const std::int64_t id = start_session();
    const Device stranger = rvtest::register_device(service, "Stranger");
    const auto& c = GetParam();
    // The targets are the real session, a number this fresh service has not given out, and a text
    // that is no number.
    for (const std::string& target :
         {std::to_string(id), std::to_string(id + 1000), std::string("x")}) {
        const Reply reply = service.call(c.method, "/api/vurn/sessions/" + target + c.suffix,
                                         stranger.token, c.body);
        EXPECT_EQ(reply.status, 404) << target << " " << reply.body;
        EXPECT_EQ(reply.body["status"], false);
        EXPECT_TRUE(reply.body["message"].is_string());
        EXPECT_FALSE(reply.body.contains("session"));
    }
    // Nothing the stranger did reached the parties or changed the session.
    EXPECT_TRUE(poll(host).body["signals"].empty());
    // One of the cases sends an accept and two try to end the session, so "pending" shows that
    // none of them took effect.
    EXPECT_EQ(session(viewer, id).body["session"]["status"], "pending");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Outsiders,
    ::testing::Values(ForeignCall{"read", "GET", "", nullptr},
                      ForeignCall{"signal_accept", "POST", "/signal", {{"type", "accept"}}},
                      ForeignCall{"signal_bye", "POST", "/signal", {{"type", "bye"}}},
                      ForeignCall{"end", "POST", "/end", {{"reason", "x"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DialCase {
    const char* name;
    int status;
};

class DialErrors : public Sessions, public ::testing::WithParamInterface<DialCase> {};

TEST_P(DialErrors, AnsweredWithAClearMessage) {
    std::string code;
    // The codes are drawn at registration and cannot be written into the table of cases, so the
    // name of the case selects the code here.
    const std::string which = GetParam().name;
    if (which == "own_code")
        code = viewer.code;
    else if (which == "unknown_code")
        code = host.code == "123456789" ? "987654321" : "123456789";
    else if (which == "too_short")
        code = "12345";
    else if (which == "letters")
        code = "12345678a";
    else if (which == "offline")
        code = host.code; // registered but never polled
    // Dials directly instead of through `start_session`, whose poll would bring the host online
    // and spoil the "offline" case.
    const Reply reply = dial(viewer, code);
    EXPECT_EQ(reply.status, GetParam().status) << reply.body;
    EXPECT_EQ(reply.body["status"], false);
    EXPECT_FALSE(reply.body["message"].get<std::string>().empty());
}

// A code that is malformed or the caller's own gives 422, a well-formed one that no device has
// gives 404, and a known device that is offline gives 409.
INSTANTIATE_TEST_SUITE_P(Codes, DialErrors,
                         ::testing::Values(DialCase{"own_code", 422}, DialCase{"unknown_code", 404},
                                           DialCase{"too_short", 422}, DialCase{"letters", 422},
                                           DialCase{"offline", 409}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OrderCase {
    const char* name;
    bool from_host;
    const char* type;
    // Whether the host accepts before the tested signal is sent. It separates "too early in the
    // session" from "wrong side".
    bool accept_first;
    int status;
};

class SignalOrder : public Sessions, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(SignalOrder, OutOfTurnSignalsAreRefused) {
    const std::int64_t id = start_session();
    const auto& c = GetParam();
    if (c.accept_first) {
        ASSERT_EQ(signal(host, id, "accept").status, 200);
    }
    const std::string type = c.type;
    // Offers and answers carry a proper description, so the refusal is due to the order or the
    // sender and not to the payload.
    const json payload = type == "offer" ? OFFER : type == "answer" ? ANSWER : json(nullptr);
    const Reply reply = signal(c.from_host ? host : viewer, id, type, payload);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body["status"], false);
    // The other side was not bothered with it.
    const Reply other = poll(c.from_host ? viewer : host);
    // Looks for the type instead of expecting an empty list: after an early accept the viewer
    // rightly has that accept waiting, as in "answer_without_offer".
    for (const auto& s : other.body["signals"]) {
        EXPECT_NE(s["type"], type);
    }
}

// A known signal from the wrong side or at the wrong time gives 409. A word that is no signal type
// gives 422.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignalOrder,
    ::testing::Values(OrderCase{"viewer_accepts", false, "accept", false, 409},
                      OrderCase{"offer_before_accept", false, "offer", false, 409},
                      OrderCase{"host_offers", true, "offer", true, 409},
                      OrderCase{"answer_without_offer", true, "answer", true, 409},
                      OrderCase{"connected_too_early", false, "connected", true, 409},
                      OrderCase{"viewer_rejects", false, "reject", false, 409},
                      OrderCase{"unknown_type", false, "hello", false, 422}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sessions, OfferWithoutDescriptionIsRefused) {
    const std::int64_t id = start_session();
    ASSERT_EQ(signal(host, id, "accept").status, 200);
    // A payload that is an object without "sdp" gives 409, one that is not an object gives 422.
    // The last line shows that neither refusal spoils the session for a proper offer.
    EXPECT_EQ(signal(viewer, id, "offer", {{"type", "offer"}}).status, 409);
    EXPECT_EQ(signal(viewer, id, "offer", json("text")).status, 422);
    EXPECT_EQ(signal(viewer, id, "offer", OFFER).status, 200);
}

TEST_F(Sessions, RedialReplacesTheOpenSession) {
    const std::int64_t first = start_session();
    // The same viewer dials the same host again. A different caller would get a session beside the
    // first, as in the busy test above.
    const Reply again = dial(viewer, host.code);
    ASSERT_EQ(again.status, 200);
    EXPECT_NE(again.body["session"]["id"], first);
    // Read as the host, so the replaced session is still there for the other party, with the
    // reason it ended.
    const json old = session(host, first).body["session"];
    EXPECT_EQ(old["status"], "ended");
    EXPECT_EQ(old["reason"], "redialed");
}

// The "/end" call needs no signal type, yet the other side learns of it in the same way as from a
// signalled bye, with the reason kept in the session.
TEST_F(Sessions, EndCallEndsAndTellsTheOtherSide) {
    const std::int64_t id = start_session();
    const Reply ended = service.call("POST", "/api/vurn/sessions/" + std::to_string(id) + "/end",
                                     viewer.token, {{"reason", "closed"}});
    EXPECT_EQ(ended.body["session"]["status"], "ended");
    const Reply h = poll(host);
    EXPECT_EQ(session_in(h, id)["reason"], "closed");
    ASSERT_EQ(h.body["signals"].size(), 1u);
    EXPECT_EQ(h.body["signals"][0]["type"], "bye");
}

struct AuthCase {
    const char* name;
    // The "wrong" value has the 64 characters of a real token and the "short" one does not; both
    // must be refused alike.
    std::string token;
};

class Unauthorised : public Sessions, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(Unauthorised, DeviceCallsAnswer401) {
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"POST", "/api/vurn/poll"},
                                                          {"POST", "/api/vurn/sessions"},
                                                          {"PUT", "/api/vurn/device"},
                                                          {"GET", "/api/vurn/realtime"},
                                                          {"GET", "/api/vurn/sessions/1"}}) {
        // No session was started here and the bodies are empty objects. Answering 401 instead of
        // 404 or 422 shows that the token is checked before the rest of the request.
        const Reply reply = service.call(method, path, GetParam().token, json::object());
        EXPECT_EQ(reply.status, 401) << path;
        EXPECT_EQ(reply.body["status"], false);
        EXPECT_TRUE(reply.body["message"].is_string());
    }
}

INSTANTIATE_TEST_SUITE_P(Tokens, Unauthorised,
                         ::testing::Values(AuthCase{"none", ""},
                                           AuthCase{"wrong", std::string(64, 'a')},
                                           AuthCase{"short", "abc"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sessions, UpdateDeviceRenamesAndSetsTheUnattendedFlag) {
    // 130 Cyrillic letters: the cut counts characters, not bytes.
    std::string name;
    for (int i = 0; i < 130; ++i)
        name += "Ж";
    const Reply reply =
        service.call("PUT", "/api/vurn/device", host.token, {{"name", name}, {"unattended", true}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Each of these letters takes two bytes in UTF-8. The 130 letters are 260 bytes and the 120
    // kept are 240; a cut at 120 bytes would have left only 60 letters.
    EXPECT_EQ(reply.body["device"]["name"].get<std::string>().size(), 120u * 2);
    EXPECT_EQ(reply.body["device"]["unattended"], true);
    EXPECT_EQ(poll(host).body["device"], reply.body["device"]) << "the device record is stable";
    poll(host);
    // The viewer sees the name as stored, after the cut.
    EXPECT_EQ(dial(viewer, host.code).body["session"]["peer"]["name"],
              reply.body["device"]["name"]);
    // An empty name is refused and does not clear the old one.
    EXPECT_EQ(service.call("PUT", "/api/vurn/device", host.token, {{"name", ""}}).status, 422);
}

TEST_F(Sessions, BadBodiesAreRefused) {
    // Text that is not JSON and JSON that is not an object are both answered 400. `call_raw` is
    // used because the body has to go out exactly as written.
    EXPECT_EQ(service.call_raw("POST", "/api/vurn/register", "{not json").status, 400);
    EXPECT_EQ(service.call_raw("POST", "/api/vurn/register", "[1,2]").status, 400);
    const Reply big = service.call_raw("POST", "/api/vurn/register",
                                       "{\"name\":\"" + std::string(300000, 'x') + "\"}");
    // The body is 9 + 300000 + 2 = 300011 bytes. Even this refusal has to carry the usual JSON
    // with a false status.
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body["status"], false);
    EXPECT_EQ(service.call("GET", "/api/nothing").status, 404);
}

TEST_F(Sessions, RealtimeRecordNamesTheDevicesOwnChannel) {
    const Reply v = service.call("GET", "/api/vurn/realtime", viewer.token);
    const Reply h = service.call("GET", "/api/vurn/realtime", host.token);
    ASSERT_EQ(v.body["status"], true);
    const json r = v.body["realtime"];
    EXPECT_EQ(r["host"], "127.0.0.1");
    EXPECT_EQ(r["port"], service.port());
    EXPECT_EQ(r["scheme"], "http");
    EXPECT_EQ(r["key"], "vurn");
    // Channels must differ between devices, since the check at the end asks for the host's channel
    // with the viewer's token.
    EXPECT_NE(r["channel"], h.body["realtime"]["channel"]);
    EXPECT_EQ(r["channel"].get<std::string>().rfind("private-", 0), 0u);

    // The auth endpoint signs only the caller's own channel.
    const Reply own = service.call("POST", "/api/vurn/broadcasting/auth", viewer.token,
                                   {{"socket_id", "1.2"}, {"channel_name", r["channel"]}});
    EXPECT_EQ(own.status, 200);
    // The signature is preceded by the application key and a colon, and the key is the one in the
    // record above.
    EXPECT_EQ(own.body["auth"].get<std::string>().rfind("vurn:", 0), 0u);
    const Reply other =
        service.call("POST", "/api/vurn/broadcasting/auth", viewer.token,
                     {{"socket_id", "1.2"}, {"channel_name", h.body["realtime"]["channel"]}});
    // 403 and not 401: the device is known, but the channel belongs to another one.
    EXPECT_EQ(other.status, 403);
}

class RateLimited : public Sessions {
protected:
    // The two registrations of the fixture already count against the public limit of 3, so one
    // more fits.
    RateLimited() : Sessions({"--rate-device", "5", "--rate-public", "3"}) {}
};

TEST_F(RateLimited, DeviceCallsAnswer429PastTheLimit) {
    // Twelve tries are well over the limit of 5. Without a limit the loop would run out with a
    // last status of 200, and the check for 429 would fail.
    int ok = 0;
    Reply last;
    for (int i = 0; i < 12; ++i) {
        last = poll(viewer);
        if (last.status == 200)
            ++ok;
        else
            break;
    }
    EXPECT_EQ(last.status, 429);
    EXPECT_EQ(last.body["status"], false);
    // Allows one call either way around the limit of 5.
    EXPECT_GE(ok, 4);
    EXPECT_LE(ok, 6);
    // Another device has its own allowance.
    EXPECT_EQ(poll(host).status, 200);
}

TEST_F(RateLimited, RegistrationAnswers429PerAddress) {
    // Two registrations were made by the fixture; the third fits, the fourth does not.
    Reply last;
    // Stops at the first 429. With two places already used, the second pass is expected to be
    // refused, and the third is a spare.
    for (int i = 0; i < 3 && last.status != 429; ++i)
        last = service.call("POST", "/api/vurn/register", {}, {{"name", "x"}});
    EXPECT_EQ(last.status, 429);
}

class PeerGone : public Sessions {
protected:
    // Two seconds of silence are enough here to count as gone, which keeps the test short.
    PeerGone() : Sessions({"--peer-gone-s", "2"}) {}
};

TEST_F(PeerGone, APartyThatStopsPollingFailsTheSession) {
    const std::int64_t id = start_session();
    std::string status;
    json s;
    // Reading the session does not count as polling; the sweep runs every second.
    for (int i = 0; i < 300 && status != "failed"; ++i) {
        // At most 300 waits of 100 ms, so 30 seconds. With the 2 second limit and a sweep each
        // second the loop should leave after about three.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s = session(viewer, id).body["session"];
        status = s["status"];
    }
    EXPECT_EQ(status, "failed");
    EXPECT_EQ(s["reason"], "peer_gone");
}

} // namespace

namespace {

TEST_F(Sessions, LookupNamesTheDeviceBehindACode) {
    // The host has not polled in this test, so a lookup works for a device that is offline, where
    // a dial would answer 409.
    const Reply found =
        service.call("POST", "/api/vurn/lookup", viewer.token, {{"code", host.code}});
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(found.body["peer"]["code"], host.code);
    EXPECT_EQ(found.body["peer"]["name"], "Host PC");
    EXPECT_FALSE(found.body["peer"].contains("token"));
    // Picks a nine-digit code that differs from the one the host happened to draw, so that 404
    // comes from an unknown code and not from a malformed one.
    const std::string unknown = host.code == "123456789" ? "987654321" : "123456789";
    EXPECT_EQ(service.call("POST", "/api/vurn/lookup", viewer.token, {{"code", unknown}}).status,
              404);
    EXPECT_EQ(service.call("POST", "/api/vurn/lookup", viewer.token, {{"code", "12"}}).status, 422);
}

} // namespace

namespace {

TEST_F(Sessions, DevicesSessionsAndSignalsSurviveARestart) {
    const std::int64_t id = start_session();
    // Leaves a signal that the viewer has not fetched, so there is something waiting to be carried
    // over the restart.
    ASSERT_EQ(signal(host, id, "accept").status, 200);
    service.restart();
    EXPECT_EQ(poll(host).status, 200) << "the token still works";
    // Polls with the token issued before the restart and without an acknowledgement, so the
    // waiting accept must come back exactly once.
    const Reply v = poll(viewer);
    ASSERT_EQ(v.body["signals"].size(), 1u) << v.body;
    EXPECT_EQ(v.body["signals"][0]["type"], "accept");
    EXPECT_EQ(session_in(v, id)["status"], "accepted");
    // New devices can still be registered on top of the data that was there before.
    EXPECT_EQ(rvtest::register_device(service, "After").code.size(), 9u);
}

} // namespace

namespace {

// An offer whose description is `size` copies of `fill`.
json offer_of(std::size_t size, char fill = 'a') {
    // `size` counts the description only; the JSON around it makes the stored payload a little
    // larger, so the cases keep some distance from their caps.
    return {{"type", "offer"}, {"sdp", std::string(size, fill)}};
}

struct CapCase {
    const char* name;
    std::vector<std::string> args;
    // The length of each offer's description, and of the answer tried at the end.
    std::size_t offer_size;
    int offers_stored; // before the first refusal
};

class SignalCaps : public Sessions, public ::testing::WithParamInterface<CapCase> {
protected:
    // GetParam is static and GoogleTest sets the parameter before it builds the fixture, so it can
    // already be used for the base class.
    SignalCaps() : Sessions(GetParam().args) {}
};

TEST_P(SignalCaps, ASessionPastItsCapIsRefusedAndCanStillEnd) {
    const std::int64_t id = start_session();
    ASSERT_EQ(signal(host, id, "accept").status, 200);
    int stored = 0;
    Reply refused;
    // Far more than any cap of the cases; without one the loop runs out.
    for (int i = 0; i < 30; ++i) {
        // Sending further offers in the same session is allowed, which is what lets one side fill
        // it up.
        const Reply reply = signal(viewer, id, "offer", offer_of(GetParam().offer_size));
        if (reply.status != 200) {
            refused = reply;
            break;
        }
        ++stored;
    }
    // For the "bytes" case two offers make about 30000, and a third would bring about 45000
    // against a cap of 40000.
    EXPECT_EQ(stored, GetParam().offers_stored);
    EXPECT_EQ(refused.status, 413) << refused.body;
    EXPECT_EQ(refused.body["status"], false);
    EXPECT_FALSE(refused.body["message"].get<std::string>().empty());

    // Only what was stored reaches the host, and the refusal left the session as it was.
    std::int64_t ack = 0;
    // Polls until an answer comes back empty, because one answer may hold only part of what is
    // waiting. Each round acknowledges the last id seen, so no offer is counted twice.
    int offers = 0;
    for (Reply h = poll(host); !h.body["signals"].empty(); h = poll(host, ack)) {
        for (const auto& s : h.body["signals"]) {
            EXPECT_EQ(s["type"], "offer");
            ack = s["id"];
            ++offers;
        }
    }
    EXPECT_EQ(offers, stored);
    // The first stored offer moved the session from "accepted" to "connecting"; the refused one
    // must not have changed that.
    EXPECT_EQ(session(viewer, id).body["session"]["status"], "connecting");

    // The cap holds for both directions together, but the last word always passes.
    const json answer = {{"type", "answer"}, {"sdp", std::string(GetParam().offer_size, 'b')}};
    // An answer from the host would be in turn here, as offers were stored, so 413 can only come
    // from the cap. In the "count" case it would be the seventh signal.
    EXPECT_EQ(signal(host, id, "answer", answer).status, 413);
    const Reply bye = signal(host, id, "bye", {{"reason", "closed_by_host"}});
    ASSERT_EQ(bye.status, 200) << bye.body;
    EXPECT_EQ(bye.body["session"]["status"], "ended");
    const Reply v = poll(viewer);
    ASSERT_FALSE(v.body["signals"].empty());
    // The accept was not acknowledged by the viewer and still comes first, so the bye is looked
    // for at the end.
    EXPECT_EQ(v.body["signals"].back()["type"], "bye");
}

// Zero turns a cap off, so the first two cases each test one cap alone. In "defaults" two offers
// of 204800 bytes are stored, 409600 together, and a third would bring 614400.
INSTANTIATE_TEST_SUITE_P(
    Caps, SignalCaps,
    ::testing::Values(
        // The accept counts too: five offers bring the session to six signals.
        CapCase{"count", {"--session-signals", "6", "--session-signal-bytes", "0"}, 100, 5},
        CapCase{"bytes", {"--session-signals", "0", "--session-signal-bytes", "40000"}, 15000, 2},
        // The flood of large offers: the default caps stop it after two.
        CapCase{"defaults", {}, 200 * 1024, 2}),
    [](const auto& info) { return std::string(info.param.name); });

class PollCap : public Sessions {
protected:
    // The session caps are off, so that all six offers, 81000 bytes of description, can be stored
    // and only the cap on an answer is at work.
    PollCap()
        : Sessions({"--poll-signal-bytes", "25000", "--session-signals", "0",
                    "--session-signal-bytes", "0"}) {}
};

TEST_F(PollCap, AnswersStopAtTheCapAndTheRestComesWholeInOrder) {
    const std::int64_t id = start_session();
    ASSERT_EQ(signal(host, id, "accept").status, 200);
    // Each description's size with its own letter; the fourth alone is larger than the cap.
    const std::vector<std::size_t> sizes = {10000, 10000, 10000, 40000, 10000, 1000};
    // Offer 0 is filled with 'a', offer 1 with 'b' and so on, so a signal that is cut or out of
    // order cannot match the expected one.
    for (std::size_t i = 0; i < sizes.size(); ++i)
        ASSERT_EQ(signal(viewer, id, "offer", offer_of(sizes[i], char('a' + i))).status, 200);

    std::vector<std::vector<std::size_t>> answers;
    // The index of the next signal expected. It runs on across the answers, while `answers`
    // records which indexes came together.
    std::size_t next = 0;
    std::int64_t ack = 0;
    // Four answers are expected, and an empty one ends the loop. The bound of ten stops it should
    // signals keep coming.
    for (int round = 0; round < 10; ++round) {
        const Reply h = poll(host, ack);
        ASSERT_EQ(h.status, 200);
        if (h.body["signals"].empty())
            break;
        answers.emplace_back();
        for (const auto& s : h.body["signals"]) {
            ASSERT_LT(next, sizes.size()) << "a signal came twice: " << s["id"];
            EXPECT_EQ(s["payload"], offer_of(sizes[next], char('a' + next))) << "signal " << next;
            answers.back().push_back(next++);
            // After the loop this is the last id of the answer, so the next poll continues right
            // behind it.
            ack = s["id"];
        }
    }
    EXPECT_EQ(next, sizes.size()) << "every signal arrived";
    // About 10 KB each: two fit under 25000; the large one goes alone, since it comes first.
    const std::vector<std::vector<std::size_t>> expected = {{0, 1}, {2}, {3}, {4, 5}};
    // Signals 0 and 1 make 20000, and a third would make 30000. Signal 2 with the large one would
    // make 50000, so it goes alone; signal 3 exceeds the cap by itself yet is still sent; 4 and 5
    // make 11000.
    EXPECT_EQ(answers, expected);
}

} // namespace
