/*
 * Plays a small HTTP server for tests: the handler given to the constructor supplies the answers,
 * and every complete request is kept for later inspection. Each connection is served by one job,
 * which reads a request, records it, asks the handler and writes the reply, then starts over with
 * whatever bytes are left in its buffer. The list of requests is shared between the jobs and the
 * test, so it is touched only under the mutex.
 */
#include "support/http_responder.h"

#include "records.h"

#include <QList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

HttpResponder::HttpResponder(Handler handler)
    : m_handler(std::move(handler)),
      m_server([this](int client) { return [this, client] { serve(client); }; }) {}

HttpResponder::~HttpResponder() {
    // The connections being served stop; the server then waits for them.
    m_stopping = true;
}

QString HttpResponder::base_url() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.port());
}

// Returns a copy made under the lock, so the caller can walk through it while new requests arrive.
std::vector<HttpRequest> HttpResponder::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// The path must match exactly as it was sent, including any query part.
int HttpResponder::count(const QByteArray& method, const QByteArray& path) const {
    int n = 0;
    for (const HttpRequest& r : requests())
        n += r.method == method && r.path == path ? 1 : 0;
    return n;
}

// Serves one connection, keep-alive, until the client closes it or the responder stops.
void HttpResponder::serve(int client) {
    QByteArray buffer;
    char chunk[16384];
    // Adds one piece of input to the buffer, however small, so callers loop until they have
    // enough. False means that the client closed, reading failed or the responder is stopping.
    auto fill = [&]() {
        pollfd ready{client, POLLIN, 0};
        while (!m_stopping) {
            if (::poll(&ready, 1, 50) > 0) {
                const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return false;
                buffer.append(chunk, n);
                return true;
            }
        }
        return false;
    };
    for (;;) {
        qsizetype end;
        while ((end = buffer.indexOf("\r\n\r\n")) < 0)
            if (!fill()) {
                ::close(client);
                return;
            }
        HttpRequest request;
        // Splitting at "\n" leaves a "\r" on each line, which trimming removes. "POST /a HTTP/1.1"
        // gives the method POST and the path /a, and value() returns an empty string where a piece
        // is missing.
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
        }
        // A request without this header is taken to have no body.
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        buffer.remove(0, end + 4);
        while (buffer.size() < length)
            if (!fill()) {
                ::close(client);
                return;
            }
        request.body = buffer.left(length);
        // Only this request's bytes are removed, since the buffer may already hold the start of
        // the next one.
        buffer.remove(0, length);
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the answer is made, so a client that has its reply can count on
            // finding the request in the list.
            m_requests.push_back(request);
        }
        // Called without the lock, so a handler may itself use requests() or count(), which take
        // it.
        const HttpReply reply = m_handler(request);
        // The answers are the client's input: seeds when VURN_RECORD_CORPUS is set.
        fuzzing::record("api", reply.body.toStdString());
        // A dropped request is still recorded, but the client sees the connection close without an
        // answer.
        if (reply.drop) {
            ::close(client);
            return;
        }
        const QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\n" +
                                "Content-Type: " + reply.content_type + "\r\n" +
                                "Content-Length: " + QByteArray::number(reply.body.size()) +
                                "\r\n\r\n";
        const QByteArray whole = head + reply.body;
        // Repeats until the whole reply is out, as one send may take only a part of it.
        for (qsizetype sent = 0; sent < whole.size();) {
            const ssize_t n = ::send(client, whole.constData() + sent,
                                     static_cast<size_t>(whole.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                ::close(client);
                return;
            }
            sent += n;
        }
    }
}

} // namespace testing_support
