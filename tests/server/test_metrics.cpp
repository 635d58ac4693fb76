// The metrics port: Prometheus text whose counters and gauges follow what the service does.

#include "service_process.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

using rvtest::Device;
using rvtest::Reply;
using rvtest::ServiceProcess;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The value of the sample `name` (with its labels, as written), or -1 when it is not there.
double sample(const std::string& text, const std::string& name) {
    // The space after the name keeps a name from matching a longer one that begins with it, and
    // the match at the start of the line leaves out the "# HELP" and "# TYPE" lines. Labels have
    // to be spelled in the order the service writes them. "vurn_push_sockets 0" gives 0.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + " ", 0) == 0)
            return std::stod(line.substr(name.size() + 1));
    return -1;
}

class Metrics : public ::testing::Test {
protected:
    std::string scrape() const {
        const Reply reply = rvtest::get_text(service.metrics_port(), "/metrics");
        EXPECT_EQ(reply.status, 200);
        // Only the beginning is compared, so a charset may follow the version.
        EXPECT_EQ(reply.content_type.rfind("text/plain; version=0.0.4", 0), 0u);
        return reply.raw;
    }
    Reply poll(const Device& d) const {
        return service.call("POST", "/api/vurn/poll", d.token, {{"ack", 0}});
    }

    // Declared before `device`, whose initialiser already calls the service. That registration is
    // itself a counted request, which the first test below relies on.
    ServiceProcess service{ServiceProcess::metrics_args()};
    Device device = rvtest::register_device(service, "Counted");
};

TEST_F(Metrics, RequestCountsAndLatenciesMoveWithTheCalls) {
    const std::string poll_ok = "vurn_requests_total{route=\"/api/vurn/poll\",code=\"200\"}";
    const std::string session_404 =
        "vurn_requests_total{route=\"/api/vurn/sessions/:id\",code=\"404\"}";
    const std::string before = scrape();
    EXPECT_EQ(sample(before, "vurn_requests_total{route=\"/api/vurn/register\",code=\"200\"}"), 1);
    // sample() gives -1 for a route that has not been called yet. Raised to 0, it makes `polls +
    // 3` right in both cases; a plain -1 would make it expect 2.
    const double polls = std::max(0.0, sample(before, poll_ok));
    const double count = sample(before, "vurn_request_duration_seconds_count");
    ASSERT_GE(count, 1);

    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(poll(device).status, 200);
    // The label holds ":id" in place of the number, so all sessions share one route and unknown
    // ids add no new series.
    EXPECT_EQ(service.call("GET", "/api/vurn/sessions/987654", device.token).status, 404);
    // A made-up path gets no label of its own.
    service.call("GET", "/api/vurn/x" + std::to_string(std::rand()), device.token);

    const std::string after = scrape();
    EXPECT_EQ(sample(after, poll_ok), polls + 3);
    EXPECT_EQ(sample(after, session_404), 1);
    EXPECT_GE(sample(after, "vurn_requests_total{route=\"other\",code=\"404\"}"), 1);
    // Five requests lie between the two scrapes: three polls, one session lookup and the made-up
    // path. The scrapes themselves do not count, or the sum would be off.
    EXPECT_EQ(sample(after, "vurn_request_duration_seconds_count"), count + 5);
    EXPECT_GT(sample(after, "vurn_request_duration_seconds_sum"),
              sample(before, "vurn_request_duration_seconds_sum"));
    // Cumulative buckets that end in the count.
    EXPECT_EQ(sample(after, "vurn_request_duration_seconds_bucket{le=\"+Inf\"}"), count + 5);
    // A bucket also holds everything the smaller ones hold, so the count for 0.001 can't exceed
    // the one for 10.
    EXPECT_LE(sample(after, "vurn_request_duration_seconds_bucket{le=\"0.001\"}"),
              sample(after, "vurn_request_duration_seconds_bucket{le=\"10\"}"));
    // The made-up path began with "/x" after its prefix; finding that anywhere would mean that
    // callers can create labels at will.
    EXPECT_EQ(after.find("/x"), std::string::npos);
    EXPECT_EQ(sample(after, "vurn_devices_online"), 1);
}

TEST_F(Metrics, PushSocketsAreCountedWhileOpen) {
    EXPECT_EQ(sample(scrape(), "vurn_push_sockets"), 0);
    {
        net::io_context io;
        websocket::stream<beast::tcp_stream> ws(io);
        beast::get_lowest_layer(ws).connect(net::ip::tcp::endpoint(
            net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(service.port())));
        ws.handshake("127.0.0.1", "/app/vurn?protocol=7");
        beast::flat_buffer hello;
        // Once a frame has arrived the service has set the socket up, so the scrape below can't
        // come too early.
        ws.read(hello);
        EXPECT_EQ(sample(scrape(), "vurn_push_sockets"), 1);
        ws.close(websocket::close_code::normal);
    }
    // Starts at a value that is not the goal and keeps the last reading, so that after a timeout
    // the check below reports what the gauge really showed.
    double open = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The service takes note of the closed socket in its own time, so the gauge is read again and
    // again for up to ten seconds instead of once.
    while ((open = sample(scrape(), "vurn_push_sockets")) != 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(open, 0);
}

TEST_F(Metrics, OnlyMetricsOnTheirPortAndOnLoopbackByDefault) {
    // Neither port answers for the other: the API is unknown on the metrics port, and the metrics
    // are unknown on the API's port.
    EXPECT_EQ(rvtest::get_text(service.metrics_port(), "/api/vurn/poll").status, 404);
    EXPECT_EQ(rvtest::get_text(service.port(), "/metrics").status, 404);
    // A second service with no host among its arguments, so the address in its log is the default
    // one.
    ServiceProcess bare({"--metrics", "0", "--metrics-port-file", "@DIR@/metrics-port"});
    EXPECT_NE(bare.log().find("metrics_listening host=127.0.0.1"), std::string::npos) << bare.log();
    EXPECT_EQ(rvtest::get_text(bare.metrics_port(), "/metrics").status, 200);
}

} // namespace
