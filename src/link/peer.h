#pragma once
// One WebRTC peer connection between viewer and host with the channels "ctl", "frame" and
// "file". The object belongs to the GUI thread; every WebRTC operation runs on the network
// thread, and results come back as signals. Ready states and buffered amounts may be read from
// any thread.

#include "link/protocol.h"
#include "link/stack/ice.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

namespace rtc {

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{25'000};
inline constexpr std::chrono::milliseconds DISCONNECT_GRACE{8'000};
inline constexpr qint64 BUFFER_HIGH = 500'000;
using protocol::MAX_MESSAGE;

struct IceServer {
    QStringList urls;
    bool operator==(const IceServer&) const = default;
};

// The connection's ICE servers from the service's list: STUN URLs only, at most six, or the
// default STUN list when none remain.
QList<IceServer> ice_servers(const QJsonArray& ice);

// The relay servers of the service's "relay" list: "turn:" (UDP, or TCP with transport=tcp) and
// "turns:" (TLS) URLs with the entry's username and credential, at most four.
QList<RelayServer> relay_servers(const QJsonArray& relay);

// Knobs for tests and the benchmark; the defaults are the program's.
struct PeerOptions {
    // The session record's "relay" list; empty: direct paths only.
    QJsonArray relay;
    QStringList local_addresses; // empty: every interface
    std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
    std::chrono::milliseconds disconnect_grace = DISCONNECT_GRACE;
    std::chrono::milliseconds silence{5000}; // no inbound datagram: "disconnected"
    QStringList labels{QString::fromLatin1(protocol::CTL_CHANNEL),
                       QString::fromLatin1(protocol::FRAME_CHANNEL),
                       QString::fromLatin1(protocol::FILE_CHANNEL)};
    // The largest message this side accepts, as its description tells the other side; longer
    // ones are discarded on arrival. Text counts in bytes here: room for the longest UTF-8 form
    // of a MAX_MESSAGE-character message.
    std::int64_t receive_limit = 3 * MAX_MESSAGE;
};

// The connection's state; its text (to_string) is for the log only, as "WebRTC: <state>".
enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
const char* to_string(PeerState state);

// A file-channel message for the file engine: text, bytes, or nothing once the channel closed.
using FileMessage = std::variant<std::monostate, QString, QByteArray>;

class Peer : public QObject {
    Q_OBJECT
public:
    explicit Peer(QJsonArray ice, PeerOptions options = {}, QObject* parent = nullptr);
    ~Peer() override;

    void create_offer();
    void accept_offer(const QJsonObject& offer);
    void accept_answer(const QJsonObject& answer);
    // Any thread; the message is lost when "ctl" is not open.
    void send_ctl(const QJsonObject& message);
    // Any thread; false when "frame" is absent or not open.
    bool send_frame(const QByteArray& data);
    bool congested() const;
    qint64 buffered() const;
    // The largest message the other side accepts, as its description states; 0 for no limit
    // (also before the description is known). Any thread.
    std::int64_t max_message_size() const;
    // How many frame messages the link has refused so far (send_frame returned true, but the
    // channel did not take the message). Any thread.
    std::int64_t frames_refused() const;
    bool file_ready() const;
    // Network thread (file engine).
    bool send_file_raw(const QByteArray& data);
    bool send_file_raw(const QString& text);
    qint64 file_buffered() const;
    void close(const QString& reason = QStringLiteral("closed"));
    // Any thread.
    PeerState state() const;
    // Whether the data goes through a relay (known once connected). Any thread.
    bool relayed() const;

    // Called on the network thread for "mouse" and "key" messages while set.
    void set_input_handler(std::function<void(const QJsonObject&)> handler);
    // Called on the network thread for every file-channel message.
    void set_file_handler(std::function<void(const FileMessage&)> handler);
    // Called on the network thread when the file channel's buffered amount falls to `low` or
    // below after being above it, so a waiting sender goes on at once.
    void set_file_drained(qint64 low, std::function<void()> drained);

    struct Core;

Q_SIGNALS:
    void ctl_message(const QJsonObject& message);
    void frame_packet(const QByteArray& data);
    void connected();
    void closed(const QString& reason);
    void local_description(const QJsonObject& description);
    void failed(const QString& error);
    void file_open(bool open);

private:
    std::shared_ptr<Core> m;
};

// Rolling frame and bit rate over windows of at least one second.
class Meter {
public:
    // `now`: seconds on some clock; the wall clock by default.
    explicit Meter(std::function<double()> now = {});
    void add(qint64 nbytes, bool frame_done);
    double kbps() const { return m_kbps; }
    double fps() const { return m_fps; }

private:
    std::function<double()> m_now;
    double m_start = 0;
    qint64 m_bytes = 0;
    qint64 m_frames = 0;
    double m_kbps = 0;
    double m_fps = 0;
};

} // namespace rtc
