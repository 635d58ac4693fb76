// Outside input that the service refuses without ending: JSON nested past the bound, text that is
// not UTF-8, and such text already in the database.

#include "pg_server.h"
#include "service_process.h"
#include "store.h"
#include "wire.h"

#include <gtest/gtest.h>

using nlohmann::json;
using rvtest::Device;
using rvtest::Reply;
using rvtest::ServiceProcess;

namespace {

// Arrays nested `depth` deep.
std::string nested(int depth) {
    // A depth of 3 gives [[[]]]. The depth must not be negative, because the cast would turn it
    // into a huge length.
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// ---- the readers themselves ----

struct Utf8Case {
    const char* name;
    std::string text;
    bool valid;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, OnlyWellFormedTextPasses) {
    EXPECT_EQ(rv::valid_utf8(GetParam().text), GetParam().valid);
}

// The cases sit on the edges of the encoding. The highest one is U+10FFFF and past_10ffff is the
// code point right after it. The three overlong cases all spell a plain slash (0x2F) in more bytes
// than it needs, and the surrogate is U+D800. In latin1 the last byte announces a three-byte
// sequence that never comes.
INSTANTIATE_TEST_SUITE_P(Texts, Utf8,
                         ::testing::Values(Utf8Case{"ascii", "host.example:8000", true},
                                           Utf8Case{"two_bytes", "b\u00fccher", true},
                                           Utf8Case{"three_bytes", "\xe2\x82\xac", true},
                                           Utf8Case{"four_bytes", "\xf0\x9f\x98\x80", true},
                                           Utf8Case{"highest", "\xf4\x8f\xbf\xbf", true},
                                           Utf8Case{"latin1", "caf\xe9", false},
                                           Utf8Case{"ff", "\xff", false},
                                           Utf8Case{"continuation_first", "\x80z", false},
                                           Utf8Case{"overlong_two", "\xc0\xaf", false},
                                           Utf8Case{"overlong_three", "\xe0\x80\xaf", false},
                                           Utf8Case{"overlong_four", "\xf0\x80\x80\xaf", false},
                                           Utf8Case{"surrogate", "\xed\xa0\x80", false},
                                           Utf8Case{"past_10ffff", "\xf4\x90\x80\x80", false},
                                           Utf8Case{"cut_short", "ok\xe2\x82", false},
                                           Utf8Case{"bad_continuation", "\xc3(", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Depth, NestingUpToTheBoundIsReadAndDeeperIsRefused) {
    EXPECT_FALSE(rv::parse_outside(nested(rv::JSON_MAX_DEPTH)).is_discarded());
    // One level past the bound is enough for a refusal, which shows as a discarded value and not
    // as an exception.
    EXPECT_TRUE(rv::parse_outside(nested(rv::JSON_MAX_DEPTH + 1)).is_discarded());
    EXPECT_TRUE(rv::parse_outside(nested(100000)).is_discarded());
    // Objects count towards the depth just as arrays do: the number 1 is wrapped once more than
    // the bound allows.
    std::string objects = "1";
    for (int i = 0; i < rv::JSON_MAX_DEPTH + 1; ++i)
        objects = "{\"a\":" + objects + "}";
    EXPECT_TRUE(rv::parse_outside(objects).is_discarded());
    // Brackets inside a string are text, not nesting.
    const json text = rv::parse_outside("{\"a\":\"" + std::string(1000, '[') + "\"}");
    // Checked first, because looking up a key in a constant value that isn't an object holding it
    // is undefined.
    ASSERT_TRUE(text.is_object());
    EXPECT_EQ(text["a"].get<std::string>().size(), 1000u);
    EXPECT_TRUE(rv::parse_outside("{not json").is_discarded());
}

TEST(Dump, InvalidTextIsReplacedInsteadOfThrown) {
    // The lone byte E9 comes out as EF BF BD, the UTF-8 form of the replacement character U+FFFD.
    // The JSON library's default dump throws on such text.
    EXPECT_EQ(rv::dump_out(json{{"name", "Caf\xe9"}}), "{\"name\":\"Caf\xef\xbf\xbd\"}");
}

// ---- through the running service ----

class Input : public ::testing::Test {
protected:
    // A request with a body sent as it is (a body this deep cannot be built as a value here).
    Reply post(const std::string& path, const std::string& token, const std::string& body) {
        // The request is put together by hand, so Content-Length has to be the body's size in
        // bytes. An empty token leaves a Bearer header with nothing after it, as the registration
        // tests send it.
        return service.send_bytes(
            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "Authorization: Bearer " + token +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body);
    }
    // The service still answers.
    void expect_alive() {
        // A poll with the host's own token: a 200 shows that the service still runs and still
        // knows the device.
        EXPECT_EQ(service.call("POST", "/api/vurn/poll", host.token, {{"ack", 0}}).status, 200);
    }

    // Members are built in the order they are declared, so the service must stay above the two
    // devices that register with it.
    ServiceProcess service;
    Device viewer = rvtest::register_device(service, "Viewer PC");
    Device host = rvtest::register_device(service, "Host PC");
};

TEST_F(Input, ASignalNestedPastTheBoundIsRefusedAndTheSessionGoesOn) {
    // The host has to be online before it is dialled; a dial to a silent host is answered with
    // 409.
    service.call("POST", "/api/vurn/poll", host.token, {{"ack", 0}});
    const Reply dialled =
        service.call("POST", "/api/vurn/sessions", viewer.token, {{"code", host.code}});
    ASSERT_EQ(dialled.status, 200) << dialled.body;
    const std::string path = "/api/vurn/sessions/" +
                             std::to_string(dialled.body["session"]["id"].get<int>()) + "/signal";
    // The body and the payload object are two levels; the arrays make up the rest.
    auto accept = [&](int depth) {
        // At the bound of 64 this sends 62 arrays inside the two objects.
        return post(path, host.token,
                    R"({"type":"accept","payload":{"x":)" + nested(depth - 2) + "}}");
    };
    // The refused depths go first, so the accept that follows also proves that they left the
    // session pending.
    for (int depth : {100000, rv::JSON_MAX_DEPTH + 1}) {
        const Reply refused = accept(depth);
        EXPECT_EQ(refused.status, 400) << depth;
        EXPECT_EQ(refused.body["status"], false) << depth;
    }
    const Reply accepted = accept(rv::JSON_MAX_DEPTH);
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_EQ(accepted.body["session"]["status"], "accepted");
    const Reply polled = service.call("POST", "/api/vurn/poll", viewer.token, {{"ack", 0}});
    ASSERT_EQ(polled.status, 200);
    // Exactly one signal waits for the viewer: the two refused ones were not stored.
    ASSERT_EQ(polled.body["signals"].size(), 1u) << polled.body;
    EXPECT_EQ(polled.body["signals"][0]["type"], "accept");
    // 62 is the bound less the two enclosing objects, written out as a number, so it has to change
    // along with JSON_MAX_DEPTH.
    EXPECT_EQ(polled.body["signals"][0]["payload"]["x"], rv::parse_outside(nested(62)));
}

struct BodyCase {
    const char* name;
    std::string body;
};

// Input already derives from Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class Bodies : public Input, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(Bodies, AreRefusedWith400) {
    // Registration needs no token, so the body alone decides the answer.
    const Reply reply = post("/api/vurn/register", "", GetParam().body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body["status"], false);
    expect_alive();
}

// In deep_value the object adds a level around arrays that already reach the bound, making it one
// too deep. In deep_body the nesting is the whole body.
INSTANTIATE_TEST_SUITE_P(
    Refused, Bodies,
    ::testing::Values(BodyCase{"latin1_string", "{\"name\":\"Caf\xe9\"}"},
                      BodyCase{"deep_value", "{\"name\":" + nested(rv::JSON_MAX_DEPTH) + "}"},
                      BodyCase{"deep_body", nested(100000)}),
    [](const auto& info) { return std::string(info.param.name); });

struct HostCase {
    const char* name;
    std::string host;
    int status;
};

class Hosts : public Input, public ::testing::WithParamInterface<HostCase> {};

TEST_P(Hosts, RealtimeEchoesOnlyAWellFormedHost) {
    const HostCase& c = GetParam();
    // The host goes into the header byte for byte. The token is valid, so a 400 comes from the
    // host and not from the login.
    const Reply reply = service.send_bytes("GET /api/vurn/realtime HTTP/1.1\r\nHost: " + c.host +
                                           "\r\nAuthorization: Bearer " + host.token +
                                           "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status, c.status);
    // The answer carries the host without its port, so everything from the last colon on is cut
    // before comparing.
    if (c.status == 200)
        EXPECT_EQ(reply.body["realtime"]["host"], c.host.substr(0, c.host.rfind(':')));
    else
        EXPECT_EQ(reply.body["status"], false);
    expect_alive();
}

// In cut_short the byte C3 opens a two-byte character, but the colon before the port follows in
// place of its second byte.
INSTANTIATE_TEST_SUITE_P(Headers, Hosts,
                         ::testing::Values(HostCase{"ff", "\xff", 400},
                                           HostCase{"latin1", "caf\xe9.example:8000", 400},
                                           HostCase{"cut_short", "host\xc3:8000", 400},
                                           HostCase{"utf8", "b\u00fccher.example:8000", 200}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Input, AdministrationRefusesTextThatIsNotUtf8) {
    const std::string latin1 = "Caf\xe9";
    // Each entry pairs the command's words with its standard input, where user add reads the
    // password. A hex escape in a literal swallows every hex digit after it, so the letter
    // following \xe9 must not be one of a to f.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"user", "add", "bob@example.org", "--name", latin1}, "password 123\n"},
        {{"user", "add", "b\xe9@example.org"}, "password 123\n"},
        {{"user", "add", "bob@example.org"}, "passw\xe9rd 123\n"},
        {{"invite", "create", "--staff", latin1}, ""},
        {{"invite", "create", "--staff", "Ann", "--org", latin1}, ""},
        {{"invite", "create", "--staff", "Ann", "--message", latin1}, ""},
    };
    // A command that fails surfaces as a runtime_error from admin, so each entry has to throw.
    for (const auto& [words, input] : refused)
        EXPECT_THROW(service.admin(words, input), std::runtime_error) << words.back();
    // Nothing was stored: the same commands with UTF-8 text go through.
    EXPECT_NO_THROW(service.admin({"user", "add", "bob@example.org", "--name", "Caf\xc3\xa9"},
                                  "password 123\n"));
    EXPECT_NO_THROW(service.admin({"invite", "create", "--staff", "Caf\xc3\xa9"}));
    expect_alive();
}

TEST_F(Input, TextStoredBeforeItWasCheckedGoesOutReplaced) {
    if (rvtest::testing_postgres())
        GTEST_SKIP() << "PostgreSQL refuses text that is not UTF-8: none can be stored";
    {
        // Writing straight to the store goes round the checks on names that the service makes for
        // outside input. The inner block closes this second store before the service is called
        // again.
        const auto store = rv::open_store(service.db());
        auto row = store->device_by_code(host.code);
        ASSERT_TRUE(row);
        row->name = "Caf\xe9";
        store->update_device(*row);
    }
    const Reply polled = service.call("POST", "/api/vurn/poll", host.token, {{"ack", 0}});
    ASSERT_EQ(polled.status, 200);
    // The name leaves by two ways, to the device itself here and to a peer in the lookup below,
    // and both must replace the bad byte rather than fail.
    EXPECT_EQ(polled.body["device"]["name"], "Caf\xef\xbf\xbd");
    const Reply found =
        service.call("POST", "/api/vurn/lookup", viewer.token, {{"code", host.code}});
    ASSERT_EQ(found.status, 200);
    EXPECT_EQ(found.body["peer"]["name"], "Caf\xef\xbf\xbd");
}

} // namespace
