#pragma once
// Sessions in one process: a scripted service records every signal and the test relays it to the
// other side, so a host and a viewer session meet over two real peers on loopback.

#include "session/session.h"

#include "service/api.h"
#include "service/device.h"

#include "support/http_responder.h"
#include "support/loopback_peers.h"
#include "support/test_support.h"

#include "records.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTimer>

#include <map>
#include <mutex>
#include <ostream>

// Failed expectations name the state.
inline void PrintTo(SessionState state, std::ostream* out) {
    *out << to_string(state).toStdString();
}

namespace session_testing {

using testing_support::HttpReply;
using testing_support::HttpRequest;

inline QByteArray json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// One signal as the service received it.
struct SentSignal {
    QByteArray token; // who sent it
    qint64 id = 0;
    QString type;
    QJsonObject payload;
    bool has_payload = false;
};

class FakeService {
public:
    std::mutex mutex;                     // the fields below
    std::map<QString, int> signal_status; // type -> status to answer; 200 when absent
    int lookup_status = 200;
    QJsonObject lookup{{"session", QJsonObject{{"id", 7}, {"status", "active"}}}};
    QJsonObject dial_answer{
        {"session",
         QJsonObject{{"id", 7}, {"status", "pending"}, {"peer", QJsonObject{{"name", "Хост"}}}}}};
    QSemaphore* dial_gate = nullptr;

    testing_support::HttpResponder http{[this](const HttpRequest& r) { return answer(r); }};

    std::vector<SentSignal> sent() const {
        std::vector<SentSignal> out;
        static const QRegularExpression path(QStringLiteral("^/api/vurn/sessions/(\\d+)/signal$"));
        for (const HttpRequest& r : http.requests()) {
            const auto m = path.match(QString::fromLatin1(r.path));
            if (!m.hasMatch())
                continue;
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            out.push_back({r.headers.value("authorization").mid(7), m.captured(1).toLongLong(),
                           body.value("type").toString(), body.value("payload").toObject(),
                           body.contains("payload")});
        }
        return out;
    }
    int count(const QString& type) const {
        int n = 0;
        for (const SentSignal& s : sent())
            n += s.type == type ? 1 : 0;
        return n;
    }

private:
    HttpReply answer(const HttpRequest& r) {
        QSemaphore* gate = nullptr;
        {
            std::lock_guard lock(mutex);
            if (r.path == "/api/vurn/poll")
                return HttpReply{503, "{}"}; // sessions are fed by the test, not by polls
            if (r.path.endsWith("/signal")) {
                const QString type =
                    QJsonDocument::fromJson(r.body).object().value("type").toString();
                const auto it = signal_status.find(type);
                const int status = it == signal_status.end() ? 200 : it->second;
                return HttpReply{status, status == 200 ? json({{"session", QJsonObject{}}})
                                                       : json({{"message", "nope"}})};
            }
            if (r.method == "GET" && r.path.startsWith("/api/vurn/sessions/"))
                return HttpReply{lookup_status, json(lookup)};
            if (r.method == "POST" && r.path == "/api/vurn/sessions")
                gate = dial_gate;
            else
                return HttpReply{404, "{}"};
        }
        if (gate)
            gate->acquire();
        std::lock_guard lock(mutex);
        return HttpReply{200, json(dial_answer)};
    }
};

inline DeviceTiming quiet_device() {
    DeviceTiming t;
    t.push = false;
    t.poll_busy_ms = 60000;
    t.poll_idle_ms = 60000;
    t.poll_no_rt_ms = 60000;
    t.poll_push_down_ms = 60000;
    return t;
}

// One side: its own token on the shared service, so the relay knows who sent what.
struct Side {
    Side(FakeService& service, const char* token)
        : api(service.http.base_url()),
          device((api.set_device_token(token), api), nullptr, quiet_device()) {}
    Api api;
    // Background calls still running use the client: they report before it goes.
    testing_support::BackgroundCallsDone calls_done;
    Device device;
};

inline SessionOptions fast_options() {
    SessionOptions o;
    o.peer = testing_support::loopback();
    o.timing.retry_ms = 50;
    o.clip.debounce = std::chrono::milliseconds(50);
    return o;
}

inline QJsonObject record(qint64 id, const QString& role, const QString& status = "pending") {
    return {
        {"id", id},
        {"role", role},
        {"status", status},
        {"peer", QJsonObject{{"name", role == "host" ? "Гледащ" : "Хост"}, {"code", "123456789"}}}};
}

// Hands every signal one side sent to the other side's session, as the service would.
class Relay : public QObject {
public:
    Relay(FakeService& service, SessionBase* host, SessionBase* viewer)
        : m_service(service), m_host(host), m_viewer(viewer) {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, this, &Relay::pump);
        m_timer.start();
    }
    // Signals of these types are not delivered (a host that never answers, ...).
    QStringList hold;

private:
    void pump() {
        const std::vector<SentSignal> all = m_service.sent();
        for (; m_done < all.size(); ++m_done) {
            const SentSignal& s = all[m_done];
            if (hold.contains(s.type))
                continue;
            SessionBase* to = s.token == "host-token" ? m_viewer.data() : m_host.data();
            if (!to || to->has_ended())
                continue;
            // The descriptions are seeds for the fuzz target of SDP (VURN_RECORD_CORPUS).
            if (s.payload.value("sdp").isString())
                fuzzing::record("sdp", s.payload.value("sdp").toString().toStdString());
            QJsonObject signal{{"session_id", s.id}, {"type", s.type}};
            if (s.has_payload)
                signal.insert("payload", s.payload);
            to->on_signal(signal);
        }
    }
    FakeService& m_service;
    QPointer<SessionBase> m_host, m_viewer;
    std::size_t m_done = 0;
    QTimer m_timer;
};

} // namespace session_testing
