#pragma once
// The life of one connection on either side, from the service's first word to its end, and the
// registry that dials, creates and routes sessions. Everything here lives on the GUI thread; the
// host's stream runs on its own thread and talks back only through queued signals.

#include "host/clipboard.h"
#include "link/netcheck.h"
#include "link/peer.h"
#include "link/protocol.h"
#include "transfer/file_link.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

class Api;
class ApiError;
class Device;
namespace inputctl {
class Input;
}
namespace capture {
class Grabber;
class ScreenSource;
} // namespace capture

inline constexpr int APPROVE_TIMEOUT_S = 60;
inline constexpr int WAIT_TIMEOUT_S = 90;
inline constexpr int CONNECT_TIMEOUT_S = 60;
inline constexpr int AUTH_TIMEOUT_S = 20;

// Where a session stands. Before "active" every state has its own deadline; "ended" is final.
enum class SessionState { New, Pending, Accepted, Waiting, Connecting, Auth, Active, Ended };

// "new", "pending", ...: the text for logs and the test harness.
QString to_string(SessionState state);

// Deadlines and delays of sessions and the registry; tests shorten them.
struct SessionTiming {
    int pending_ms = (APPROVE_TIMEOUT_S + 5) * 1000; // host asking its user
    int wait_ms = WAIT_TIMEOUT_S * 1000;             // viewer waiting for "accept"
    int connect_ms = CONNECT_TIMEOUT_S * 1000;       // "accepted", "connecting", viewer's "auth"
    int auth_ms = AUTH_TIMEOUT_S * 1000;             // host's "auth" with a password in force
    int retry_ms = 700;                              // signal retries after 1, 2, 3 times this
    int retention_ms = 60000;                        // an ended session stays routable this long
};

struct SessionOptions {
    SessionTiming timing;
    rtc::PeerOptions peer;        // how the session's peer connection is made
    files::FileLinkOptions files; // where received files go
    ClipTiming clip;
    // Quick-support mode: no access password, every incoming file is asked about.
    bool support_mode = false;
    // The video formats this side offers: a host what it encodes, a viewer what it decodes. The
    // host streams video only in a format both listed; empty: tiles only, and nothing about
    // video on the wire.
    QStringList video{QStringLiteral("h264")};
    // Where a host session's picture comes from (tests play a screen of their own); empty: the
    // platform's grabber.
    std::function<std::unique_ptr<capture::ScreenSource>()> screen;
};

class SessionBase : public QObject {
    Q_OBJECT
public:
    SessionBase(Api& api, Device& device, const QJsonObject& record, SessionOptions options = {},
                QObject* parent = nullptr);
    ~SessionBase() override;

    // "viewer" or "host"; decides the parity of own file ids.
    virtual QString role() const { return QStringLiteral("viewer"); }

    Api& api() const { return m_api; }
    Device& device() const { return m_device; }
    qint64 id() const { return m_id; }
    const QJsonObject& peer_info() const { return m_peer_info; }
    // The quick-support invitation, or absent.
    const std::optional<QJsonObject>& invite() const { return m_invite; }
    const QJsonArray& ice() const { return m_ice; }
    // The record's relay servers with their credentials; used unless the setting turns them off.
    const QJsonArray& relay() const { return m_relay; }
    SessionState state() const { return m_state; }
    bool has_ended() const { return m_ended; }
    // Wall-clock seconds at which the session became active; 0 when it never did.
    double started_at() const { return m_started_at; }
    rtc::Peer* peer() const { return m_peer.get(); }
    // Whether the connection goes through the service's relay rather than directly.
    bool relayed() const { return m_peer && m_peer->relayed(); }
    // After "no_route": which side learned no public address (from both descriptions).
    rtc::RouteBlame route_blame() const;
    files::FileLink* files() const { return m_files.get(); }
    ClipSync& clip() { return m_clip; }

    // A relayed signal for this session.
    virtual void on_signal(const QJsonObject& signal);
    // The service's current view of this session.
    void on_server_update(const QJsonObject& record);
    // The poll no longer lists this session: look up how it ended.
    void gone_from_server();
    // Ends the session from this side.
    void end(const QString& reason = QStringLiteral("closed"));
    void set_clipboard(bool on);
    bool files_ready() const;
    // Texts for the user; empty when every file was queued.
    QStringList send_files(const QStringList& paths);

Q_SIGNALS:
    void state_changed(SessionState state);
    void ended(const QString& reason);
    void file_changed(const QJsonObject& snapshot);
    void file_offer(const QJsonObject& offer);
    void file_requested();
    void file_request_declined();
    void files_available(bool available);

protected:
    // Who hears of an end from this side: nobody (the other side or the service ended it), the
    // service, or the other side on the link first and then the service.
    enum class Bye { None, Service, Both };

    // Sets the state and replaces the deadline; 0 means none.
    void _set(SessionState state, int deadline_ms = 0);
    // Tells the service; retried on network and server errors, never after the end.
    void _signal_server(const QString& type, std::optional<QJsonObject> payload = std::nullopt,
                        int attempt = 0);
    // Creates the peer and the file engine and wires their signals.
    void _new_peer();
    // The other side's description, kept for route_blame and given to the peer.
    void _accept_offer(const QJsonObject& offer);
    void _accept_answer(const QJsonObject& answer);
    void _send_ctl(const QJsonObject& message);
    // The one end of a session: says "bye" as `bye` asks, releases the link, then "ended".
    virtual void _finish(const QString& reason, Bye bye);
    void _note_started();

    // Role hooks; the base does nothing (file offers go to `file_offer`).
    virtual void _on_connected() {}
    virtual void _on_ctl(const QJsonObject&) {}
    virtual void _on_tile(const QByteArray&) {}
    virtual void _on_file_offer(const QJsonObject& offer);

    const SessionOptions m_options;

private:
    void _expired();
    void _guarded_ctl(const QJsonObject& message);
    void _release_link();

    Api& m_api;
    Device& m_device;
    qint64 m_id = 0;
    QJsonObject m_peer_info;
    std::optional<QJsonObject> m_invite;
    QJsonArray m_ice;
    QJsonArray m_relay;
    SessionState m_state = SessionState::New;
    bool m_ended = false;
    double m_started_at = 0;
    QTimer m_deadline;
    ClipSync m_clip;
    std::unique_ptr<rtc::Peer> m_peer;
    QJsonObject m_local_description;
    QJsonObject m_remote_description;
    std::shared_ptr<files::FileChannel> m_channel;
    std::unique_ptr<files::FileLink> m_files;
};

class HostSession : public SessionBase {
    Q_OBJECT
public:
    HostSession(Api& api, Device& device, const QJsonObject& record, SessionOptions options = {},
                QObject* parent = nullptr);
    ~HostSession() override;

    QString role() const override { return QStringLiteral("host"); }

    // Checks that the screen can be captured, then takes the password path or asks the user.
    void start();
    // Grants the connection; only while "pending".
    void approve(bool control = true);
    // Refuses; "rejected" by the user, "timeout" when the countdown ran out.
    void reject(const QString& reason = QStringLiteral("rejected"));

    bool control() const { return m_control; }
    // An access password is in force for this session.
    bool unattended() const { return m_unattended.has_value(); }
    // True when incoming files need the user's answer.
    bool ask_files() const;
    // The invitation's staff member, else the peer's name, else its code, else "?".
    QString viewer_name() const;
    const QJsonArray& monitors() const { return m_monitors; }

    void on_signal(const QJsonObject& signal) override;

Q_SIGNALS:
    void ask_approval(const QJsonObject& who);
    void _stream_failed(const QString& reason);

protected:
    void _finish(const QString& reason, Bye bye) override;
    void _on_connected() override;
    void _on_ctl(const QJsonObject& message) override;
    void _on_file_offer(const QJsonObject& offer) override;

private:
    void _go();
    void _reject_no_capture();
    void _join_stream();

    bool m_control = false;
    QString m_quality = QStringLiteral("balanced");
    QJsonArray m_monitors;
    std::optional<std::pair<QByteArray, QByteArray>> m_unattended; // key, salt
    QByteArray m_nonce;
    bool m_by_password = false;

    // Shared with the stream thread and the network thread.
    struct Shared;
    // The stream thread's pace: when the next grab and pointer query may come.
    struct StreamState;
    // The stream thread: grabs when the screen reports a change (every period where it cannot),
    // never twice within the preset's period, sends changed tiles and cursor reports.
    void _stream_loop(std::shared_ptr<Shared> shared, rtc::Peer* link, QString quality,
                      std::function<std::unique_ptr<capture::ScreenSource>()> screen);
    // One pass: pending switches, the congestion wait, a grab when one is due with its tiles
    // (else the exact resend of regions that went still), the cursor report, the wait for the
    // next change, input, grab or resend.
    static void _stream_pass(Shared& shared, capture::Grabber& grabber, inputctl::Input* input,
                             rtc::Peer* link, StreamState& pace);
    // The pointer in frame coordinates, sent when it moved.
    static void _report_cursor(capture::Grabber& grabber, rtc::Peer* link,
                               std::optional<std::pair<int, int>>& last_cursor);
    std::shared_ptr<Shared> m_shared;
    std::thread m_stream;
};

class ViewerSession : public SessionBase {
    Q_OBJECT
public:
    ViewerSession(Api& api, Device& device, const QJsonObject& record, const QString& password = {},
                  SessionOptions options = {}, QObject* parent = nullptr);

    void start();
    void send_password(const QString& password);
    // Any control message; dropped unless active.
    void send(const QJsonObject& message);
    // The canvas's input, through `send`. Positions are frame pixels and go out with one decimal.
    void send_mouse_move(double x, double y);
    // "b" 1 for the left button, 2 for the right, 4 for any other.
    void send_mouse_button(bool down, Qt::MouseButton button, double x, double y);
    // Whole notches (the angle delta divided by 120); `at` only while over the picture.
    void send_wheel(int dx, int dy, std::optional<QPointF> at);
    // `key` the Qt key code, `text` what it produced, `mods` the inputctl::MOD_ bits, `vk` the
    // native virtual key (0 when unknown).
    void send_key(bool down, int key, const QString& text, int mods, int vk);
    void set_monitor(int i);
    void set_quality(const QString& q);
    void refresh();
    void request_file();

    const QString& password() const { return m_password; }
    bool control() const { return m_control; }
    const QJsonArray& monitors() const { return m_monitors; }
    const QString& host_name() const { return m_host_name; }

    void on_signal(const QJsonObject& signal) override;

Q_SIGNALS:
    void need_password();
    // One tile of the picture: its parsed header and the image bytes.
    void tile(const protocol::TileHeader& header, const QByteArray& data);
    void cursor(int x, int y);
    void ready(const QJsonObject& ok);
    void status(const QString& text);

protected:
    void _on_connected() override;
    void _on_ctl(const QJsonObject& message) override;
    void _on_tile(const QByteArray& packet) override;

private:
    QString m_password;
    bool m_control = false;
    QJsonArray m_monitors;
    QString m_host_name;
    std::optional<QJsonObject> m_hello;
    // Pictures came before the grant and were dropped: the first one is asked for again.
    bool m_early_tiles = false;
};

// Sessions are children of the registry and are deleted `retention_ms` (60 s) after their end:
// whoever keeps a session from `incoming`, `outgoing` or `finished` holds it in a QPointer.
class Sessions : public QObject {
    Q_OBJECT
public:
    Sessions(Api& api, Device& device, SessionOptions options = {}, QObject* parent = nullptr);
    ~Sessions() override;

    // Dials a nine-digit code; `password` is proved if the host asks for one.
    void dial(const QString& code, const QString& password,
              std::function<void(const ApiError&)> on_error);
    bool dialing() const { return m_dialing; }
    // The first host session that has not ended, or null.
    HostSession* active_host() const;
    // Some session that has not ended is active.
    bool busy() const;
    void end_all();
    // The program is ending: ends every session and refuses those that come after (an incoming
    // one, or the answer to a dial already on its way).
    void close();
    bool closed() const { return m_closed; }
    // Newest first, at most HISTORY_MAX: "id", "role", "peer", "reason", "at", "seconds".
    const QList<QJsonObject>& history() const { return m_history; }
    // The tracked session of that id, or null.
    SessionBase* find(qint64 id) const;
    QList<SessionBase*> sessions() const;

    static constexpr int HISTORY_MAX = 50;
    // Sessions refused as busy during this process's life.
    static QSet<qint64>& RECENT_REJECTED();

Q_SIGNALS:
    void incoming(HostSession* session);
    void outgoing(ViewerSession* session);
    void finished(SessionBase* session, const QString& reason);

private:
    void _update(const QJsonObject& record);
    void _seen(const QList<qint64>& ids);
    void _signal(const QJsonObject& record);
    void _track(SessionBase* session);
    void _done(SessionBase* session, const QString& reason);

    Api& m_api;
    Device& m_device;
    SessionOptions m_options;
    bool m_dialing = false;
    bool m_closed = false;
    std::map<qint64, QPointer<SessionBase>> m_by_id; // children of the registry
    QList<QJsonObject> m_history;
};
