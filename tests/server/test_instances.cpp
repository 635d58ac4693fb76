// Two service instances on one PostgreSQL database, as behind a load balancer: a device on one
// reaches a device on the other, pushes cross over, a restart loses nothing, the limits and the
// online rule hold for both together, and calls that race on both keep a session's rules.

#include "pg_server.h"
#include "service_process.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

using nlohmann::json;
using rvtest::Device;
using rvtest::Reply;
using rvtest::ServiceProcess;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

const json OFFER = {{"type", "offer"}, {"sdp", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"}};
const json ANSWER = {{"type", "answer"}, {"sdp", "v=0\r\no=- 2 2 IN IP4 0.0.0.0\r\n"}};

// A device's push socket on one instance, subscribed to its channel.
class PushSocket {
public:
    PushSocket(const ServiceProcess& on, const ServiceProcess& auth_on, const Device& device)
        : m_ws(m_io) {
        const json realtime = on.call("GET", "/api/vurn/realtime", device.token).body["realtime"];
        beast::get_lowest_layer(m_ws).connect(net::ip::tcp::endpoint(
            net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(on.port())));
        m_ws.handshake("127.0.0.1", "/app/" + realtime["key"].get<std::string>() + "?protocol=7");
        const json hello = next();
        const std::string socket_id = hello["data"]["socket_id"];
        // Signed by the other instance: the instances share the push secret.
        const std::string auth =
            auth_on
                .call("POST", "/api/vurn/broadcasting/auth", device.token,
                      {{"socket_id", socket_id}, {"channel_name", realtime["channel"]}})
                .body["auth"];
        const json data = {{"channel", realtime["channel"]}, {"auth", auth}};
        m_ws.write(net::buffer(json{{"event", "pusher:subscribe"}, {"data", data}}.dump()));
        subscribed = next()["event"] == "pusher_internal:subscription_succeeded";
    }
    // The next frame with its data decoded; null after `seconds` without one.
    json next(int seconds = 15) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        beast::get_lowest_layer(m_ws).expires_after(std::chrono::seconds(seconds));
        m_ws.read(buffer, ec);
        if (ec)
            return nullptr;
        json frame = json::parse(beast::buffers_to_string(buffer.data()));
        if (frame.contains("data") && frame["data"].is_string())
            frame["data"] = json::parse(frame["data"].get<std::string>());
        return frame;
    }
    // The next frame of `event`, skipping pings; null when none comes.
    json next_event(const std::string& event, int seconds = 15) {
        for (;;) {
            json frame = next(seconds);
            if (frame.is_null() || frame["event"] == event)
                return frame;
        }
    }
    bool subscribed = false;

private:
    net::io_context m_io;
    websocket::stream<beast::tcp_stream> m_ws;
};

class Instances : public ::testing::Test {
protected:
    explicit Instances(std::vector<std::string> args = {}) {
        db = pg.create_database();
        char dir_template[] = "/tmp/vurn-instances-XXXXXX";
        dir = mkdtemp(dir_template);
        std::ofstream(dir + "/push-secret") << "a push secret both instances share\n";
        args.insert(args.end(), {"--push-secret-file", dir + "/push-secret"});
        a = std::make_unique<ServiceProcess>(ServiceProcess::Shared{db}, args);
        b = std::make_unique<ServiceProcess>(ServiceProcess::Shared{db}, args);
    }
    ~Instances() override {
        a.reset();
        b.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    static Reply poll(const ServiceProcess& on, const Device& d, std::int64_t ack = 0) {
        return on.call("POST", "/api/vurn/poll", d.token, {{"app_version", "0.3.2"}, {"ack", ack}});
    }
    static Reply signal(const ServiceProcess& on, const Device& from, std::int64_t id,
                        const std::string& type, const json& payload = nullptr) {
        json body = {{"type", type}};
        if (!payload.is_null())
            body["payload"] = payload;
        return on.call("POST", "/api/vurn/sessions/" + std::to_string(id) + "/signal", from.token,
                       body);
    }
    static Reply dial(const ServiceProcess& on, const Device& from, const Device& to) {
        return on.call("POST", "/api/vurn/sessions", from.token, {{"code", to.code}});
    }
    static json session_in(const Reply& polled, std::int64_t id) {
        for (const auto& s : polled.body["sessions"])
            if (s["id"] == id)
                return s;
        return nullptr;
    }
    // The signals of a poll answer by type.
    static std::vector<std::string> types(const Reply& polled) {
        std::vector<std::string> out;
        for (const auto& s : polled.body["signals"])
            out.push_back(s["type"]);
        return out;
    }
    std::string query(const std::string& sql) const {
        return pg.query(db.substr(db.rfind('/') + 1), sql);
    }

    rvtest::PgServer pg;
    std::string db;
    std::string dir;
    std::unique_ptr<ServiceProcess> a, b;
};

TEST_F(Instances, DeviceOnOneDialsDeviceOnTheOtherAndTheSessionCompletes) {
    const Device viewer = rvtest::register_device(*a, "Viewer PC");
    const Device host = rvtest::register_device(*b, "Host PC");
    ASSERT_EQ(poll(*b, host).status, 200);

    const Reply dialled = dial(*a, viewer, host);
    ASSERT_EQ(dialled.status, 200) << dialled.body;
    const std::int64_t id = dialled.body["session"]["id"];
    EXPECT_EQ(dialled.body["session"]["peer"]["name"], "Host PC");

    Reply h = poll(*b, host);
    ASSERT_FALSE(session_in(h, id).is_null()) << h.body;
    EXPECT_EQ(session_in(h, id)["status"], "pending");
    EXPECT_EQ(session_in(h, id)["peer"]["code"], viewer.code);

    EXPECT_EQ(signal(*b, host, id, "accept").body["session"]["status"], "accepted");
    Reply v = poll(*a, viewer);
    ASSERT_EQ(types(v), std::vector<std::string>{"accept"}) << v.body;
    EXPECT_EQ(session_in(v, id)["status"], "accepted");

    ASSERT_EQ(signal(*a, viewer, id, "offer", OFFER).status, 200);
    h = poll(*b, host);
    ASSERT_EQ(types(h), std::vector<std::string>{"offer"}) << h.body;
    EXPECT_EQ(h.body["signals"][0]["payload"], OFFER);

    ASSERT_EQ(signal(*b, host, id, "answer", ANSWER).status, 200);
    v = poll(*a, viewer, v.body["signals"][0]["id"]);
    ASSERT_EQ(types(v), std::vector<std::string>{"answer"}) << v.body;
    EXPECT_EQ(v.body["signals"][0]["payload"], ANSWER);

    EXPECT_EQ(signal(*a, viewer, id, "connected").body["session"]["status"], "active");
    h = poll(*b, host, h.body["signals"][0]["id"]);
    EXPECT_EQ(types(h), std::vector<std::string>{"connected"}) << h.body;
    EXPECT_EQ(session_in(h, id)["status"], "active");

    EXPECT_EQ(signal(*b, host, id, "bye", {{"reason", "closed_by_viewer"}}).status, 200);
    v = poll(*a, viewer, v.body["signals"][0]["id"]);
    EXPECT_EQ(types(v), std::vector<std::string>{"bye"}) << v.body;
    EXPECT_EQ(session_in(v, id)["status"], "ended");
}

TEST_F(Instances, PushMadeThroughOneReachesTheSocketOnTheOther) {
    const Device viewer = rvtest::register_device(*a, "Viewer");
    const Device host = rvtest::register_device(*b, "Host");
    ASSERT_EQ(poll(*b, host).status, 200);
    PushSocket socket(*b, *a, host);
    ASSERT_TRUE(socket.subscribed);

    const Reply dialled = dial(*a, viewer, host);
    ASSERT_EQ(dialled.status, 200) << dialled.body;
    const std::int64_t id = dialled.body["session"]["id"];
    const json pushed = socket.next_event("vurn.session");
    ASSERT_FALSE(pushed.is_null()) << "no push on instance B for a dial made on A";
    EXPECT_EQ(pushed["data"]["id"], id);
    EXPECT_EQ(pushed["data"]["status"], "pending");

    ASSERT_EQ(signal(*b, host, id, "accept").status, 200);
    ASSERT_EQ(signal(*a, viewer, id, "offer", OFFER).status, 200);
    // B's own accept came straight from B; A's offer through the database.
    const json offered = socket.next_event("vurn.signal");
    ASSERT_FALSE(offered.is_null());
    EXPECT_EQ(offered["data"]["type"], "offer");
    EXPECT_EQ(offered["data"]["session_id"], id);
}

TEST_F(Instances, ListenerThatLostItsConnectionSubscribesAgain) {
    const Device viewer = rvtest::register_device(*a, "Viewer");
    const Device host = rvtest::register_device(*b, "Host");
    ASSERT_EQ(poll(*b, host).status, 200);
    PushSocket socket(*b, *a, host);
    ASSERT_TRUE(socket.subscribed);
    // Every instance's listening connection goes, as when the database restarts.
    const std::string killed =
        query("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
              "WHERE application_name = 'vurn-rendezvous fanout'");
    ASSERT_EQ(killed, "2\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((b->log().find("fanout_reconnected") == std::string::npos ||
            a->log().find("fanout_reconnected") == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(b->log().find("fanout_reconnected"), std::string::npos) << b->log();

    const Reply dialled = dial(*a, viewer, host);
    ASSERT_EQ(dialled.status, 200) << dialled.body;
    const json pushed = socket.next_event("vurn.session");
    ASSERT_FALSE(pushed.is_null()) << "the listener did not subscribe again";
    EXPECT_EQ(pushed["data"]["id"], dialled.body["session"]["id"]);
}

TEST_F(Instances, RestartOfOneInstanceLosesNothing) {
    a->admin({"user", "add", "alice@example.org", "--name", "Alice"}, "password 123\n");
    const Device viewer = rvtest::register_device(*a, "Viewer");
    const Device host = rvtest::register_device(*b, "Host");
    ASSERT_EQ(poll(*b, host).status, 200);
    const Reply dialled = dial(*a, viewer, host);
    ASSERT_EQ(dialled.status, 200);
    const std::int64_t id = dialled.body["session"]["id"];
    ASSERT_EQ(signal(*b, host, id, "accept").status, 200);
    ASSERT_EQ(signal(*a, viewer, id, "offer", OFFER).status, 200);
    // The host's first poll on B is written at once (it brings the host online for A); the next
    // one lives in B's memory until a batch, and the stop writes it.
    ASSERT_EQ(poll(*b, host).status, 200);
    const auto seen = [&] {
        return std::stoll(query("SELECT last_seen FROM devices WHERE code='" + host.code + "'"));
    };
    const std::int64_t first = seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(poll(*b, host).status, 200);
    ASSERT_EQ(seen(), first) << "the second poll was written at once";

    b->restart();

    EXPECT_GT(seen(), first) << "the stop did not write the poll that was waiting";
    // The same devices, session, waiting signal and account, whichever instance answers.
    for (ServiceProcess* on : {a.get(), b.get()}) {
        const Reply h = poll(*on, host);
        ASSERT_EQ(h.status, 200) << h.body;
        EXPECT_EQ(types(h), std::vector<std::string>{"offer"}) << h.body;
        EXPECT_EQ(session_in(h, id)["status"], "connecting");
        const Reply login =
            on->call("POST", "/api/auth/login", {},
                     {{"email", "alice@example.org"}, {"password", "password 123"}});
        EXPECT_EQ(login.status, 200) << login.body;
    }
    EXPECT_EQ(signal(*b, host, id, "answer", ANSWER).status, 200);
    EXPECT_EQ(types(poll(*a, viewer)), (std::vector<std::string>{"accept", "answer"}));
}

// Short times: the online rule across instances is seen in seconds.
class OnlineAcrossInstances : public Instances {
protected:
    OnlineAcrossInstances()
        : Instances({"--online-s", "4", "--last-seen-batch-s", "1", "--peer-gone-s", "60"}) {}
};

TEST_F(OnlineAcrossInstances, HostPollingOneIsOnlineForTheOtherUntilItStops) {
    const Device viewer = rvtest::register_device(*a, "Viewer");
    const Device host = rvtest::register_device(*b, "Host");
    // Past the registration's own last-seen time: only B's polls keep the host online, and A
    // knows them only through B's batches.
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(poll(*b, host).status, 200);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const Reply online = dial(*a, viewer, host);
    EXPECT_EQ(online.status, 200) << online.body;
    // Silent past the online time (and one batch): offline for both.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    for (ServiceProcess* on : {a.get(), b.get()})
        EXPECT_EQ(dial(*on, viewer, host).status, 409);
}

class LimitsAcrossInstances : public Instances {
protected:
    LimitsAcrossInstances() : Instances({"--rate-public", "6", "--rate-device", "40"}) {}
};

TEST_F(LimitsAcrossInstances, CallerSpreadOverBothGetsOneLimit) {
    // Registrations from one address, alternating: six in all, not six on each.
    int registered = 0;
    std::vector<Device> devices;
    for (int i = 0; i < 12; ++i) {
        const ServiceProcess& on = i % 2 ? *b : *a;
        const Reply r =
            on.call("POST", "/api/vurn/register", {},
                    {{"name", std::string("D").append(std::to_string(i))}, {"platform", "linux"}});
        if (r.status == 200) {
            ++registered;
            devices.push_back({r.body["code"], r.body["token"]});
        } else {
            EXPECT_EQ(r.status, 429) << r.body;
        }
    }
    EXPECT_EQ(registered, 6);
    ASSERT_FALSE(devices.empty());

    // One device's calls, alternating: 40 a minute in all (a token more may have come back
    // meanwhile; portions one instance took and did not use are lost to it).
    int passed = 0;
    for (int i = 0; i < 100; ++i)
        passed += poll(i % 2 ? *b : *a, devices[0]).status == 200 ? 1 : 0;
    EXPECT_LE(passed, 41);
    EXPECT_GE(passed, 36);
}

// Calls of one caller that race on both instances, as a client's retries through a balancer do.
class RacesAcrossInstances : public Instances {
protected:
    RacesAcrossInstances() : Instances({"--session-signals", "12", "--rate-device", "0"}) {}

    // `count` calls at once, alternating between the instances; the statuses.
    static std::vector<int> at_once(int count,
                                    const std::function<Reply(const ServiceProcess&)>& call,
                                    const ServiceProcess& a, const ServiceProcess& b) {
        std::vector<int> statuses(static_cast<std::size_t>(count));
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&, i] {
                while (!go)
                    std::this_thread::yield();
                statuses[static_cast<std::size_t>(i)] = call(i % 2 ? b : a).status;
            });
        go = true;
        for (auto& thread : threads)
            thread.join();
        return statuses;
    }
};

TEST_F(RacesAcrossInstances, SignalsRacingPastTheSessionCapStopAtIt) {
    const Device viewer = rvtest::register_device(*a, "Viewer");
    const Device host = rvtest::register_device(*b, "Host");
    ASSERT_EQ(poll(*b, host).status, 200);
    const Reply dialled = dial(*a, viewer, host);
    ASSERT_EQ(dialled.status, 200) << dialled.body;
    const std::int64_t id = dialled.body["session"]["id"];
    ASSERT_EQ(signal(*b, host, id, "accept").status, 200);
    ASSERT_EQ(signal(*a, viewer, id, "offer", OFFER).status, 200);
    // Two of twelve stored: ten more answers fit, however the thirty race.
    const auto statuses = at_once(
        30, [&](const ServiceProcess& on) { return signal(on, host, id, "answer", ANSWER); }, *a,
        *b);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 10);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 413), 20);
    const std::vector<std::string> got = types(poll(*a, viewer));
    EXPECT_EQ(got.size(), 11u);
    EXPECT_EQ(std::count(got.begin(), got.end(), "answer"), 10);
}

TEST_F(RacesAcrossInstances, DialsRacingToOneHostLeaveOneSessionOpen) {
    const Device viewer = rvtest::register_device(*a, "Viewer");
    const Device host = rvtest::register_device(*b, "Host");
    ASSERT_EQ(poll(*b, host).status, 200);
    const auto statuses = at_once(
        16, [&](const ServiceProcess& on) { return dial(on, viewer, host); }, *a, *b);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 16);
    // Each dial replaced the one before it: one is open, the others ended as redialled.
    const Reply h = poll(*a, host);
    int open = 0, redialled = 0;
    for (const auto& s : h.body["sessions"]) {
        open += s["status"] == "pending" ? 1 : 0;
        redialled += s.value("reason", "") == "redialed" ? 1 : 0;
    }
    EXPECT_EQ(open, 1) << h.body;
    EXPECT_EQ(redialled, 15) << h.body;
}

// Second-factor codes guessed through both instances count once: the challenge's cap and the
// account's hold for both together. No address limits, as when the guesses come from many.
class SecondFactorAcrossInstances : public Instances {
protected:
    SecondFactorAcrossInstances() : Instances({"--rate-login", "0"}) {
        a->admin({"user", "add", "alice@example.org"}, "password 123\n");
        const std::string out = a->admin({"user", "2fa", "alice@example.org"});
        const std::regex code_line("\n  ([A-Z0-9]{10})");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), code_line);
             it != std::sregex_iterator(); ++it)
            recovery.push_back((*it)[1]);
    }
    std::string challenge(const ServiceProcess& on) const {
        const Reply logged =
            on.call("POST", "/api/auth/login", {},
                    {{"email", "alice@example.org"}, {"password", "password 123"}});
        EXPECT_EQ(logged.body["data"]["requires_2fa"], true) << logged.body;
        return logged.body["data"].value("challenge_id", "");
    }
    static Reply verify(const ServiceProcess& on, const std::string& id, const std::string& code) {
        return on.call("POST", "/api/auth/verify-2fa", {},
                       {{"challenge_id", id}, {"method", "recovery"}, {"code", code}});
    }
    std::vector<std::string> recovery;
};

TEST_F(SecondFactorAcrossInstances, WrongCodesAlternatingBetweenInstancesHitOneLimit) {
    ASSERT_EQ(recovery.size(), 10u);
    const std::string wrong = "AAAAAAAAAA";
    // One challenge: the fifth wrong code ends it, whichever instance saw the four before.
    const std::string id = challenge(*a);
    for (int i = 0; i < 4; ++i) {
        const Reply r = verify(i % 2 ? *b : *a, id, wrong);
        EXPECT_EQ(r.status, 422);
        EXPECT_TRUE(r.body.contains("errors")) << i << ": " << r.body;
    }
    const Reply fifth = verify(*b, id, wrong);
    EXPECT_EQ(fifth.status, 422);
    EXPECT_FALSE(fifth.body.contains("errors")) << "the challenge is over: " << fifth.body;
    EXPECT_EQ(verify(*a, id, recovery[0]).status, 422) << "a good code on an ended challenge";

    // The account: twenty wrong codes over challenges begun on either instance, each below its
    // own cap, refuse every code of the account on both, a good one too.
    for (int c = 0; c < 3; ++c) {
        const std::string next = challenge(c % 2 ? *a : *b);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(verify(i % 2 ? *a : *b, next, wrong).status, 422);
    }
    const std::string last = challenge(*b);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(verify(i % 2 ? *b : *a, last, wrong).status, 422) << "within the caps";
    for (ServiceProcess* on : {a.get(), b.get()}) {
        const Reply locked = verify(*on, last, recovery[1]);
        EXPECT_EQ(locked.status, 429) << locked.body;
        EXPECT_FALSE(locked.body.contains("data"));
    }
}

} // namespace
