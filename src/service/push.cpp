/*
 * Keeps one WebSocket to the realtime service alive and turns its messages into the signals
 * state() and pushed(). Each round starts in attempt(), which asks the service for connection
 * details; on_record() opens the socket, and on_message() authorises, subscribes and then passes
 * events on. Every end of a socket meets in on_ended(), which tears it down and plans the next
 * attempt, so the cycle runs until the channel is disposed of. Sockets and timers live on the
 * network thread, while service calls pass through blocking(), which hops to the GUI thread and
 * back. The shared flag m_open stops those calls once the owner lets go.
 */
#include "service/push.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "app/workers.h"
#include "service/api.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#if defined(_WIN32)
#include "service/websocket_client.h"
#else
#include <QWebSocket>
#endif

Q_LOGGING_CATEGORY(lcPush, "push")

PushChannel::PushChannel(Api& api, PushTiming timing) : m_api(api), m_timing(std::move(timing)) {}

// The socket member is destroyed after this body, and closing it could still emit signals.
// Disconnecting first keeps them from calling on_ended() on an object that is being torn down.
PushChannel::~PushChannel() {
    m_open->store(false);
    if (m_socket)
        m_socket->disconnect(this);
}

// The port may come as a number or as text; when it is missing, empty or 0 it becomes 443,
// whatever the scheme. A missing scheme counts as https and gives wss, any other than https gives
// ws: "http" with port 8080 yields ws on 8080.
QUrl PushChannel::url_for(const QJsonObject& record) {
    const QString scheme = record.value(QStringLiteral("scheme")).toString(QStringLiteral("https"));
    const QJsonValue port_value = record.value(QStringLiteral("port"));
    QString port =
        port_value.isDouble() ? QString::number(port_value.toInteger()) : port_value.toString();
    if (port.isEmpty() || port == QLatin1String("0"))
        port = QStringLiteral("443");
    QUrl url(
        QStringLiteral("%1://%2:%3/app/%4")
            .arg(scheme == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"),
                 record.value(QStringLiteral("host")).toString(), port,
                 record.value(QStringLiteral("key")).toString()));
    url.setQuery(QStringLiteral("protocol=7&client=quorl-vurn&version=") + appenv::APP_VERSION +
                 QStringLiteral("&flash=false"));
    return url;
}

void PushChannel::start() {
    // The socket and the timers made later belong to the thread that creates them, so the cycle
    // has to begin on the channel's own thread.
    Q_ASSERT(QThread::currentThread() == thread());
    attempt();
}

void PushChannel::dispose() {
    // The flag goes down before the deletion is queued. Both this call and the check before a job
    // starts happen on the GUI thread, so no job can begin after dispose() has returned.
    m_open->store(false);
    deleteLater();
}

// The blocking HTTPS calls run as background jobs, started on the GUI thread (the only one that
// may start them) and reporting back here, so the loop never waits for the service.
void PushChannel::blocking(std::function<QJsonObject()> call, std::function<void(QJsonObject)> done,
                           std::function<void(const QString&)> failed) {
    QPointer<PushChannel> self(this);
    // `self` is looked at on the network thread only; the GUI thread goes by `open`.
    auto back = [self](std::function<void()> report) {
        aio::soon([self, report = std::move(report)] {
            if (self)
                report();
        });
    };
    // Queued to the application object, whose thread is the GUI thread. The lambda holds its own
    // share of the flag, so it can still be read when the channel is already gone.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [open = m_open, back, call = std::move(call), done = std::move(done),
         failed = std::move(failed)]() mutable {
            if (!open->load())
                return;
            workers::run_async(
                std::move(call),
                [open, back, done = std::move(done)](QJsonObject result) {
                    // Looked at again because dispose() may have come while the job ran. A report
                    // that passes is posted to the network thread, where the QPointer is checked
                    // once more before `done` touches the channel.
                    if (open->load())
                        back([done, result] { done(result); });
                },
                [open, back, failed = std::move(failed)](std::exception_ptr error) {
                    if (open->load())
                        back([failed, text = error_text(error)] { failed(text); });
                });
        },
        Qt::QueuedConnection);
}

void PushChannel::attempt() {
    Api* api = &m_api;
    blocking(
        [api] {
            const std::optional<QJsonObject> record = api->realtime();
            // The job can hand back just a JSON object, so the optional is wrapped: an object
            // without "record" means that the service offers no push.
            return record ? QJsonObject{{QStringLiteral("record"), *record}} : QJsonObject();
        },
        [this](QJsonObject answer) {
            if (answer.contains(QStringLiteral("record")))
                on_record(answer.value(QStringLiteral("record")).toObject());
            else
                on_record(std::nullopt);
        },
        [this](const QString& error) {
            // A failed request is handled like a missing record: push counts as not offered, and
            // the next try comes after the long wait.
            qCInfo(lcPush).noquote() << QStringLiteral("realtime info: ") + error;
            on_record(std::nullopt);
        });
}

void PushChannel::on_record(std::optional<QJsonObject> record) {
    if (!record) {
        // Set before state(false) is emitted, so the device reads the new value when it next
        // settles its polling interval. The wait is no_record_s, 300 seconds by default, and
        // leaves the backoff count alone.
        m_offered = false;
        Q_EMIT state(false);
        wait_then_attempt(m_timing.no_record_s);
        return;
    }
    m_offered = true;
    m_record = *record;
    // Opens a new round: from here the first on_ended() takes effect, and it must be cleared
    // before the socket can report anything.
    m_ended = false;

    m_socket = std::make_unique<PushSocket>();
    QNetworkRequest request(url_for(m_record));
    request.setRawHeader("User-Agent", appenv::USER_AGENT.toUtf8());
    connect(m_socket.get(), &PushSocket::textMessageReceived, this, &PushChannel::on_message);
    connect(m_socket.get(), &PushSocket::disconnected, this, &PushChannel::on_ended);
    // One broken connection may report both an error and a disconnect. Each leads to on_ended(),
    // where m_ended lets just the first through.
    connect(m_socket.get(), QOverload<QAbstractSocket::SocketError>::of(&PushSocket::error), this,
            [this](QAbstractSocket::SocketError) {
                if (m_socket)
                    qCInfo(lcPush).noquote()
                        << QStringLiteral("Reverb: ") + m_socket->errorString();
                on_ended();
            });
    connect(m_socket.get(), &PushSocket::connected, this, [this] { m_open_timer->stop(); });

    // Covers the opening of the socket only and is stopped by its connected signal. With the
    // defaults the limit is 15 × 1000 = 15000 ms.
    m_open_timer = std::make_unique<QTimer>();
    m_open_timer->setSingleShot(true);
    m_open_timer->setInterval(static_cast<int>(m_timing.open_timeout_s * m_timing.unit.count()));
    connect(m_open_timer.get(), &QTimer::timeout, this, [this] {
        qCInfo(lcPush) << "Reverb: time-out while opening the socket";
        on_ended();
    });
    m_open_timer->start();
    m_socket->open(request);
}

namespace push {

// The data of the connection message may be an object or a string that itself holds JSON, so both
// forms are read: the text {"socket_id":"12.34"} and the same object both give "12.34". Unreadable
// inner data leaves the id empty. Error data is kept as text, objects being written out as compact
// JSON.
std::optional<Frame> read_frame(const QString& text) {
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject message = doc.object();
    Frame frame;
    frame.event = message.value(QStringLiteral("event")).toString();
    const QJsonValue data = message.value(QStringLiteral("data"));
    if (frame.event == QLatin1String("pusher:connection_established")) {
        const QJsonObject inner = data.isString()
                                      ? QJsonDocument::fromJson(data.toString().toUtf8()).object()
                                      : data.toObject();
        frame.socket_id = inner.value(QStringLiteral("socket_id")).toString();
    } else if (frame.event == QLatin1String("pusher:error")) {
        frame.error =
            data.isString()
                ? data.toString()
                : QString::fromUtf8(QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact));
    }
    return frame;
}

} // namespace push

// The handshake runs through here in steps: the connection message brings the socket id, the
// service signs it for the channel, the subscription is sent, and its confirmation makes the
// channel count as connected. Event names without a branch are ignored.
void PushChannel::on_message(const QString& text) {
    const std::optional<push::Frame> frame = push::read_frame(text);
    if (!frame)
        return;
    const QString& name = frame->event;
    auto send = [this](const QString& event, const QJsonObject& data) {
        if (m_socket)
            m_socket->sendTextMessage(
                QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("event"), event},
                                                            {QStringLiteral("data"), data}})
                                      .toJson(QJsonDocument::Compact)));
    };

    if (name == QLatin1String("pusher:connection_established")) {
        const QString socket_id = frame->socket_id;
        const QString channel = m_record.value(QStringLiteral("channel")).toString();
        Api* api = &m_api;
        // Remembered for comparison only and never dereferenced. The authorisation may take long
        // enough for this socket to end and another to take its place, and a signature made for
        // the old socket id is no use on the new one.
        PushSocket* socket = m_socket.get();
        blocking(
            [api, socket_id, channel] {
                return QJsonObject{
                    {QStringLiteral("auth"), api->broadcasting_auth(socket_id, channel)}};
            },
            [this, socket, channel, send](QJsonObject answer) {
                if (m_socket.get() != socket || m_ended)
                    return; // that socket has gone meanwhile
                send(QStringLiteral("pusher:subscribe"),
                     {{QStringLiteral("channel"), channel},
                      {QStringLiteral("auth"), answer.value(QStringLiteral("auth")).toString()}});
                m_pinger = std::make_unique<QTimer>();
                m_pinger->setInterval(static_cast<int>(m_timing.ping_s * m_timing.unit.count()));
                connect(m_pinger.get(), &QTimer::timeout, this,
                        [send] { send(QStringLiteral("pusher:ping"), QJsonObject()); });
                m_pinger->start();
            },
            [this, socket](const QString& error) {
                if (m_socket.get() != socket || m_ended)
                    return;
                qCInfo(lcPush).noquote() << QStringLiteral("Reverb: ") + error;
                // Aborting may itself report a disconnect and so run on_ended(); the direct call
                // after it then returns at once, and otherwise it does the cleanup.
                m_socket->abort();
                on_ended();
            });
    } else if (name == QLatin1String("pusher_internal:subscription_succeeded")) {
        // The backoff starts over only after a confirmed subscription, not when the socket opens.
        // A server that accepts connections but refuses the channel is therefore asked at growing
        // intervals.
        m_attempts = 0;
        qCInfo(lcPush) << "Reverb: свързан";
        Q_EMIT state(true);
    } else if (name == QLatin1String("pusher:ping")) {
        send(QStringLiteral("pusher:pong"), QJsonObject());
    } else if (name.startsWith(QLatin1String("vurn."))) {
        qCInfo(lcPush).noquote() << QStringLiteral("Reverb: ") + name;
        Q_EMIT pushed(name);
    } else if (name == QLatin1String("pusher:error")) {
        qCInfo(lcPush).noquote() << QStringLiteral("Reverb error: ") + frame->error;
    }
}

// The single exit of a round. m_offered stays true, so the device tells a lost connection from a
// service without push and polls at the matching interval.
void PushChannel::on_ended() {
    if (m_ended)
        return;
    m_ended = true;
    m_open_timer.reset();
    m_pinger.reset();
    if (m_socket) {
        // Disconnected before the abort, so that the abort's own signals do not come back into
        // this object.
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket.release()->deleteLater(); // may be inside one of its own signals
    }
    Q_EMIT state(false);
    // With the default list the waits are 3, 10, 30, 60 and 120 seconds; from the sixth failure on
    // the index stays at 4 and 120 repeats. The list must hold at least one entry, since the last
    // index is its size minus one.
    const size_t index = std::min(static_cast<size_t>(m_attempts), m_timing.backoff_s.size() - 1);
    ++m_attempts;
    wait_then_attempt(m_timing.backoff_s[index]);
}

void PushChannel::wait_then_attempt(int seconds) {
    if (m_timing.waiting)
        m_timing.waiting(seconds);
    // The timer is bound to this object, so a pending attempt is dropped when the channel is
    // deleted.
    QTimer::singleShot(static_cast<int>(seconds * m_timing.unit.count()), this,
                       &PushChannel::attempt);
}
