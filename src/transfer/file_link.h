#pragma once
// The file engine of one session: offers, accepts, streams and checks whole files over the
// peer's "file" channel, one outgoing file at a time. The object lives on the GUI thread; all
// disk, hash and channel work runs on the network thread, and windows see transfers only through
// the snapshots of `changed`.

#include "transfer/file_channel.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace files {

namespace detail {
class FileLinkCore;
}

inline constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(250);
inline constexpr auto SPEED_SAMPLE_MIN = std::chrono::milliseconds(500);
inline constexpr std::int64_t SPACE_MARGIN = 52428800; // left free beyond the file's size
inline constexpr auto REQUEST_GAP = std::chrono::milliseconds(3000);
// The sender's poll while a channel is congested.
inline constexpr auto BACKPRESSURE_POLL = std::chrono::milliseconds(8);
// The sender yields to the network loop each time this many bytes have gone (8 full chunks).
inline constexpr std::int64_t YIELD_EVERY = 262144;
inline constexpr qsizetype NAME_IN_MAX = 400; // offered names are cut to this before cleaning
inline constexpr qsizetype MIME_MAX = 100;
inline constexpr qsizetype REASON_MAX = 30;

// Where one transfer stands; a new one is Queued, the last four are final.
enum class TransferState {
    Queued,
    Offered,
    Sending,
    Receiving,
    Verifying,
    Done,
    Rejected,
    Cancelled,
    Error
};

// "queued", "offered", ...: the "state" of snapshots, and the text for logs.
QString to_string(TransferState state);
// Offered, Sending, Receiving and Verifying: a transfer under way.
bool is_active(TransferState state);

// The smoothed throughput of one transfer. The first sample only sets the mark; later ones,
// at least SPEED_SAMPLE_MIN after the mark, blend the new rate in (0.6 old, 0.4 new).
struct SpeedMeter {
    double speed = 0; // bytes per second
    void sample(std::chrono::steady_clock::time_point now, std::int64_t done);

private:
    bool m_marked = false;
    std::chrono::steady_clock::time_point m_at{};
    std::int64_t m_done = 0;
};

struct FileLinkOptions {
    // The receiving folder, created if missing; throws when it cannot be.
    std::function<QString()> save_dir;
    // Free bytes on the disk that holds a folder; throws when it cannot tell.
    std::function<std::int64_t(const QString& folder)> free_space;
};

class FileLink : public QObject {
    Q_OBJECT
public:
    // `role` is "viewer" (own ids odd) or "host" (own ids even). Empty options take downloads_dir
    // and the system's free-space query.
    FileLink(std::shared_ptr<FileChannel> peer, const QString& role, FileLinkOptions options = {},
             QObject* parent = nullptr);
    ~FileLink() override;

    // Enabled, the file channel open and, for a viewer, the host able to take files.
    bool ready() const;
    void set_enabled(bool on, std::optional<bool> remote_ok = std::nullopt);
    // Queues every path that is a regular file of at most FILE_MAX bytes; returns one error
    // text per refused path.
    QStringList send_files(const QStringList& paths);
    void accept(std::int64_t id);
    void reject(std::int64_t id, const QString& reason = QStringLiteral("declined"));
    void cancel(std::int64_t id);
    void request();
    void decline_request();
    void shutdown(const QString& reason = QStringLiteral("connection_lost"));

Q_SIGNALS:
    // "id", "dir", "name", "size", "done", "state", "reason", "speed", "path".
    void changed(const QJsonObject& snapshot);
    // "id", "name", "size", "mime" of an offer that passed the checks.
    void offer_in(const QJsonObject& offer);
    void requested();
    void request_declined();
    void ready_changed(bool ready);

private:
    std::shared_ptr<detail::FileLinkCore> m_core;
    bool m_viewer;
    std::int64_t m_next_id;
};

} // namespace files
