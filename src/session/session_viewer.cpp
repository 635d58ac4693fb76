/*
 * Runs the viewing side of one session as a state machine, driven by signals passed in through the
 * registry and by control messages from the host. start() puts it in Waiting, an "accept" signal
 * in Connecting, the open link in Auth, and the host's "ok" in Active. The steps after start()
 * that move it forward check the state first, so a late or repeated message is dropped. Input
 * methods build small JSON messages and hand them to send(), which lets them out only in Active.
 */
#include "session/session.h"
#include "session/session_internal.h"

#include "app/i18n.h"
#include "app/received.h"
#include "link/protocol.h"
#include "service/api.h"
#include "service/device.h"
#include "session/passwords.h"

#include <cmath>
#include <utility>

using namespace session_detail;

namespace {

constexpr int MONITORS_MAX = 16;
constexpr int CURSOR_MAX = 32767;

// Rounds to a tenth of a pixel, halves away from zero: 103.46 gives 1034.6, then 1035, then 103.5.
double one_decimal(double pixels) {
    return std::round(pixels * 10.0) / 10.0;
}

QJsonObject mouse(const char* action) {
    return {{QStringLiteral("t"), QStringLiteral("mouse")},
            {QStringLiteral("a"), QLatin1String(action)}};
}

void put_position(QJsonObject& message, double x, double y) {
    message.insert(QStringLiteral("x"), one_decimal(x));
    message.insert(QStringLiteral("y"), one_decimal(y));
}

} // namespace

ViewerSession::ViewerSession(Api& api, Device& device, const QJsonObject& record,
                             const QString& password, SessionOptions options, QObject* parent)
    : SessionBase(api, device, record, std::move(options), parent), m_password(password) {
    // The first non-empty text wins, so a host without a name is shown by its code. The name is
    // provisional: "hello" and "ok" may each replace it.
    for (const char* key : {"name", "code"}) {
        m_host_name = text_of(peer_info().value(QLatin1String(key)));
        if (!m_host_name.isEmpty())
            break;
    }
    if (m_host_name.isEmpty())
        m_host_name = QStringLiteral("?");
}

void ViewerSession::start() {
    if (has_ended())
        return;
    _set(SessionState::Waiting, m_options.timing.wait_ms);
    Q_EMIT status(i18n::tr("Чака {name} да одобри…", {{"name", m_host_name}}));
    device().hurry(90);
}

void ViewerSession::on_signal(const QJsonObject& signal) {
    const QString type = signal.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("accept")) {
        if (state() != SessionState::Waiting)
            return;
        _set(SessionState::Connecting, m_options.timing.connect_ms);
        if (has_ended()) // a listener of the state may have ended it
            return;
        Q_EMIT status(i18n::tr("Свързване…"));
        // The viewer is the side that makes the offer. The host's reply comes back as an "answer"
        // signal, which is taken only while the state is still Connecting.
        _new_peer();
        peer()->create_offer();
    } else if (type == QLatin1String("reject")) {
        // There is no state check here: a refusal counts while waiting as well as after connecting
        // has begun.
        const QJsonObject payload = signal.value(QStringLiteral("payload")).toObject();
        _finish(reason_of(payload.value(QStringLiteral("reason")), QStringLiteral("rejected")),
                Bye::None);
    } else if (type == QLatin1String("answer")) {
        if (peer() && state() == SessionState::Connecting)
            _accept_answer(signal.value(QStringLiteral("payload")).toObject());
    } else {
        SessionBase::on_signal(signal);
    }
}

// An open link is not yet access. The state goes to Auth, the only one in which "hello" and "ok"
// are accepted, and a call outside Connecting is ignored so it cannot restart that step.
void ViewerSession::_on_connected() {
    if (state() != SessionState::Connecting)
        return;
    _set(SessionState::Auth, m_options.timing.connect_ms);
    Q_EMIT status(i18n::tr("Проверка на достъпа…"));
}

void ViewerSession::_on_ctl(const QJsonObject& message) {
    const QString t = message.value(QStringLiteral("t")).toString();
    const bool active = state() == SessionState::Active;
    if (t == QLatin1String("hello")) {
        // Only the first hello counts. m_hello holds the salt and nonce that send_password() uses,
        // so a second one must not swap them while the user is still typing.
        if (state() != SessionState::Auth || m_hello)
            return;
        m_hello = message;
        if (message.contains(QStringLiteral("name"))) {
            const QString name =
                cut_chars(text_of(message.value(QStringLiteral("name"))), NAME_CUT);
            if (!name.isEmpty())
                m_host_name = name;
        }
        // With this flag the host wants a password: one given at dial time goes out at once,
        // otherwise need_password is raised and the session stays in Auth until send_password() is
        // called. Without the flag the person at the host decides, and nothing is sent from here.
        if (message.value(QStringLiteral("unattended")).toBool()) {
            if (!m_password.isEmpty())
                send_password(m_password);
            else
                Q_EMIT need_password();
        } else {
            Q_EMIT status(i18n::tr("Чака одобрение на екрана на {name}…", {{"name", m_host_name}}));
        }
    } else if (t == QLatin1String("ok")) {
        if (state() != SessionState::Auth)
            return;
        // Anything but a JSON true, including a missing value, means no control.
        m_control = message.value(QStringLiteral("control")).toBool();
        m_monitors = QJsonArray();
        // Keeps at most 16 entries, each an object whose "i" passes the 1 to 16 check. Dropped
        // entries do not use up the limit: 20 entries with 5 bad ones leave 15.
        for (const QJsonValue& entry : message.value(QStringLiteral("monitors")).toArray()) {
            if (m_monitors.size() >= MONITORS_MAX)
                break;
            if (entry.isObject() &&
                received::_int(entry.toObject().value(QStringLiteral("i")), 1, 16) != 0)
                m_monitors.append(entry);
        }
        if (message.contains(QStringLiteral("name"))) {
            const QString name =
                cut_chars(text_of(message.value(QStringLiteral("name"))), NAME_CUT);
            if (!name.isEmpty())
                m_host_name = name;
        }
        // Active has to be set before the rest, because send() passes nothing in other states and
        // both the format reply and the refresh below go through it. A listener of the state may
        // also end the session here, hence the check that follows.
        _set(SessionState::Active);
        if (has_ended())
            return;
        _note_started();
        _signal_server(QStringLiteral("connected"));
        // Absent, null, 0 and false mean that the host offers no files. Any other value counts as
        // yes, be it true, 2 or an object.
        const QJsonValue files_cap = message.value(QStringLiteral("files"));
        const bool remote_ok = !files_cap.isUndefined() && !files_cap.isNull() &&
                               !(files_cap.isDouble() && files_cap.toDouble() == 0) &&
                               !(files_cap.isBool() && !files_cap.toBool());
        if (files())
            files()->set_enabled(true, remote_ok);
        // The host streams video only once told which of its formats this side decodes.
        const QStringList video =
            common_formats(message.value(QLatin1String(protocol::CODECS)), m_options.video);
        // With no format in common nothing is sent, so the host starts no video.
        if (!video.isEmpty())
            send({{QStringLiteral("t"), QLatin1String(protocol::CODECS)},
                  {QLatin1String(protocol::CODECS), QJsonArray::fromStringList(video)}});
        // Set by _on_tile() when a picture came before this grant. The exchange clears it, so one
        // refresh goes out however many tiles were early.
        if (std::exchange(m_early_tiles, false))
            refresh();
        Q_EMIT ready(message);
    } else if (t == QLatin1String("cursor")) {
        if (active)
            Q_EMIT cursor(received::_int(message.value(QStringLiteral("x")), 0, CURSOR_MAX),
                          received::_int(message.value(QStringLiteral("y")), 0, CURSOR_MAX));
    } else if (t == QLatin1String("clip")) {
        if (active)
            clip().apply(message);
    } else if (t == QLatin1String("bye")) {
        // Not limited to Active: the host may also close during Auth.
        _finish(
            reason_of(message.value(QStringLiteral("reason")), QStringLiteral("closed_by_host")),
            Bye::Service);
    }
}

// Called with the dialled password as soon as hello arrives, or later with one the user typed. The
// key is derived from password and salt, and the proof from key and nonce, so the message carries
// the proof and not the password. If salt or nonce is missing or is not valid hex, the proof stays
// empty and the message still goes out.
void ViewerSession::send_password(const QString& password) {
    if (!peer() || state() != SessionState::Auth || has_ended())
        return;
    const QJsonObject hello = m_hello.value_or(QJsonObject());
    const std::optional<QByteArray> salt = from_hex(hello.value(QStringLiteral("salt")).toString());
    const std::optional<QByteArray> nonce =
        from_hex(hello.value(QStringLiteral("nonce")).toString());
    QString proof;
    if (salt && nonce)
        proof = protocol::proof(protocol::password_key(password, *salt), *nonce);
    m_password = password;
    // This must be _send_ctl() and not send(), which would drop the message because the state is
    // still Auth.
    _send_ctl({{QStringLiteral("t"), QStringLiteral("auth")}, {QStringLiteral("proof"), proof}});
}

void ViewerSession::_on_tile(const QByteArray& packet) {
    if (state() != SessionState::Active) {
        // The host sends its grant on the control channel and its first picture right after
        // on the picture channel; on a lossy link the picture may overtake a grant that is
        // being retransmitted. A still screen sends nothing more, so the grant asks again.
        m_early_tiles = m_early_tiles || state() == SessionState::Auth;
        return;
    }
    const auto unpacked = protocol::unpack_tile(packet);
    if (!unpacked)
        return;
    Q_EMIT tile(unpacked->first, unpacked->second);
}

// Messages outside Active are dropped, not queued: a mouse move made while connecting is not
// replayed after the grant.
void ViewerSession::send(const QJsonObject& message) {
    if (peer() && state() == SessionState::Active && !has_ended())
        peer()->send_ctl(message);
}

void ViewerSession::send_mouse_move(double x, double y) {
    QJsonObject message = mouse("move");
    put_position(message, x, y);
    send(message);
}

void ViewerSession::send_mouse_button(bool down, Qt::MouseButton button, double x, double y) {
    QJsonObject message = mouse(down ? "down" : "up");
    // Left is 1, right is 2, and every other button is sent as 4, so middle, back and forward look
    // the same to the host.
    message.insert(QStringLiteral("b"), button == Qt::LeftButton    ? 1
                                        : button == Qt::RightButton ? 2
                                                                    : 4);
    put_position(message, x, y);
    send(message);
}

void ViewerSession::send_wheel(int dx, int dy, std::optional<QPointF> at) {
    QJsonObject message = mouse("wheel");
    message.insert(QStringLiteral("dx"), dx);
    message.insert(QStringLiteral("dy"), dy);
    // Without a position x and y are left out entirely, not sent as 0, which would be a real
    // point.
    if (at)
        put_position(message, at->x(), at->y());
    send(message);
}

void ViewerSession::send_key(bool down, int key, const QString& text, int mods, int vk) {
    send({{QStringLiteral("t"), QStringLiteral("key")},
          {QStringLiteral("a"), down ? QStringLiteral("down") : QStringLiteral("up")},
          {QStringLiteral("k"), key},
          {QStringLiteral("txt"), text},
          {QStringLiteral("mods"), mods},
          {QStringLiteral("vk"), vk}});
}

void ViewerSession::set_monitor(int i) {
    send({{QStringLiteral("t"), QStringLiteral("monitor")}, {QStringLiteral("i"), i}});
}

void ViewerSession::set_quality(const QString& q) {
    send({{QStringLiteral("t"), QStringLiteral("quality")}, {QStringLiteral("q"), q}});
}

void ViewerSession::refresh() {
    send({{QStringLiteral("t"), QStringLiteral("refresh")}});
}

void ViewerSession::request_file() {
    if (files_ready())
        files()->request();
}
