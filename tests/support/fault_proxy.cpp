/*
 * Accepts connections on the loopback server and refuses them, answers them with a 500 or copies
 * their bytes to and from the upstream port. The mode at the moment of acceptance decides, and the
 * constructor's callback returns the job that will serve the connection. Descriptors in use are
 * kept in m_open, so that cut() can shut them down while a job is working on them. Each job takes
 * its descriptor out of that set before closing it; otherwise cut() could hit a number the system
 * has already given to something else.
 */
#include "support/fault_proxy.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testing_support {

namespace {

// send may take only part of the data, so the rest is offered again: of 100 bytes, 60 may go first
// and 40 next. MSG_NOSIGNAL turns a vanished peer into an error result instead of a SIGPIPE that
// would end the process.
bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

FaultProxy::FaultProxy()
    : m_server([this](int client) -> std::function<void()> {
          // Counted before the mode is looked at, so refused connections are included.
          ++m_accepted;
          if (m_mode == Mode::Refuse) {
              ::close(client);
              return {};
          }
          std::lock_guard lock(m_mutex);
          m_open.insert(client);
          if (m_mode == Mode::Answer500)
              return [this, client] { answer_500(client); };
          return [this, client] { relay(client); };
      }) {}

FaultProxy::~FaultProxy() {
    // The relays stop; the server then waits for them.
    m_stopping = true;
}

void FaultProxy::set_mode(Mode mode) {
    // The mode is stored before the cut, so a client that reconnects at once already meets the new
    // one.
    m_mode = mode;
    cut();
}

void FaultProxy::cut() {
    std::lock_guard lock(m_mutex);
    // shutdown, not close: the relay's poll wakes and it closes the descriptor itself.
    for (const int fd : m_open)
        ::shutdown(fd, SHUT_RDWR);
}

void FaultProxy::forget(int fd) {
    std::lock_guard lock(m_mutex);
    m_open.erase(fd);
}

void FaultProxy::answer_500(int client) {
    QByteArray head;
    char chunk[4096];
    // The whole text so far is searched each time, because the blank line ending the headers may
    // be split between two reads.
    while (!m_stopping && head.indexOf("\r\n\r\n") < 0) {
        pollfd ready{client, POLLIN, 0};
        // The 50 ms limit lets the loop notice m_stopping even when the client stays silent.
        if (::poll(&ready, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        head.append(chunk, n);
    }
    if (head.indexOf("\r\n\r\n") >= 0) {
        // The length of 21 is that of the body, "<h1>Server Error</h1>": 4 + 12 + 5. It must
        // change with the text.
        const QByteArray reply = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n"
                                 "Content-Length: 21\r\nConnection: close\r\n\r\n"
                                 "<h1>Server Error</h1>";
        send_all(client, reply.constData(), static_cast<size_t>(reply.size()));
    }
    forget(client);
    ::close(client);
}

// Copies both ways until either side closes or the connection is cut.
void FaultProxy::relay(int client) {
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(m_upstream.load()));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        {
            std::lock_guard lock(m_mutex);
            m_open.insert(upstream);
        }
        char chunk[65536];
        pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        bool open = true;
        while (open && !m_stopping) {
            if (::poll(ends, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (ends[i].revents == 0)
                    continue;
                const ssize_t n = ::recv(ends[i].fd, chunk, sizeof chunk, 0);
                // Covers an orderly close, an error and the shutdown made by cut(). Either end
                // finishing ends both directions.
                if (n <= 0) {
                    open = false;
                    break;
                }
                // Index 1 is the service, so only its answers wait, once for each read of up to
                // 65536 bytes. Requests pass without delay.
                if (i == 1 && m_delay_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(m_delay_ms.load()));
                open = send_all(ends[1 - i].fd, chunk, static_cast<size_t>(n));
            }
        }
        forget(upstream);
    }
    ::close(upstream);
    forget(client);
    ::close(client);
}

} // namespace testing_support
