/*
 * Binds and listens before the accepting thread starts, so the port is final and clients can
 * connect once the constructor returns. Shutdown goes the other way: the accepting thread ends
 * first, so no worker can be added while the workers are joined.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

LoopbackServer::LoopbackServer(Accept accept) : m_accept(std::move(accept)) {
    // Close-on-exec: a program the test starts must not keep the test's connections open.
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 64) != 0) {
        ::close(m_listener);
        throw std::runtime_error("a loopback server cannot listen");
    }
    // The bind left the port at 0, which lets the kernel choose a free one; getsockname tells
    // which.
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] {
        while (!m_stopping) {
            pollfd ready{m_listener, POLLIN, 0};
            // The 50 ms limit bounds how long the destructor waits for this thread to notice
            // m_stopping.
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // Nothing here closes `client`: the descriptor belongs to the callback and the work it
            // returns.
            if (std::function<void()> work = m_accept(client)) {
                std::lock_guard lock(m_mutex);
                m_workers.emplace_back(std::move(work));
            }
        }
    });
}

LoopbackServer::~LoopbackServer() {
    m_stopping = true;
    m_acceptor.join();
    ::close(m_listener);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        workers.swap(m_workers);
    }
    for (auto& w : workers)
        w.join();
}

} // namespace testing_support
