/*
 * Holds what both ends of a session share: its state and deadline, signalling through the server,
 * the peer connection, the file link and the clipboard. `_new_peer` builds the peer and the file
 * link and wires their signals to this object. Whatever ends a session, be it a deadline, a server
 * status, a bye, a peer failure or the user, arrives in `_finish`, which acts once. After that
 * `m_ended` makes late callbacks do nothing, and `_release_link` takes the parts down in order
 * when the object is destroyed.
 */
#include "session/session.h"

#include "session/session_internal.h"
#include <QJsonArray>

#include "app/aio.h"
#include "app/appenv.h"
#include "app/i18n.h"
#include "app/logging.h"
#include "app/received.h"
#include "app/workers.h"
#include "service/api.h"
#include "service/device.h"
#include "session/peer_file_channel.h"

#include <QDateTime>
#include <QJsonDocument>

#include <cmath>
#include <condition_variable>
#include <mutex>

Q_LOGGING_CATEGORY(lcSession, "session")

namespace {

// The longest the destroying thread may be blocked in `_release_link`.
constexpr int RELEASE_WAIT_MS = 2000;

} // namespace

namespace session_detail {

// Turns a JSON value of any type into text, since the other side may send a reason that is not a
// string. Null and missing values give an empty string.
QString text_of(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Whole numbers print without an exponent: 1500000 gives "1500000", where the plain
        // conversion gives "1.5e+06". The limit stays below 2^53, up to which a double holds every
        // integer exactly, and keeps the cast in range.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
            return QString::number(static_cast<qint64>(d));
        return QString::number(d);
    }
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    default:
        return {};
    }
}

QString reason_of(const QJsonValue& value, const QString& fallback, qsizetype max) {
    // Cuts the text to `max` because it comes from outside; null, missing and empty values all
    // give the fallback.
    const QString text = cut_chars(text_of(value), static_cast<int>(max));
    return text.isEmpty() ? fallback : text;
}

QStringList common_formats(const QJsonValue& value, const QStringList& ours) {
    QStringList both;
    if (!value.isArray())
        return both;
    const QJsonArray theirs = value.toArray();
    // Walks our list, so the result keeps our order of preference whatever order the other side
    // sent.
    for (const QString& format : ours)
        if (theirs.contains(QJsonValue(format)))
            both << format;
    return both;
}

} // namespace session_detail

using namespace session_detail;

QString to_string(SessionState state) {
    switch (state) {
    case SessionState::New:
        return QStringLiteral("new");
    case SessionState::Pending:
        return QStringLiteral("pending");
    case SessionState::Accepted:
        return QStringLiteral("accepted");
    case SessionState::Waiting:
        return QStringLiteral("waiting");
    case SessionState::Connecting:
        return QStringLiteral("connecting");
    case SessionState::Auth:
        return QStringLiteral("auth");
    case SessionState::Active:
        return QStringLiteral("active");
    case SessionState::Ended:
        return QStringLiteral("ended");
    }
    return QStringLiteral("?");
}

// `m_clip` is built from `m_options`, not from the moved-from `options`, so `m_options` must be
// declared before it. The record may lack the invite, ICE or relay parts; `on_server_update` can
// supply them later.
SessionBase::SessionBase(Api& api, Device& device, const QJsonObject& record,
                         SessionOptions options, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_api(api), m_device(device),
      m_clip(this, m_options.clip) {
    m_id = record.value(QStringLiteral("id")).toInteger();
    m_peer_info = record.value(QStringLiteral("peer")).toObject();
    if (record.value(QStringLiteral("invite")).isObject())
        m_invite = record.value(QStringLiteral("invite")).toObject();
    if (record.value(QStringLiteral("ice")).isArray())
        m_ice = record.value(QStringLiteral("ice")).toArray();
    if (record.value(QStringLiteral("relay")).isArray())
        m_relay = record.value(QStringLiteral("relay")).toArray();
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &SessionBase::_expired);
    connect(&m_clip, &ClipSync::outgoing, this, [this](const QJsonObject& message) {
        // Clipboard changes leave only while the session is active; those made earlier are dropped
        // here, not queued.
        if (m_peer && m_state == SessionState::Active)
            m_peer->send_ctl(message);
    });
}

SessionBase::~SessionBase() {
    _release_link();
}

void SessionBase::_release_link() {
    // The engine goes before its channel, the channel before the peer it refers to; the engine
    // lets go of the channel on the network thread, so wait for that pass. Bounded: a loop that
    // is stopping runs nothing more, and then nothing can reach the peer either.
    if (m_files) {
        m_files.reset();
        // A std lock, not a QSemaphore: ThreadSanitizer sees that the pass happened before the
        // channel goes.
        struct Pass {
            std::mutex lock;
            std::condition_variable ended;
            bool done = false;
        };
        // Shared with the posted callback, which may still run after the wait below has timed out
        // and this function has returned.
        auto pass = std::make_shared<Pass>();
        aio::soon([pass] {
            std::lock_guard guard(pass->lock);
            pass->done = true;
            pass->ended.notify_all();
        });
        // The predicate covers a callback that ran before the wait began, as well as spurious
        // wake-ups.
        std::unique_lock guard(pass->lock);
        pass->ended.wait_for(guard, std::chrono::milliseconds(RELEASE_WAIT_MS),
                             [&] { return pass->done; });
    }
    m_channel.reset();
    m_peer.reset();
}

// Each change of state cancels the previous deadline; zero or less leaves the new state without
// one. The signal comes last, so slots see the state and timer already updated.
void SessionBase::_set(SessionState state, int deadline_ms) {
    m_state = state;
    m_deadline.stop();
    if (deadline_ms > 0)
        m_deadline.start(deadline_ms);
    Q_EMIT state_changed(state);
}

void SessionBase::_expired() {
    if (m_ended)
        return;
    qCWarning(lcSession).noquote() << QStringLiteral("Сесия %1: изтече срокът в състояние %2")
                                          .arg(m_id)
                                          .arg(to_string(m_state));
    // The reason depends on the stage that stalled: waiting for an answer gives "timeout",
    // authentication "auth_timeout", and any other state, such as Connecting, "no_route".
    QString reason = QStringLiteral("no_route");
    if (m_state == SessionState::Waiting || m_state == SessionState::Pending)
        reason = QStringLiteral("timeout");
    else if (m_state == SessionState::Auth)
        reason = QStringLiteral("auth_timeout");
    _finish(reason, Bye::Service);
}

// Sends one signal through the server on a worker and tries again on failure. Begun at attempt 0
// it makes at most four tries, waiting 1, 2 and then 3 times `retry_ms` between them. The worker
// holds a plain pointer to the Api, which must outlive the call; the session itself is watched
// through a QPointer.
void SessionBase::_signal_server(const QString& type, std::optional<QJsonObject> payload,
                                 int attempt) {
    Api* api = &m_api;
    const qint64 id = m_id;
    QPointer<SessionBase> self(this);
    workers::run_async([api, id, type, payload] { return api->signal(id, type, payload); }, {},
                       [self, type, payload, attempt](std::exception_ptr error) {
                           bool final = false;
                           try {
                               std::rethrow_exception(error);
                           } catch (const ApiError& e) {
                               // A 4xx answer means the request itself was refused, so repeating
                               // it would not help. Other errors may pass and are retried.
                               final = e.status >= 400 && e.status <= 499;
                           } catch (...) {
                           }
                           const QString text = error_text(error);
                           // An ended session does not retry, so the bye sent from `_finish`,
                           // where `m_ended` is already set, gets a single try.
                           if (final || attempt >= 3 || !self || self->m_ended) {
                               qCWarning(lcSession).noquote()
                                   << QStringLiteral("signal %1: %2").arg(type, text);
                               return;
                           }
                           // One arg() for all three: the error text may hold a "%3" of its own.
                           const QString next = QString::number(attempt + 2);
                           qCWarning(lcSession).noquote()
                               << QStringLiteral("signal %1: %2 — опит %3").arg(type, text, next);
                           // The session is the timer's context, so a pending retry disappears
                           // with it.
                           QTimer::singleShot(self->m_options.timing.retry_ms * (attempt + 1),
                                              self.data(), [self, type, payload, attempt] {
                                                  self->_signal_server(type, payload, attempt + 1);
                                              });
                       });
}

void SessionBase::on_server_update(const QJsonObject& record) {
    const QJsonValue ice = record.value(QStringLiteral("ice"));
    // A record without servers, or with an empty list, does not wipe the ones already known.
    if (ice.isArray() && !ice.toArray().isEmpty())
        m_ice = ice.toArray();
    // Each poll brings fresh credentials; the newest go to a peer made later.
    const QJsonValue relay = record.value(QStringLiteral("relay"));
    if (relay.isArray() && !relay.toArray().isEmpty())
        m_relay = relay.toArray();
    // The first invite is kept; later records do not replace it.
    if (record.value(QStringLiteral("invite")).isObject() && !m_invite)
        m_invite = record.value(QStringLiteral("invite")).toObject();
    const QString status = record.value(QStringLiteral("status")).toString();
    if ((status == QLatin1String("failed") || status == QLatin1String("rejected") ||
         status == QLatin1String("ended")) &&
        !m_ended) {
        const QString reason = text_of(record.value(QStringLiteral("reason")));
        // `Bye::None` because the server already has the session as over. Without a reason, the
        // status itself is passed on.
        _finish(reason.isEmpty() ? status : reason, Bye::None);
    }
}

// Asks the server once for the record before giving up, so that the real reason can be reported. A
// finished status goes through `on_server_update`, an empty record or a failed request ends the
// session as "ended", and any other status leaves it running.
void SessionBase::gone_from_server() {
    if (m_ended)
        return;
    Api* api = &m_api;
    const qint64 id = m_id;
    QPointer<SessionBase> self(this);
    workers::run_async([api, id] { return api->session(id); },
                       [self](QJsonObject record) {
                           if (!self || self->m_ended)
                               return;
                           if (record.isEmpty()) {
                               self->_finish(QStringLiteral("ended"), Bye::None);
                               return;
                           }
                           const QString status = record.value(QStringLiteral("status")).toString();
                           if (status == QLatin1String("failed") ||
                               status == QLatin1String("rejected") ||
                               status == QLatin1String("ended"))
                               self->on_server_update(record);
                       },
                       [self](std::exception_ptr) {
                           if (self && !self->m_ended)
                               self->_finish(QStringLiteral("ended"), Bye::None);
                       });
}

void SessionBase::on_signal(const QJsonObject& signal) {
    // The base class handles just the bye; other types are ignored here.
    if (signal.value(QStringLiteral("type")).toString() != QLatin1String("bye"))
        return;
    const QJsonObject payload = signal.value(QStringLiteral("payload")).toObject();
    // The other side announced the end itself, so no bye goes back.
    _finish(reason_of(payload.value(QStringLiteral("reason")), QStringLiteral("closed_by_peer")),
            Bye::None);
}

void SessionBase::_new_peer() {
    rtc::PeerOptions options = m_options.peer;
    // A relay given in the options wins over the one from the server, which is used only if the
    // settings allow relaying.
    if (options.relay.isEmpty() && appenv::relay_enabled())
        options.relay = m_relay;
    m_peer = std::make_unique<rtc::Peer>(m_ice, options);
    rtc::Peer* peer = m_peer.get();
    connect(peer, &rtc::Peer::connected, this, [this] {
        if (!m_ended)
            _on_connected();
    });
    // `_finish` closes the peer itself; the `m_ended` test keeps the resulting `closed` from being
    // taken for a new ending.
    connect(peer, &rtc::Peer::closed, this, [this](const QString& reason) {
        if (!m_ended)
            _finish(reason, Bye::Service);
    });
    connect(peer, &rtc::Peer::ctl_message, this, &SessionBase::_guarded_ctl);
    connect(peer, &rtc::Peer::frame_packet, this, [this](const QByteArray& packet) {
        if (!m_ended)
            _on_tile(packet);
    });
    connect(peer, &rtc::Peer::local_description, this, [this](const QJsonObject& description) {
        if (m_ended)
            return;
        // Kept for `route_blame`. The description's own type names the signal, with "offer" as the
        // default.
        m_local_description = description;
        const QString type = description.value(QStringLiteral("type")).toString();
        _signal_server(type.isEmpty() ? QStringLiteral("offer") : type, description);
    });
    connect(peer, &rtc::Peer::failed, this, [this](const QString& error) {
        qCWarning(lcSession).noquote() << QStringLiteral("WebRTC: %1").arg(error);
        if (!m_ended)
            _finish(QStringLiteral("failed"), Bye::Service);
    });

    // The channel holds a reference to the peer and the engine shares the channel, so they are
    // built in this order and released in reverse by `_release_link`.
    m_channel = std::make_shared<PeerFileChannel>(*peer);
    m_files = std::make_unique<files::FileLink>(m_channel, role(), m_options.files);
    files::FileLink* link = m_files.get();
    connect(link, &files::FileLink::changed, this, &SessionBase::file_changed);
    connect(link, &files::FileLink::requested, this, &SessionBase::file_requested);
    connect(link, &files::FileLink::request_declined, this, &SessionBase::file_request_declined);
    connect(link, &files::FileLink::ready_changed, this, &SessionBase::files_available);
    connect(link, &files::FileLink::offer_in, this, [this](const QJsonObject& offer) {
        if (!m_ended)
            _on_file_offer(offer);
    });
}

rtc::RouteBlame SessionBase::route_blame() const {
    // Works from the stored descriptions alone, so it can still be asked after the session has
    // ended.
    return rtc::blame_route(m_local_description, m_remote_description);
}

void SessionBase::_accept_offer(const QJsonObject& offer) {
    // Recorded before the peer acts on it, so `route_blame` has it even if the attempt fails.
    m_remote_description = offer;
    peer()->accept_offer(offer);
}

void SessionBase::_accept_answer(const QJsonObject& answer) {
    m_remote_description = answer;
    peer()->accept_answer(answer);
}

void SessionBase::_on_file_offer(const QJsonObject& offer) {
    Q_EMIT file_offer(offer);
}

void SessionBase::_guarded_ctl(const QJsonObject& message) {
    if (m_ended)
        return;
    // One bad message is logged and dropped, and the session goes on. An exception must not leave
    // a slot, as Qt does not support throwing through signal delivery.
    try {
        _on_ctl(message);
    } catch (...) {
        // The last two values go in through one `arg` call, so a "%3" inside the message type sent
        // by the other side is not expanded.
        qCWarning(lcSession).noquote() << QStringLiteral("Сесия %1: лошо съобщение %2: %3")
                                              .arg(m_id)
                                              .arg(message.value(QStringLiteral("t")).toString(),
                                                   logging::describe(std::current_exception()));
    }
}

void SessionBase::_send_ctl(const QJsonObject& message) {
    // Does not look at the state, so it also works before the session is active; without a peer
    // the message is dropped.
    if (m_peer)
        m_peer->send_ctl(message);
}

void SessionBase::_note_started() {
    m_started_at = received::now_s();
}

void SessionBase::set_clipboard(bool on) {
    m_clip.set_enabled(on);
}

bool SessionBase::files_ready() const {
    // The channel can be open before authentication is over, hence the test for Active as well.
    return m_files && m_files->ready() && m_state == SessionState::Active;
}

QStringList SessionBase::send_files(const QStringList& paths) {
    // When files cannot be sent, the returned list holds one message for the user and no path is
    // touched.
    if (!files_ready())
        return {i18n::tr("Другата страна не може да приема файлове (стара версия или връзката "
                         "не е готова).")};
    return m_files->send_files(paths);
}

void SessionBase::end(const QString& reason) {
    // Before "active" the other side has no link to hear it on.
    _finish(reason, m_state == SessionState::Active ? Bye::Both : Bye::Service);
}

// The single way to end a session; the first call wins and later ones return at once. `bye` picks
// who is told: `Both` the peer and the server, `Service` the server, `None` nobody.
void SessionBase::_finish(const QString& reason, Bye bye) {
    if (m_ended)
        return;
    // Set before anything else because the steps below emit signals and close the peer, which can
    // lead back here.
    m_ended = true;
    // Must go out while the link is still up, before `close` below.
    if (bye == Bye::Both && m_peer)
        m_peer->send_ctl(
            {{QStringLiteral("t"), QStringLiteral("bye")}, {QStringLiteral("reason"), reason}});
    m_deadline.stop();
    m_clip.set_enabled(false);
    if (m_files) {
        // The engine is stopped before the peer is closed, so its transfers end with
        // "connection_lost".
        m_files->shutdown(QStringLiteral("connection_lost"));
        Q_EMIT files_available(false);
    }
    if (bye != Bye::None)
        _signal_server(QStringLiteral("bye"), QJsonObject{{QStringLiteral("reason"), reason}});
    // Closed but not destroyed, because this can run in a handler of the peer's own signal.
    // `_release_link` deletes it later.
    if (m_peer)
        m_peer->close(QStringLiteral("closed"));
    _set(SessionState::Ended);
    // Emitted last, after `state_changed`: listeners find everything shut down, and no member is
    // used after it.
    Q_EMIT ended(reason);
}
