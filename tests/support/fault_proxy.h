#pragma once
// A TCP relay on 127.0.0.1 between a client and a real service, for the faults of a bad network
// or a broken front end: answers slowed down, every request answered 500, connections cut.

#include "support/loopback_server.h"

#include <QString>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace testing_support {

class FaultProxy {
public:
    enum class Mode {
        Pass,      // bytes go through unchanged
        Answer500, // every request gets "500 Internal Server Error", nothing reaches the service
        Refuse,    // connections are closed as soon as they come
    };

    FaultProxy();
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int port() const { return m_server.port(); }
    QString base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }
    // Where connections go; set before the first one comes.
    void set_upstream(int port) { m_upstream = port; }
    // A new mode cuts every open connection, so no kept-alive connection escapes it.
    void set_mode(Mode mode);
    // Each piece of the service's answers waits this long before it is passed on.
    void set_delay_ms(int ms) { m_delay_ms = ms; }
    // Closes every open connection (a push socket among them) without a goodbye.
    void cut();
    // Connections accepted so far.
    int accepted() const { return m_accepted; }

private:
    void relay(int client);
    void answer_500(int client);
    void forget(int fd);

    std::atomic<int> m_upstream{0};
    std::atomic<Mode> m_mode{Mode::Pass};
    std::atomic<int> m_delay_ms{0};
    std::atomic<int> m_accepted{0};
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex; // m_open
    std::set<int> m_open;
    LoopbackServer m_server; // last: it goes first, waiting for the relays
};

} // namespace testing_support
