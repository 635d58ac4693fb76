#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for client tests: every request is recorded and
// answered by the test's handler, for answers a real service never gives.

#include "support/loopback_server.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

struct HttpRequest {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

struct HttpReply {
    int status = 200;
    QByteArray body = "{}";
    QByteArray content_type = "application/json";
    bool drop = false; // close the connection without an answer
};

class HttpResponder {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;
    explicit HttpResponder(Handler handler);
    ~HttpResponder();

    QString base_url() const;
    std::vector<HttpRequest> requests() const;
    int count(const QByteArray& method, const QByteArray& path) const;

private:
    void serve(int client);

    Handler m_handler;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex; // m_requests
    std::vector<HttpRequest> m_requests;
    LoopbackServer m_server; // last: it goes first, waiting for the requests being served
};

} // namespace testing_support
