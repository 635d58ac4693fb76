// The service under resource abuse: a descriptor table run full, and one address opening
// connection after connection.

#include "service_process.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using nlohmann::json;

namespace {

using rvtest::Device;
using rvtest::ServiceProcess;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Waits for `done`, giving up after `limit`; true when it came.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    // The steady clock does not jump when the system time is set.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once. The deadline is
    // looked at only between calls, so a slow condition can overrun the limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    // The search resumes one character past the start of each hit, so overlapping hits count too:
    // "aa" is found twice in "aaa".
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

// A kept-alive connection of the test's own.
class Connection {
public:
    // A failed connect throws. A successful one only shows that the system completed the TCP
    // handshake; the service may not have accepted the connection yet, which the descriptor test
    // relies on.
    explicit Connection(const ServiceProcess& service) : m_stream(m_io), m_port(service.port()) {
        m_stream.expires_after(std::chrono::seconds(30));
        m_stream.connect(
            tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(m_port)));
    }

    // One poll on this connection; 0 when the service closed it without an answer.
    int poll(const Device& device) {
        // Version 11 is HTTP/1.1, where a connection stays open by default, so poll can be called
        // repeatedly on one object.
        http::request<http::string_body> request(http::verb::post, "/api/vurn/poll", 11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(m_port));
        request.set(http::field::authorization, "Bearer " + device.token);
        request.set(http::field::content_type, "application/json");
        request.body() = json{{"app_version", "0.3.2"}}.dump();
        // Sets Content-Length from the body, so it has to come after the body is filled.
        request.prepare_payload();
        beast::error_code ec;
        m_stream.expires_after(std::chrono::seconds(30));
        http::write(m_stream, request, ec);
        if (ec)
            return 0;
        http::response<http::string_body> response;
        // The read may take in more bytes than one response needs. The buffer is a member so that
        // such bytes are kept for the next read on this connection.
        http::read(m_stream, m_buffer, response, ec);
        return ec ? 0 : static_cast<int>(response.result_int());
    }

private:
    // Declared before the stream, which refers to it: members are built in this order and
    // destroyed in reverse.
    net::io_context m_io;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    int m_port;
};

// A push socket; `established` says whether the service greeted it.
class PushSocket {
public:
    explicit PushSocket(const ServiceProcess& service) : m_ws(m_io) {
        beast::get_lowest_layer(m_ws).expires_after(std::chrono::seconds(30));
        beast::get_lowest_layer(m_ws).connect(tcp::endpoint(
            net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(service.port())));
        beast::error_code ec;
        // A refused handshake does not throw; it leaves `established` false, which the caller
        // takes as not admitted.
        m_ws.handshake("127.0.0.1", "/app/vurn?protocol=7&client=test&version=1", ec);
        if (ec)
            return;
        beast::flat_buffer buffer;
        m_ws.read(buffer, ec);
        // The error is tested first, so the buffer is parsed only after a frame was really read.
        established = !ec && json::parse(beast::buffers_to_string(buffer.data()), nullptr,
                                         false)["event"] == "pusher:connection_established";
    }
    bool established = false;

private:
    net::io_context m_io;
    websocket::stream<beast::tcp_stream> m_ws;
};

TEST(Descriptors, RunningOutPausesAcceptingInsteadOfSpinningAndServingResumes) {
    constexpr unsigned LIMIT = 48;
    ServiceProcess service({}, LIMIT);
    const Device device = rvtest::register_device(service, "PC");
    // Idle connections fill the service's table; the ones past it wait in the listen queue.
    std::vector<std::unique_ptr<Connection>> held;
    // 48 + 30 = 78 connections against a table of 48, so at least 30 cannot be held by the
    // service, whatever descriptors it uses for itself.
    for (unsigned i = 0; i < LIMIT + 30; ++i)
        held.push_back(std::make_unique<Connection>(service));
    ASSERT_TRUE(wait_for([&] { return service.open_descriptors() >= static_cast<int>(LIMIT); },
                         std::chrono::seconds(20)))
        << "the table never filled: " << service.open_descriptors()
        << (service.running() ? "" : " (the service ended)") << "\n"
        << service.log();

    // A queued connection it cannot take must not keep a processor busy.
    const double before = service.cpu_seconds();
    // An accept loop that kept retrying on a listener that stays ready would use close to the full
    // second; the bound below is a fifth of it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = service.cpu_seconds() - before;
    EXPECT_LT(used, 0.2) << "seconds of processor time in one second while out of descriptors";

    // Destroying the connections closes the client ends, which lets the service release its
    // descriptors. The call below needs one of them.
    held.clear();
    const rvtest::Reply reply =
        service.call("POST", "/api/vurn/poll", device.token, {{"app_version", "0.3.2"}});
    EXPECT_EQ(reply.status, 200) << "serves again once descriptors are free";
    const std::string log = service.log();
    EXPECT_EQ(count_of(log, "accept_paused"), 1u) << "said once per episode:\n" << log;
    EXPECT_EQ(count_of(log, "accept_resumed"), 1u) << log;
}

TEST(Connections, AnAddressPastItsShareIsClosedUnansweredUntilOneOfItsOwnEnds) {
    ServiceProcess service({"--connections-per-address", "3"});
    const Device device = rvtest::register_device(service, "PC");
    // The registration's connection may still hold its place for a moment after it closed.
    auto admitted = [&](auto make) {
        // The type follows from the maker, so the same helper serves Connection and PushSocket.
        // The maker returns null when it was not admitted, and the next try opens a new
        // connection.
        decltype(make()) held;
        EXPECT_TRUE(wait_for(
            [&] {
                held = make();
                return held != nullptr;
            },
            std::chrono::seconds(10)));
        return held;
    };
    auto first = admitted([&]() -> std::unique_ptr<Connection> {
        auto c = std::make_unique<Connection>(service);
        // Only an answered poll proves admission, as connecting succeeds either way. On refusal
        // `c` is destroyed here, which closes that attempt before the next one.
        return c->poll(device) == 200 ? std::move(c) : nullptr;
    });
    auto second = admitted([&]() -> std::unique_ptr<Connection> {
        auto c = std::make_unique<Connection>(service);
        return c->poll(device) == 200 ? std::move(c) : nullptr;
    });
    // A push socket keeps its place once it has left HTTP behind.
    auto push = admitted([&]() -> std::unique_ptr<PushSocket> {
        auto p = std::make_unique<PushSocket>(service);
        return p->established ? std::move(p) : nullptr;
    });
    // The helper only records a failure and still returns, so this stops the test before a null
    // pointer is used.
    ASSERT_TRUE(first && second && push);

    // The temporary lives until the end of the statement, so this attempt is closed before the
    // next check.
    EXPECT_EQ(Connection(service).poll(device), 0) << "a fourth connection is closed unanswered";
    EXPECT_EQ(first->poll(device), 200) << "the admitted ones go on";

    // Closes this connection. The service may notice a little later, hence the repeated attempts
    // below.
    second.reset();
    EXPECT_TRUE(
        wait_for([&] { return Connection(service).poll(device) == 200; }, std::chrono::seconds(10)))
        << "a place came free";
    // However many attempts were refused above, the log has a single line for them.
    EXPECT_EQ(count_of(service.log(), "connections_capped"), 1u) << service.log();
}

} // namespace
