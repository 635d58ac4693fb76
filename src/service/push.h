#pragma once
// The realtime push channel: a WebSocket speaking the Pusher Channels protocol 7, whose events
// only make the device poll sooner. Lives on the network thread; reports through its signals,
// which the device receives queued on the GUI thread. Its service calls run as background jobs
// (app/workers.h), so the owner waits for them like for its own before the client goes.

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Api;
#if defined(_WIN32)
// Qt WebSockets is not built for Windows: a small client of our own with the same face.
class WebSocketClient;
using PushSocket = WebSocketClient;
#else
class QWebSocket;
using PushSocket = QWebSocket;
#endif

namespace push {
// What the channel needs of one message of the socket: the event's name, the socket id of
// "pusher:connection_established" and the text of "pusher:error".
struct Frame {
    QString event;
    QString socket_id;
    QString error;
};
// The message read, or absent for text that is not a JSON object.
std::optional<Frame> read_frame(const QString& text);
} // namespace push
class QTimer;

// Delays of the push channel; tests shorten the unit and watch the waits.
struct PushTiming {
    std::vector<int> backoff_s{3, 10, 30, 60, 120}; // by failed attempts; the last repeats
    int no_record_s = 300;
    int ping_s = 30;
    int open_timeout_s = 15;
    std::chrono::milliseconds unit{1000};     // one "second"
    std::function<void(int seconds)> waiting; // told of every wait before a new attempt
};

class PushChannel : public QObject {
    Q_OBJECT
public:
    PushChannel(Api& api, PushTiming timing = {});
    ~PushChannel() override;

    // "wss://host:port/app/key?protocol=7&client=quorl-vurn&version=...&flash=false".
    static QUrl url_for(const QJsonObject& realtime);

    // Starts the task; on the network thread.
    void start();
    // Whether the service offers push; read from any thread.
    bool offered() const { return m_offered.load(); }
    // Lets the channel go; from the GUI thread, before the client goes. Service calls not yet
    // started are dropped from now on and the answers of those still running are ignored, so
    // only the jobs already in flight use the client; the channel is deleted on its own thread.
    void dispose();

Q_SIGNALS:
    void pushed(const QString& name);
    void state(bool connected);

private:
    void attempt();
    void on_record(std::optional<QJsonObject> record);
    void on_message(const QString& text);
    void on_ended();
    void wait_then_attempt(int seconds);
    void blocking(std::function<QJsonObject()> call, std::function<void(QJsonObject)> done,
                  std::function<void(const QString&)> failed);

    Api& m_api;
    PushTiming m_timing;
    std::atomic<bool> m_offered{true};
    // Cleared by dispose(): shared with the calls on their way to and from the GUI thread.
    std::shared_ptr<std::atomic<bool>> m_open = std::make_shared<std::atomic<bool>>(true);
    int m_attempts = 0;
    QJsonObject m_record;
    std::unique_ptr<PushSocket> m_socket;
    std::unique_ptr<QTimer> m_open_timer;
    std::unique_ptr<QTimer> m_pinger;
    bool m_ended = true;
};
