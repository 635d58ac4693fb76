#pragma once
// The network side: HTTP/1.1 JSON calls and the push WebSocket on one port, served by a small pool
// of threads.

#include "service.h"

#include <memory>

namespace rv {

class Server {
public:
    Server(Service& service, const Config& config);
    ~Server();
    // Binds and listens; throws std::runtime_error when it cannot. Returns the bound port.
    std::uint16_t start();
    // Serves the Prometheus text on its own port (config.metrics_host/port); the bound port.
    std::uint16_t start_metrics();
    // Serves until stop() or a termination signal.
    void run();
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace rv
