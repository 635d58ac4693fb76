// Last-seen times live in memory and reach the database in batches; reads run beside each other
// on connections of their own. Both must leave every answer as it was.

#include "crypto.h"
#include "pg_server.h"
#include "presence.h"
#include "service.h"
#include "service_process.h"
#include "store.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;

constexpr std::int64_t T0 = 1'700'000'000;

struct Answer {
    int status = 0;
    json body;
};

class LastSeen : public ::testing::Test {
protected:
    LastSeen() {
        rv::crypto_init();
        char dir_template[] = "/tmp/vurn-last-seen-XXXXXX";
        m_dir = mkdtemp(dir_template);
        m_db = rvtest::test_database(m_dir);
        service = start();
        caller = register_device(*service, "Caller");
        host = register_device(*service, "Host");
    }
    ~LastSeen() override {
        service.reset();
        rvtest::release_test_database(m_db);
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    const std::string& db() const { return m_db; }

    // A service on the test's database, on the test's clock.
    std::unique_ptr<rv::Service> start() {
        rv::Config config;
        config.db_path = db();
        config.online_s = 30;
        config.last_seen_batch_s = 5;
        config.rate_public_per_min = 0;
        config.rate_device_per_min = 0;
        config.hash_threads = 1;
        return std::make_unique<rv::Service>(config, rv::open_store(db()),
                                             [this] { return clock.load(); });
    }

    static Answer call(rv::Service& service, const std::string& method, const std::string& path,
                       const std::string& token = {}, const json& body = json::object()) {
        rv::Request request;
        request.method = method;
        request.path = path;
        if (!token.empty())
            request.authorization = "Bearer " + token;
        if (!body.empty())
            request.body = body.dump();
        request.peer_address = "127.0.0.1";
        request.host = "127.0.0.1:8000";
        Answer answer;
        service.handle(request, [&](rv::Response response) {
            answer = {response.status, std::move(response.body)};
        });
        return answer;
    }

    struct Device {
        std::string code;
        std::string token;
    };
    static Device register_device(rv::Service& service, const std::string& name) {
        const Answer reply = call(service, "POST", "/api/vurn/register", {}, {{"name", name}});
        EXPECT_EQ(reply.status, 200);
        return {reply.body.value("code", ""), reply.body.value("token", "")};
    }

    Answer poll(rv::Service& on, const Device& device, const std::string& version = "1.2") {
        return call(on, "POST", "/api/vurn/poll", device.token,
                    {{"ack", 0}, {"app_version", version}});
    }
    // 200 when the host counts as online, 409 when not.
    int dial_host(rv::Service& on) {
        return call(on, "POST", "/api/vurn/sessions", caller.token, {{"code", host.code}}).status;
    }
    // The device's row as the database has it.
    rv::DeviceRow stored(const Device& device) const {
        const auto store = rv::open_store(db());
        return store->device_by_code(device.code).value();
    }
    rv::DeviceRow stored_host() const { return stored(host); }

    std::atomic<std::int64_t> clock{T0};
    std::unique_ptr<rv::Service> service;
    Device caller, host;

private:
    std::string m_dir;
    std::string m_db;
};

TEST_F(LastSeen, APollingDeviceIsOnlineUntilItFallsSilentPastTheOnlineTime) {
    ASSERT_EQ(poll(*service, host).status, 200);
    struct Case {
        std::int64_t after_poll_s;
        int dial;
    };
    // The write batch is due within this span; the rule must hold whether it ran or not.
    for (const bool batch_written : {false, true}) {
        for (const Case& c :
             {Case{0, 200}, Case{29, 200}, Case{30, 200}, Case{31, 409}, Case{300, 409}}) {
            clock = T0 + c.after_poll_s;
            if (batch_written)
                service->sweep();
            EXPECT_EQ(dial_host(*service), c.dial)
                << c.after_poll_s << " s after the poll, batch written: " << batch_written;
        }
        clock = T0;
    }
    // Polling again brings it back.
    clock = T0 + 1000;
    ASSERT_EQ(poll(*service, host).status, 200);
    clock = T0 + 1010;
    EXPECT_EQ(dial_host(*service), 200);
}

TEST_F(LastSeen, PollsReachTheDatabaseInABatch) {
    // On a shared database the first poll is written at once: it brings the host online for the
    // other instances. The batch is for the polls after it.
    ASSERT_EQ(poll(*service, host).status, 200);
    clock = T0 + 5;
    service->sweep();
    ASSERT_EQ(stored_host().last_seen, T0);
    clock = T0 + 6;
    ASSERT_EQ(poll(*service, host, "1.3").status, 200);
    EXPECT_EQ(stored_host().last_seen, T0) << "a poll wrote to the database at once";
    clock = T0 + 9;
    service->sweep();
    EXPECT_EQ(stored_host().last_seen, T0) << "the batch was written before it was due";
    clock = T0 + 10;
    service->sweep();
    EXPECT_EQ(stored_host().last_seen, T0 + 6);
    EXPECT_EQ(stored_host().app_version, "1.3");
    // A clean stop writes what is left.
    clock = T0 + 12;
    ASSERT_EQ(poll(*service, host).status, 200);
    service.reset();
    EXPECT_EQ(stored_host().last_seen, T0 + 12);
}

TEST_F(LastSeen, ABatchOfManyDevicesReachesTheDatabaseWhole) {
    // More devices than one write transaction takes, put straight into the database.
    constexpr int MANY = 2345;
    std::vector<Device> many;
    {
        const auto store = rv::open_store(db());
        store->begin();
        for (int i = 0; i < MANY; ++i) {
            rv::DeviceRow row;
            row.code = std::to_string(200000000 + i);
            const std::string token = "token-" + std::to_string(i);
            row.token_hash = rv::sha256_hex(token);
            row.name = "Many";
            row.created_at = T0;
            ASSERT_TRUE(store->insert_device(row));
            many.push_back({row.code, token});
        }
        store->commit();
    }
    std::vector<std::int64_t> polled_at(many.size());
    for (std::size_t i = 0; i < many.size(); ++i) {
        // In an order other than the rows' (7919 is prime to MANY), half of them a second later.
        const std::size_t k = (i * 7919) % many.size();
        clock = polled_at[k] = T0 + static_cast<std::int64_t>(i % 2);
        ASSERT_EQ(poll(*service, many[k]).status, 200) << many[k].code;
    }
    clock = T0 + 5;
    service->sweep();
    const auto store = rv::open_store(db());
    int written = 0;
    for (std::size_t k = 0; k < many.size(); ++k) {
        const auto row = store->device_by_code(many[k].code).value();
        EXPECT_EQ(row.last_seen, polled_at[k]) << row.code;
        EXPECT_EQ(row.app_version, "1.2") << row.code;
        written += row.last_seen == polled_at[k] ? 1 : 0;
    }
    EXPECT_EQ(written, MANY);
}

TEST_F(LastSeen, ARestartWithinTheBatchLosesTheLastPollUntilTheNextOne) {
    ASSERT_EQ(poll(*service, host).status, 200);
    clock = T0 + 5;
    service->sweep();
    ASSERT_EQ(stored_host().last_seen, T0);
    clock = T0 + 29;
    ASSERT_EQ(poll(*service, host).status, 200);
    // The first service goes away without writing (as a crash would): the next start only has
    // the database, whose time is past the online time by now.
    auto restarted = start();
    clock = T0 + 31;
    EXPECT_EQ(dial_host(*restarted), 409);
    ASSERT_EQ(poll(*restarted, host).status, 200);
    EXPECT_EQ(dial_host(*restarted), 200);
    clock = T0 + 36; // the restarted service's first batch is due
    restarted->sweep();
    EXPECT_EQ(stored_host().last_seen, T0 + 31);
}

TEST_F(LastSeen, ADialKeepsTheVersionTheLatestPollReported) {
    // The caller's row still has the version it registered with ("") when it dials.
    ASSERT_EQ(poll(*service, host).status, 200);
    ASSERT_EQ(poll(*service, caller).status, 200);
    clock = T0 + 1;
    ASSERT_EQ(dial_host(*service), 200);
    clock = T0 + 5;
    service->sweep();
    EXPECT_EQ(stored(caller).app_version, "1.2");
    EXPECT_EQ(stored(caller).last_seen, T0 + 1);
    // After a restart, with no poll since, the stored version is the one to keep.
    service.reset();
    service = start();
    clock = T0 + 20;
    ASSERT_EQ(poll(*service, host).status, 200);
    ASSERT_EQ(dial_host(*service), 200);
    clock = T0 + 25;
    service->sweep();
    EXPECT_EQ(stored(caller).app_version, "1.2");
    EXPECT_EQ(stored(caller).last_seen, T0 + 20);
}

// Out of descriptors a reader cannot be opened; the call then waits for the writer instead of
// failing.
TEST_F(LastSeen, ReadsTakeTheWritersTurnWhenNoReaderCanBeOpened) {
    // UndefinedBehaviorSanitizer checks the type behind each call on a polymorphic object, and
    // the first time it meets a type it reads the vtable through a pipe: with no descriptor left
    // that fails and the call is reported as invalid. Meeting the service's error type here
    // first keeps it checked while starved.
    {
        const std::runtime_error error("meets the error type");
        const std::exception& as_thrown = error;
        EXPECT_STREQ(as_thrown.what(), "meets the error type");
        // On a shared database a poll also reaches the state the instances share: its type too,
        // through a connection of the test's own (the service's pool stays without readers).
        // Not on SQLite: a second connection to a file in use there leaves its descriptor open.
        if (db().rfind("postgres", 0) == 0) {
            const auto shared = rv::open_store(db())->shared_state();
            ASSERT_TRUE(shared);
            EXPECT_EQ(shared->count_events("warm-up", 60), 0);
        }
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor becomes the limit: every open fails from here on.
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit starved = saved;
    starved.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &starved), 0);
    const Answer polled = poll(*service, host);
    const Answer looked_up =
        call(*service, "POST", "/api/vurn/lookup", caller.token, {{"code", host.code}});
    // Not through a member of the fixture: a first virtual-type check there would need a pipe.
    const int dialled =
        call(*service, "POST", "/api/vurn/sessions", caller.token, {{"code", host.code}}).status;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(polled.status, 200) << polled.body.dump();
    EXPECT_EQ(looked_up.status, 200) << looked_up.body.dump();
    EXPECT_EQ(dialled, 200);
    // With descriptors back, reads open their readers again.
    EXPECT_EQ(poll(*service, host).status, 200);
    EXPECT_EQ(poll(*service, caller).status, 200);
}

TEST(PresenceMemory, TimesAlreadyWrittenAreForgottenOncePastTheHorizon) {
    rv::Presence presence;
    for (std::int64_t id = 1; id <= 1000; ++id)
        presence.seen(id, 100, "v");
    EXPECT_EQ(presence.take_batch(0).size(), 1000U);
    // Written, but not older than the horizon: kept.
    EXPECT_TRUE(presence.take_batch(100).empty());
    EXPECT_EQ(presence.size(), 1000U);
    presence.seen(5, 200, "v");
    // A batch that failed goes back, and is not forgotten however old.
    presence.seen(7, 101, "w");
    const auto failed = presence.take_batch(0);
    ASSERT_EQ(failed.size(), 2U);
    presence.put_back(failed);
    const auto batch = presence.take_batch(150);
    ASSERT_EQ(batch.size(), 2U);
    EXPECT_EQ(presence.size(), 2U) << "written times past the horizon stayed";
    EXPECT_EQ(presence.last_seen(5), 200);
    EXPECT_EQ(presence.last_seen(7), 101);
    EXPECT_EQ(presence.last_seen(9), std::nullopt);
    presence.take_batch(1000);
    EXPECT_EQ(presence.size(), 0U);
}

TEST_F(LastSeen, ConcurrentReadsAnswerAsSerialOnes) {
    // Something for each read to find: a session the host accepted, its signal waiting for the
    // caller.
    ASSERT_EQ(poll(*service, host).status, 200);
    const Answer dialled =
        call(*service, "POST", "/api/vurn/sessions", caller.token, {{"code", host.code}});
    ASSERT_EQ(dialled.status, 200);
    const std::string session = std::to_string(dialled.body["session"]["id"].get<std::int64_t>());
    ASSERT_EQ(call(*service, "POST", "/api/vurn/sessions/" + session + "/signal", host.token,
                   {{"type", "accept"}})
                  .status,
              200);
    const std::string channel = rv::Service::channel_of(host.code);
    struct Route {
        const char* method;
        std::string path;
        std::string token;
        json body;
    };
    const std::vector<Route> routes = {
        {"POST", "/api/vurn/poll", host.token, {{"ack", 0}}},
        {"POST", "/api/vurn/poll", caller.token, {{"ack", 0}, {"app_version", "2"}}},
        {"POST", "/api/vurn/poll", "wrong-token", {{"ack", 0}}},
        {"POST", "/api/vurn/lookup", caller.token, {{"code", host.code}}},
        {"POST", "/api/vurn/lookup", caller.token, {{"code", "100000000"}}},
        {"POST", "/api/vurn/lookup", caller.token, {{"code", "12"}}},
        {"GET", "/api/vurn/sessions/" + session, host.token, json::object()},
        {"GET", "/api/vurn/sessions/999999", host.token, json::object()},
        {"GET", "/api/vurn/realtime", host.token, json::object()},
        {"POST",
         "/api/vurn/broadcasting/auth",
         host.token,
         {{"socket_id", "123.456"}, {"channel_name", channel}}},
        {"POST",
         "/api/vurn/broadcasting/auth",
         host.token,
         {{"socket_id", "123.456"}, {"channel_name", rv::Service::channel_of(caller.code)}}},
        {"GET", "/api/vurn/release/vurn", host.token, json::object()},
    };
    std::vector<std::string> serial;
    for (const auto& r : routes) {
        const Answer a = call(*service, r.method, r.path, r.token, r.body);
        serial.push_back(std::to_string(a.status) + " " + a.body.dump());
    }
    // The poll answers carry what the reads are meant to see.
    EXPECT_NE(serial[1].find("\"accept\""), std::string::npos) << serial[1];
    EXPECT_NE(serial[0].find("\"accepted\""), std::string::npos) << serial[0];
    EXPECT_EQ(serial[2].substr(0, 3), "401");

    constexpr int THREADS = 8;
    constexpr int ROUNDS = 40;
    std::atomic<bool> reading{true};
    // Writes go on meanwhile: batches of last-seen times and the sweep.
    std::thread writer([&] {
        while (reading)
            service->sweep();
    });
    std::vector<std::vector<std::string>> seen(THREADS);
    std::vector<std::thread> readers;
    for (int t = 0; t < THREADS; ++t)
        readers.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round)
                for (std::size_t i = 0; i < routes.size(); ++i) {
                    // Each thread walks the table from its own place.
                    const auto& r = routes[(i + static_cast<std::size_t>(t)) % routes.size()];
                    const Answer a = call(*service, r.method, r.path, r.token, r.body);
                    seen[static_cast<std::size_t>(t)].push_back(std::to_string(a.status) + " " +
                                                                a.body.dump());
                }
        });
    for (auto& thread : readers)
        thread.join();
    reading = false;
    writer.join();
    for (int t = 0; t < THREADS; ++t) {
        const auto& answers = seen[static_cast<std::size_t>(t)];
        ASSERT_EQ(answers.size(), routes.size() * ROUNDS);
        for (std::size_t k = 0; k < answers.size(); ++k) {
            const std::size_t route =
                (k % routes.size() + static_cast<std::size_t>(t)) % routes.size();
            ASSERT_EQ(answers[k], serial[route]) << routes[route].path << " on thread " << t;
        }
    }
}

// The real process: polls stay in memory while it runs, and a clean stop writes them.
TEST(LastSeenProcess, AStopWritesTheLastSeenTimesThatWereWaiting) {
    if (rvtest::testing_postgres())
        GTEST_SKIP()
            << "on a shared database a device's first poll is written at once, so the "
               "listing cannot show one waiting; Instances.RestartOfOneInstanceLosesNothing "
               "checks the stop's write there";
    rvtest::ServiceProcess service({"--last-seen-batch-s", "3600"});
    const auto device = rvtest::register_device(service, "Host");
    ASSERT_EQ(service.call("POST", "/api/vurn/poll", device.token, {{"ack", 0}}).status, 200);
    const auto listed = [&] { return service.admin({"device", "list"}); };
    EXPECT_NE(listed().find(device.code + "  normal   offline"), std::string::npos) << listed();
    service.restart();
    EXPECT_NE(listed().find(device.code + "  normal   online"), std::string::npos) << listed();
}

} // namespace
