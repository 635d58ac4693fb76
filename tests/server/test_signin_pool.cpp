// Sign-ins hash their passwords off the network threads: a service with one network thread and one
// hash thread, whose hash a test hook holds, still answers polls, and refuses sign-ins beyond its
// queue at once.

#include "crypto.h"
#include "pg_server.h"
#include "server.h"
#include "service.h"
#include "service_process.h"
#include "store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

using nlohmann::json;
using rvtest::Reply;

namespace {

const std::string PASSWORD = "correct horse 42";

// A gate the hash thread waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool open = false;

    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        --waiting;
    }
    // Bounded only so that a broken service fails the test instead of hanging it.
    bool wait_for_waiting(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

rv::Config config_in(const std::string& dir) {
    rv::Config config;
    config.listen_host = "127.0.0.1";
    config.listen_port = 0;
    config.db_path = dir + "/service.db";
    config.threads = 1; // a blocked network thread would stall everything
    config.hash_threads = 1;
    config.hash_queue = 1;
    return config;
}

class SignInPool : public ::testing::Test {
protected:
    SignInPool() {
        rv::crypto_init();
        char dir_template[] = "/tmp/vurn-signin-pool-XXXXXX";
        m_dir = mkdtemp(dir_template);
        m_db = rvtest::test_database(m_dir);
        rv::Config config = config_in(m_dir);
        config.db_path = m_db;
        service = std::make_unique<rv::Service>(config, rv::open_store(m_db));
        service->add_user("alice@example.org", "Alice", PASSWORD);
        service->set_hash_hook([this] { gate.pass(); });
        server = std::make_unique<rv::Server>(*service, service->config());
        port = server->start();
        service->set_listen_port(static_cast<std::uint16_t>(port));
        runner = std::thread([this] { server->run(); });
    }
    ~SignInPool() override {
        gate.release();
        server->stop();
        runner.join();
        server.reset();
        service.reset();
        rvtest::release_test_database(m_db);
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    std::future<Reply> login_later() {
        return std::async(std::launch::async, [this] {
            return rvtest::call_port(port, "POST", "/api/auth/login", {},
                                     {{"email", "alice@example.org"}, {"password", PASSWORD}});
        });
    }

    Gate gate;
    std::unique_ptr<rv::Service> service;
    std::unique_ptr<rv::Server> server;
    int port = 0;
    std::thread runner;

private:
    std::string m_dir;
    std::string m_db;
};

bool ready(std::future<Reply>& reply) {
    return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST_F(SignInPool, PollsGoOnWhileSignInsHashAndAFullQueueAnswersAtOnce) {
    auto first = login_later();
    ASSERT_TRUE(gate.wait_for_waiting(1)) << "the first sign-in never reached its hash";

    // One more waits in the queue; the one after it finds the queue full. Which of the two
    // arrives first is up to the network, so wait for whichever answers.
    auto second = login_later();
    auto third = login_later();
    while (!ready(second) && !ready(third))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto& refused = ready(second) ? second : third;
    auto& queued = ready(second) ? third : second;
    const Reply full = refused.get();
    EXPECT_EQ(full.status, 429) << full.body;
    EXPECT_EQ(full.body["status"], false);
    EXPECT_FALSE(full.body["message"].get<std::string>().empty());

    // The only network thread is free while the hash thread is held.
    const Reply registered = rvtest::call_port(port, "POST", "/api/vurn/register", {},
                                               {{"name", "PC"}, {"machine_id", "M"}});
    ASSERT_EQ(registered.status, 200) << registered.body;
    const Reply polled =
        rvtest::call_port(port, "POST", "/api/vurn/poll", registered.body["token"], {{"ack", 0}});
    EXPECT_EQ(polled.status, 200) << polled.body;
    EXPECT_FALSE(ready(first)) << "answered before its hash was let through";
    EXPECT_FALSE(ready(queued));

    gate.release();
    for (auto* login : {&first, &queued}) {
        const Reply reply = login->get();
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_FALSE(reply.body["data"]["access_token"].get<std::string>().empty()) << reply.body;
    }
}

} // namespace
