// The push socket at the protocol level: handshake, subscription checks, liveness and limits.

#include "crypto.h"
#include "records.h"
#include "service_process.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

using nlohmann::json;
using rvtest::Device;
using rvtest::ServiceProcess;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

class Socket {
public:
    // Connects and upgrades in one go and throws if either fails. The key is part of the path, but
    // a wrong one does not fail the handshake: the refusal comes as the first frame, as the 4001
    // test shows.
    Socket(int port, const std::string& key) : m_ws(m_io) {
        beast::get_lowest_layer(m_ws).connect(net::ip::tcp::endpoint(
            net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        beast::get_lowest_layer(m_ws).expires_after(std::chrono::seconds(30));
        m_ws.handshake("127.0.0.1",
                       "/app/" + key + "?protocol=7&client=test&version=1&flash=false");
    }
    // The next frame, with `data` decoded from its JSON string; null once the socket closed.
    json next() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        beast::get_lowest_layer(m_ws).expires_after(std::chrono::seconds(30));
        m_ws.read(buffer, ec);
        // Any read error ends in null. `closed_by_server` is set only when the connection ended
        // with a proper WebSocket close, so a test can tell that from a connection that just broke
        // off.
        if (ec) {
            closed_by_server = ec == websocket::error::closed;
            return nullptr;
        }
        json frame = json::parse(beast::buffers_to_string(buffer.data()));
        // The protocol sends `data` as a string that itself holds JSON, so it is parsed twice:
        // "{\"code\":4009}" becomes an object whose code can be looked up. A frame without `data`
        // passes through as it is.
        EXPECT_TRUE(!frame.contains("data") || frame["data"].is_string()) << frame;
        if (frame.contains("data"))
            frame["data"] = json::parse(frame["data"].get<std::string>());
        return frame;
    }
    // Throws when the write fails, so it is for messages after which the socket has to stay open.
    void send(const std::string& text) {
        fuzzing::record("server_push", text); // a seed, when VURN_RECORD_CORPUS is set
        m_ws.write(net::buffer(text));
    }
    // The server may drop the socket while the frame is still being written.
    void send_maybe(const std::string& text) {
        beast::error_code ignored;
        m_ws.write(net::buffer(text), ignored);
    }
    // Not known to the class itself: connect() fills it in from the first frame, and it stays
    // empty in a Socket built directly.
    std::string socket_id;
    bool closed_by_server = false;

private:
    net::io_context m_io;
    websocket::stream<beast::tcp_stream> m_ws;
};

class Push : public ::testing::Test {
protected:
    // The members are built in the order they are declared: first the service with these
    // arguments, then the device registered with it. Only then does the body run, which needs the
    // device's token.
    explicit Push(std::vector<std::string> args = {}) : service(std::move(args)) {
        realtime = service.call("GET", "/api/vurn/realtime", device.token).body["realtime"];
    }
    // Reads the greeting that opens a connection, so that the first next() in a test gives the
    // answer to what the test sent. The socket comes as a pointer because its io_context can't be
    // moved.
    std::unique_ptr<Socket> connect() {
        auto socket = std::make_unique<Socket>(service.port(), realtime["key"]);
        const json hello = socket->next();
        EXPECT_EQ(hello["event"], "pusher:connection_established");
        socket->socket_id = hello["data"]["socket_id"];
        EXPECT_EQ(hello["data"]["activity_timeout"].is_number_integer(), true) << hello;
        return socket;
    }
    // Lets the service sign a subscription of this device's own channel for the given socket id.
    // The id need not belong to an open socket, which the forged cases make use of. The result has
    // the form "key:signature".
    std::string auth(const std::string& socket_id) {
        return service
            .call("POST", "/api/vurn/broadcasting/auth", device.token,
                  {{"socket_id", socket_id}, {"channel_name", realtime["channel"]}})
            .body["auth"];
    }
    // Builds the message in either of two forms: `data` as a plain object, or as a string with
    // that object's JSON inside.
    static std::string subscribe(const std::string& channel, const std::string& auth,
                                 bool as_string) {
        const json data = {{"channel", channel}, {"auth", auth}};
        return json{{"event", "pusher:subscribe"}, {"data", as_string ? json(data.dump()) : data}}
            .dump();
    }

    ServiceProcess service;
    Device device = rvtest::register_device(service, "Listener");
    json realtime;
};

TEST_F(Push, HandshakeGivesASocketIdOfTwoNumbers) {
    auto a = connect();
    auto b = connect();
    for (const auto* s : {a.get(), b.get()}) {
        const auto dot = s->socket_id.find('.');
        ASSERT_NE(dot, std::string::npos);
        // A dot at position 0 would mean that the first number is missing.
        EXPECT_GT(dot, 0u);
        EXPECT_EQ(s->socket_id.find_first_not_of("0123456789."), std::string::npos);
    }
    EXPECT_NE(a->socket_id, b->socket_id);
}

struct SubscribeCase {
    const char* name;
    bool as_string;
};

// Uses WithParamInterface because Push already is a Test; TestWithParam would bring in a second
// Test base.
class Subscriptions : public Push, public ::testing::WithParamInterface<SubscribeCase> {};

TEST_P(Subscriptions, SignedSubscriptionSucceedsAndCarriesEvents) {
    auto socket = connect();
    // The signature covers the socket's id, so it can only be fetched once the connection stands.
    socket->send(subscribe(realtime["channel"], auth(socket->socket_id), GetParam().as_string));
    const json ok = socket->next();
    EXPECT_EQ(ok["event"], "pusher_internal:subscription_succeeded");
    EXPECT_EQ(ok["channel"], realtime["channel"]);

    // Someone dials this device: a session event arrives on its channel.
    const Device caller = rvtest::register_device(service, "Caller");
    service.call("POST", "/api/vurn/poll", device.token, {{"ack", 0}});
    ASSERT_EQ(
        service.call("POST", "/api/vurn/sessions", caller.token, {{"code", device.code}}).status,
        200);
    // The reply to the subscription has been read above, so the next frame has to be the event set
    // off by the call.
    const json event = socket->next();
    EXPECT_EQ(event["event"], "vurn.session");
    EXPECT_EQ(event["channel"], realtime["channel"]);
    EXPECT_EQ(event["data"]["status"], "pending");
}

INSTANTIATE_TEST_SUITE_P(DataForms, Subscriptions,
                         ::testing::Values(SubscribeCase{"object", false},
                                           SubscribeCase{"string", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// `which` picks the branch in the test that spoils the signature.
struct ForgedCase {
    const char* name;
    int which;
};

class Forged : public Push, public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(Forged, RefusedWith4009) {
    auto socket = connect();
    // Valid for this socket and this channel. The cases below start from it or ask for a signature
    // of their own, and spoil one thing at a time, so a refusal can be put down to that one thing.
    const std::string good = auth(socket->socket_id);
    std::string bad;
    std::string channel = realtime["channel"];
    switch (GetParam().which) {
    case 0: // another socket's signature
        // Truly signed by the service, but for a socket id other than this one's.
        bad = auth("1.1");
        break;
    case 1: // the right signature under another key
        // The cut keeps the colon: "key:abc" turns into "other:abc".
        bad = "other" + good.substr(good.find(':'));
        break;
    case 2: // a flipped hex digit
        bad = good;
        // The result always differs from the good one and is still a hex digit: 0 becomes 1,
        // anything else becomes 0.
        bad.back() = bad.back() == '0' ? '1' : '0';
        break;
    case 3: // the signature for one channel, used for another
        bad = good;
        // The signature stays as it was and only the channel in the message changes, so the
        // service has to check that the two belong together.
        channel = "private-vurn.device.000000000";
        break;
    case 4:
        bad = "";
        break;
    }
    socket->send(subscribe(channel, bad, false));
    const json refused = socket->next();
    EXPECT_EQ(refused["event"], "pusher:error");
    EXPECT_EQ(refused["data"]["code"], 4009);
    // The socket itself stays usable.
    socket->send(R"({"event":"pusher:ping","data":{}})");
    EXPECT_EQ(socket->next()["event"], "pusher:pong");
}

INSTANTIATE_TEST_SUITE_P(Signatures, Forged,
                         ::testing::Values(ForgedCase{"other_socket", 0},
                                           ForgedCase{"other_key", 1},
                                           ForgedCase{"flipped_digit", 2},
                                           ForgedCase{"other_channel", 3}, ForgedCase{"empty", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Push, BadMessagesGet4200AndOversizedOnesEndTheSocket) {
    auto socket = connect();
    // Three ways to be malformed: no JSON at all, JSON that is not an object, and an object
    // without an event. The socket is used again after each of them, so none may end it.
    for (const char* text : {"not json", "[1]", R"({"data":{}})"}) {
        socket->send(text);
        const json reply = socket->next();
        EXPECT_EQ(reply["event"], "pusher:error") << text;
        EXPECT_EQ(reply["data"]["code"], 4200) << text;
    }
    // 65536 bytes are more than the service takes in one message. Unlike the texts above, this
    // gets no error frame, only the end of the connection.
    socket->send_maybe(std::string(64 * 1024, 'x'));
    EXPECT_TRUE(socket->next().is_null());
}

struct WrongShapeCase {
    const char* name;
    std::string message;
    int code; // of the pusher:error that answers it; 0: no answer
};

class WrongShapes : public Push, public ::testing::WithParamInterface<WrongShapeCase> {};

// Runs through three stages on one socket: the odd message, a ping, then a proper subscription. A
// handler that failed halfway and left the connection in a bad state would show in the later two.
TEST_P(WrongShapes, AreAnsweredAndTheSocketAndServiceCarryOn) {
    auto socket = connect();
    socket->send(GetParam().message);
    if (GetParam().code != 0) {
        const json reply = socket->next();
        EXPECT_EQ(reply["event"], "pusher:error");
        EXPECT_EQ(reply["data"]["code"], GetParam().code);
    }
    // With code 0 nothing was read after the message, so an unwanted answer would turn up here in
    // place of the pong.
    socket->send(R"({"event":"pusher:ping","data":{}})");
    EXPECT_EQ(socket->next()["event"], "pusher:pong");
    // The signed subscription still works on the same socket, and the service still answers.
    socket->send(subscribe(realtime["channel"], auth(socket->socket_id), false));
    EXPECT_EQ(socket->next()["event"], "pusher_internal:subscription_succeeded");
    EXPECT_EQ(service.call("GET", "/api/vurn/realtime", device.token).status, 200);
}

// A wrong type inside a subscription counts as a refused subscription, 4009, and not as a
// malformed message, 4200. The nested case has 10000 brackets, well below the 65536 bytes that end
// a socket in the test above.
INSTANTIATE_TEST_SUITE_P(
    Messages, WrongShapes,
    ::testing::Values(
        WrongShapeCase{"channel_number", R"({"event":"pusher:subscribe","data":{"channel":1}})",
                       4009},
        WrongShapeCase{"auth_null",
                       R"({"event":"pusher:subscribe","data":{"channel":"private-x","auth":null}})",
                       4009},
        WrongShapeCase{"unsubscribe_channel_list",
                       R"({"event":"pusher:unsubscribe","data":{"channel":[]}})", 0},
        // Within the message size limit, far past the nesting bound.
        WrongShapeCase{"deeply_nested",
                       R"({"event":"pusher:subscribe","data":)" + std::string(5000, '[') +
                           std::string(5000, ']') + "}",
                       4200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Push, UnknownKeyIsRefusedWith4001) {
    // Built directly and not through connect(), which expects a greeting as the first frame.
    Socket socket(service.port(), "wrong");
    const json error = socket.next();
    EXPECT_EQ(error["event"], "pusher:error");
    EXPECT_EQ(error["data"]["code"], 4001);
    EXPECT_TRUE(socket.next().is_null());
}

// A limit of one second keeps the test short; the other tests keep the default, so that a pause in
// them does not bring a ping.
class SilentPush : public Push {
protected:
    SilentPush() : Push({"--push-activity-timeout", "1"}) {}
};

TEST_F(SilentPush, ASilentSocketIsPingedThenDropped) {
    auto socket = connect();
    // This ping is an ordinary text frame, so the WebSocket library does not answer it by itself.
    // The test sends no pong, and the service has to give up on the socket, with a proper close.
    EXPECT_EQ(socket->next()["event"], "pusher:ping");
    EXPECT_TRUE(socket->next().is_null());
    EXPECT_TRUE(socket->closed_by_server);
}

} // namespace
