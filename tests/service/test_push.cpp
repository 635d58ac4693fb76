/*
 * Runs the push channel, and the device that owns one, against two loopback servers: an HTTP
 * responder as the service and a WebSocket server as the push host. The channel asks the service
 * for a realtime record, connects to the host it names, has the socket id signed at the auth
 * endpoint and subscribes with that signature. The WebSocket server lives on the test's thread, so
 * it makes progress only while wait_for lets events run. The channel works on the aio thread and
 * the HTTP handlers on the service's own, so flags and counters shared with them are atomic or
 * locked.
 */
#include "service/push.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "app/vault.h"
#include "app/workers.h"
#include "service/api.h"
#include "service/device.h"

#include "support/http_responder.h"
#include "support/test_support.h"

#include "records.h"

#include <QJsonDocument>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <atomic>

using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpResponder;
using testing_support::ScopedEnv;
using testing_support::wait_for;

namespace {

QString text_of(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// A Pusher protocol 7 server on loopback, on the test's thread. It checks the subscription's
// signature against what the auth endpoint handed out.
class PusherServer : public QObject {
public:
    bool subscribe_ok = true;   // answer subscriptions with success
    bool close_at_once = false; // drop every socket right after the handshake
    // Counts sockets dropped by close_at_once too, since it goes up before that check.
    int connections = 0;
    QStringList received; // events from the client
    QUrl last_url;
    QByteArray last_agent;
    // The latest socket that was kept. It turns null by itself once the socket has disconnected
    // and been deleted.
    QPointer<QWebSocket> socket;

    PusherServer() {
        // No port is given, so the system picks a free one; port() tells the realtime record
        // which.
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QWebSocketServer::newConnection, this, [this] {
            QWebSocket* s = server.nextPendingConnection();
            ++connections;
            last_url = s->requestUrl();
            last_agent = s->request().rawHeader("User-Agent");
            // Such a socket gets no pusher:connection_established and is never stored in `socket`,
            // so the client has no socket id to get signed.
            if (close_at_once) {
                s->close();
                s->deleteLater();
                return;
            }
            socket = s;
            connect(s, &QWebSocket::disconnected, s, &QObject::deleteLater);
            connect(s, &QWebSocket::textMessageReceived, this, [this, s](const QString& text) {
                const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
                const QString event = m.value("event").toString();
                received << event;
                if (event == "pusher:subscribe") {
                    const QJsonObject data = m.value("data").toObject();
                    // The expected signature ends in 1.2 because that is the socket id sent in the
                    // greeting below. A client that had any other id signed is refused.
                    const bool good =
                        subscribe_ok && data.value("auth") == QStringLiteral("key:sig-1.2") &&
                        data.value("channel") == QStringLiteral("private-vurn.device.7");
                    // A refusal leaves the socket open. A test that wants the connection dropped
                    // as well must close it itself.
                    send(s, good ? "pusher_internal:subscription_succeeded" : "pusher:error", "{}");
                }
            });
            // The greeting goes out after the message handler is connected, so the client's first
            // reply cannot be missed.
            send(s, "pusher:connection_established",
                 text_of({{"socket_id", "1.2"}, {"activity_timeout", 30}}));
        });
    }
    quint16 port() const { return server.serverPort(); }
    // `data` goes in as a string, so a JSON payload travels as text inside the outer JSON, as the
    // Pusher protocol has it. Every event carries the device channel's name, the greeting
    // included.
    void send(QWebSocket* s, const QString& event, const QString& data) {
        const QString text =
            text_of({{"event", event}, {"channel", "private-vurn.device.7"}, {"data", data}});
        fuzzing::record("push", text.toStdString()); // a seed, when VURN_RECORD_CORPUS is set
        s->sendTextMessage(text);
    }

    QWebSocketServer server{QStringLiteral("pusher"), QWebSocketServer::NonSecureMode};
};

// The service's answer to the realtime call: push offered by a PusherServer on `port`.
QByteArray realtime_offer(quint16 port, const QString& key) {
    return QJsonDocument(
               QJsonObject{{"status", true},
                           {"realtime", QJsonObject{{"host", "127.0.0.1"},
                                                    {"port", port},
                                                    {"scheme", "http"},
                                                    {"key", key},
                                                    {"channel", "private-vurn.device.7"}}}})
        .toJson();
}

// What a registering and polling device needs of the service, with push offered on `port`;
// registration hands out DEVICE_CODE.
const QString DEVICE_CODE = QStringLiteral("123123123");
HttpReply device_service(const HttpRequest& r, quint16 port) {
    // The code in this literal has to equal DEVICE_CODE, because the tests use that constant to
    // name the vault entry they remove.
    if (r.path == "/api/vurn/register")
        return HttpReply{200, R"({"code":"123123123","token":"tok","device":{"name":"PC"}})"};
    if (r.path == "/api/vurn/poll")
        return HttpReply{200, R"({"device":{"name":"PC"}})"};
    if (r.path == "/api/vurn/realtime")
        return HttpReply{200, realtime_offer(port, QStringLiteral("k"))};
    if (r.path == "/api/vurn/broadcasting/auth")
        return HttpReply{200, R"({"auth":"key:sig-1.2"})"};
    return HttpReply{404, "{}"};
}

// Fixture for a channel without a device. The service's handler reads `offer` and `pusher`, which
// are constructed after it, so no request may be made before start() is called from a test body.
class Push : public testing::Test {
protected:
    void SetUp() override { appenv::init({}); }

    // Timing in milliseconds that records every wait the channel chooses (network thread).
    PushTiming recorded_timing() {
        PushTiming timing;
        timing.unit = std::chrono::milliseconds(1);
        timing.waiting = [this](int seconds) {
            std::lock_guard lock(waits_mutex);
            waits << seconds;
        };
        return timing;
    }
    // Returns a copy taken under the lock, so a test can index it while the channel goes on adding
    // waits.
    QList<int> seen_waits() {
        std::lock_guard lock(waits_mutex);
        return waits;
    }
    std::mutex waits_mutex;
    QList<int> waits;
    void TearDown() override {
        if (channel)
            channel->dispose();
        // The condition is never true, so this runs events for the full 50 ms. Whatever the
        // disposed channel still had queued for this thread arrives while the fixture's members
        // exist.
        wait_for([] { return false; }, std::chrono::milliseconds(50));
    }

    // The realtime record and the auth endpoint of the service.
    HttpResponder service{[this](const HttpRequest& r) {
        if (r.path == "/api/vurn/realtime")
            return offer ? HttpReply{200, realtime_offer(pusher.port(), QStringLiteral("app-key"))}
                         : HttpReply{200, R"({"status":false})"};
        if (r.path == "/api/vurn/broadcasting/auth") {
            const QJsonObject b = QJsonDocument::fromJson(r.body).object();
            // The signature is built from the socket id in the request: "1.2" gives "key:sig-1.2",
            // the one value PusherServer accepts. The channel must therefore pass on the id it was
            // greeted with.
            return HttpReply{200, "{\"auth\":\"key:sig-" +
                                      b.value("socket_id").toString().toUtf8() + "\"}"};
        }
        return HttpReply{404, "{}"};
    }};

    // Connects the signals before it posts the start to the channel's thread, so the first state
    // report is not lost. `pusher` is the context object of both connections, which makes the
    // lambdas run on the test's thread; `states` and `events` need no lock for that reason.
    PushChannel* start(PushTiming timing) {
        api.set_device_token(QStringLiteral("tok"));
        channel = new PushChannel(api, timing);
        channel->moveToThread(aio::thread());
        QObject::connect(channel, &PushChannel::state, &pusher, [this](bool on) { states << on; });
        QObject::connect(channel, &PushChannel::pushed, &pusher,
                         [this](const QString& name) { events << name; });
        QPointer<PushChannel> p = channel;
        aio::soon([p] { p->start(); });
        return channel;
    }

    std::atomic<bool> offer{true};
    PusherServer pusher;
    Api api{service.base_url()};
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    QPointer<PushChannel> channel;
    QList<bool> states;
    QStringList events;
};

TEST_F(Push, SubscribesWithTheServicesSignatureAndAnswersPings) {
    PushTiming timing;
    timing.unit = std::chrono::milliseconds(40); // client pings every 30 units
    timing.ping_s = 2;
    start(timing);
    // Compares the whole list, so an earlier false or a second true would fail here.
    ASSERT_TRUE(wait_for([&] { return states == QList<bool>{true}; }));
    EXPECT_EQ(pusher.last_url.path(), QStringLiteral("/app/app-key"));
    EXPECT_EQ(pusher.last_url.query(),
              QStringLiteral("protocol=7&client=quorl-vurn&version=0.3.2&flash=false"));
    EXPECT_EQ(pusher.last_agent, "QuorlVurn/0.3.2 (linux)");
    EXPECT_TRUE(channel->offered());

    pusher.send(pusher.socket, "pusher:ping", "{}");
    ASSERT_TRUE(wait_for([&] { return pusher.received.contains("pusher:pong"); }));
    ASSERT_TRUE(wait_for([&] { return pusher.received.count("pusher:ping") >= 2; }))
        << "the client pings on its own";

    // The unrelated event is sent between the two expected ones. One socket keeps its messages in
    // order, so once vurn.session has arrived, other.event has already been handled and must have
    // been dropped.
    pusher.send(pusher.socket, "vurn.signal", "{}");
    pusher.send(pusher.socket, "other.event", "{}");
    pusher.send(pusher.socket, "vurn.session", "{}");
    ASSERT_TRUE(wait_for([&] { return events.size() == 2; }));
    EXPECT_EQ(events, (QStringList{"vurn.signal", "vurn.session"}));
}

// Failed attempts wait 3, 10, 30, 60 and then 120 units; a subscription resets the count.
TEST_F(Push, BacksOffUntilASubscriptionSucceeds) {
    pusher.close_at_once = true;
    start(recorded_timing());
    auto seen = [&] { return seen_waits(); };
    // With millisecond units the first five waits add up to 3 + 10 + 30 + 60 + 120 = 223 ms. The
    // sixth shows that the delay stays at 120.
    ASSERT_TRUE(wait_for([&] { return seen().size() >= 6; }));
    EXPECT_EQ(seen().mid(0, 6), (QList<int>{3, 10, 30, 60, 120, 120}));

    pusher.close_at_once = false;
    ASSERT_TRUE(wait_for([&] { return states.contains(true); }));
    // The size serves as the index of the next wait: with 7 recorded so far, the one after the
    // close is seen()[7]. It is read while the subscription stands, before the close below causes
    // a new wait.
    const int before = static_cast<int>(seen().size());
    pusher.socket->close();
    ASSERT_TRUE(wait_for([&] { return seen().size() > before; }));
    EXPECT_EQ(seen()[before], 3) << "the count starts over after a subscription";
}

TEST_F(Push, RefusedSubscriptionIsRetriedWithGrowingDelays) {
    pusher.subscribe_ok = false;
    start(recorded_timing());
    ASSERT_TRUE(wait_for([&] { return pusher.received.contains("pusher:subscribe"); }));
    ASSERT_TRUE(wait_for([&] { return pusher.socket; }));
    pusher.socket->close(); // a server that refuses the subscription and drops the socket
    // The server raises `connections` and replaces `socket` in the same slot, so once the count is
    // 2, `socket` is the second connection.
    ASSERT_TRUE(wait_for([&] { return pusher.connections >= 2; }));
    pusher.socket->close();
    ASSERT_TRUE(wait_for([&] { return seen_waits().size() >= 2; }));
    // The second delay is 10 and not 3 again: a connection that opens without a successful
    // subscription does not reset the count.
    EXPECT_EQ(seen_waits().mid(0, 2), (QList<int>{3, 10}));
    EXPECT_FALSE(states.contains(true));
}

TEST_F(Push, NoRecordMeansNotOfferedAndAskingAgainLater) {
    offer = false;
    // Atomic because the channel calls `waiting` on its own thread. The test reads the chosen
    // delay and does not sit it out.
    std::atomic<int> waited{0};
    PushTiming timing;
    timing.waiting = [&](int seconds) { waited = seconds; };
    start(timing);
    ASSERT_TRUE(wait_for([&] { return waited.load() != 0; }));
    EXPECT_EQ(waited.load(), 300);
    EXPECT_FALSE(channel->offered());
    ASSERT_TRUE(wait_for([&] { return states == QList<bool>{false}; }));
    EXPECT_EQ(pusher.connections, 0);
}

struct UrlCase {
    const char* name;
    QJsonObject record;
    QString url;
};

class PushUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(PushUrl, SchemeHostPortKeyAndQuery) {
    appenv::init({});
    EXPECT_EQ(PushChannel::url_for(GetParam().record).toString(), GetParam().url);
}

// A missing scheme gives wss and a missing or empty port gives 443. The port may be a number or
// text, so "6001" ends up in the URL just as 8080 does.
INSTANTIATE_TEST_SUITE_P(
    Cases, PushUrl,
    testing::Values(
        UrlCase{
            "defaults",
            {{"host", "push.example"}, {"key", "k"}},
            "wss://push.example:443/app/k?protocol=7&client=quorl-vurn&version=0.3.2&flash=false"},
        UrlCase{"plain_http",
                {{"host", "127.0.0.1"}, {"port", 8080}, {"scheme", "http"}, {"key", "k"}},
                "ws://127.0.0.1:8080/app/k?protocol=7&client=quorl-vurn&version=0.3.2&flash=false"},
        UrlCase{"empty_port_text",
                {{"host", "h"}, {"port", ""}, {"scheme", "https"}, {"key", "k"}},
                "wss://h:443/app/k?protocol=7&client=quorl-vurn&version=0.3.2&flash=false"},
        UrlCase{"port_text",
                {{"host", "h"}, {"port", "6001"}, {"key", "k"}},
                "wss://h:6001/app/k?protocol=7&client=quorl-vurn&version=0.3.2&flash=false"}),
    [](const auto& info) { return std::string(info.param.name); });

// The device with its push channel: a pushed signal makes it poll at once and keep hurrying.
TEST(PushedDevice, SignalEventHurriesThePolls) {
    appenv::init({});
    QTemporaryDir tmp;
    // Points the XDG configuration folder at the temporary directory instead of the user's own.
    // `tmp` is declared first, so the directory outlives the setting.
    ScopedEnv config("XDG_CONFIG_HOME", tmp.path().toUtf8());
    PusherServer pusher;
    std::atomic<int> polls{0};
    HttpResponder service([&](const HttpRequest& r) {
        if (r.path == "/api/vurn/poll")
            ++polls;
        return device_service(r, pusher.port());
    });
    Api api(service.base_url());
    const testing_support::BackgroundCallsDone calls_done; // before the client goes
    DeviceTiming timing;
    timing.poll_busy_ms = 100; // hurried polls come quickly here
    auto device = std::make_unique<Device>(api, nullptr, timing);
    device->start();
    // The baseline below is taken only after the device has settled on its idle interval, so that
    // start-up polls are not mistaken for hurried ones.
    ASSERT_TRUE(wait_for([&] { return device->poll_interval_ms() == 20000 && polls >= 1; }))
        << "connected: idle interval and one poll at once";
    const int before = polls;
    pusher.send(pusher.socket, "vurn.signal", "{}");
    // Idle polls are 20 s apart, so three more within 10 s can only come from the hurry: one at
    // once and two at 100 ms intervals.
    ASSERT_TRUE(wait_for([&] { return polls >= before + 3; }, std::chrono::seconds(10)))
        << "polled at once and then every busy interval";
    EXPECT_EQ(device->poll_interval_ms(), 100);
    // Removes the entry kept under this service's address and the registered code, so the run
    // leaves none behind.
    vault::remove(QStringLiteral("quorl_vurn@") + api.base_url(), DEVICE_CODE);
}

// The channel, or the device that owns it, goes while one of the channel's service calls is held
// in the service. That call is one of the background calls the owner waits for before the client
// goes (nothing of it runs on a freed client), and its late answer reaches nobody.
struct GoneCase {
    const char* name;
    QByteArray held;  // the path whose answer the service holds
    bool with_device; // the device owns the channel and goes; else the channel alone
};

// Holds one chosen service call open while its owner is destroyed. `service` is declared last and
// so destroyed first, while the semaphore, counter and push server its handler uses still exist.
class PushOwnerGoes : public testing::TestWithParam<GoneCase> {
protected:
    void SetUp() override { appenv::init({}); }
    void TearDown() override { hold.release(); } // never leave the service's thread hanging

    QTemporaryDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", tmp.path().toUtf8()};
    PusherServer pusher;
    QSemaphore hold;
    std::atomic<int> held{0};
    HttpResponder service{[this](const HttpRequest& r) {
        if (r.path == GetParam().held) {
            // Counted before blocking, so held == 1 tells the test that the request has arrived
            // and is still unanswered.
            ++held;
            // The semaphore starts empty, so the handler blocks here until release(), or for 10 s
            // at most, and then answers as usual.
            hold.tryAcquire(1, 10000);
        }
        return device_service(r, pusher.port());
    }};
};

TEST_P(PushOwnerGoes, HeldCallIsAwaitedAndItsAnswerDropped) {
    Api api(service.base_url()); // goes last: under the sanitizers, nothing may touch it late
    std::unique_ptr<Device> device;
    QPointer<PushChannel> channel;
    if (GetParam().with_device) {
        device = std::make_unique<Device>(api); // the real intervals: no poll while held
        device->start();
    } else {
        api.set_device_token(QStringLiteral("tok"));
        channel = new PushChannel(api);
        channel->moveToThread(aio::thread());
        QPointer<PushChannel> p = channel;
        aio::soon([p] { p->start(); });
    }
    ASSERT_TRUE(wait_for([&] { return held.load() == 1; }));
    EXPECT_EQ(workers::in_flight(), 1) << "the held call is a background call of the program";

    if (device) {
        vault::remove(QStringLiteral("quorl_vurn@") + api.base_url(), DEVICE_CODE);
        device.reset();
    } else {
        channel->dispose();
    }
    // These baselines are taken while the answer is still held, so a later change can only come
    // from that answer. In the realtime case no socket exists yet; in the auth cases one is open
    // but has not subscribed, as the signature is what is being held.
    const int connections = pusher.connections;
    const QStringList received = pusher.received;
    const size_t asked = service.requests().size();
    hold.release();
    // The call must run to its end even though its owner is gone; the checks below mean something
    // only once its answer has been dealt with.
    ASSERT_TRUE(wait_for([] { return workers::in_flight() == 0; }));
    wait_for([] { return false; }, std::chrono::milliseconds(100)); // a stray report would land
    EXPECT_EQ(pusher.connections, connections);
    EXPECT_EQ(pusher.received, received) << "nothing sent for the gone channel";
    EXPECT_EQ(service.requests().size(), asked) << "nothing more asked of the service";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PushOwnerGoes,
    testing::Values(GoneCase{"channel_during_realtime", "/api/vurn/realtime", false},
                    GoneCase{"channel_during_auth", "/api/vurn/broadcasting/auth", false},
                    GoneCase{"device_during_auth", "/api/vurn/broadcasting/auth", true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
