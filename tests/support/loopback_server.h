#pragma once
// A TCP listener on 127.0.0.1 for the tests' stand-ins of outside servers: each connection it
// accepts goes to `accept` on the listening thread, and the work that returns (if any) runs on a
// thread of its own. The destructor stops accepting and waits for every such thread.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

class LoopbackServer {
public:
    using Accept = std::function<std::function<void()>(int client)>;
    explicit LoopbackServer(Accept accept);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return m_port; }

private:
    Accept m_accept;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex; // m_workers
    std::vector<std::thread> m_workers;
    std::thread m_acceptor;
};

} // namespace testing_support
