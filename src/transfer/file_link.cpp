/*
 * Moves files over one message channel in both directions: an offer, an answer, the data in
 * chunks, and an end with a checksum. FileLink numbers the files on its owner's thread and posts
 * the work to FileLinkCore, which lives on the network thread and holds the transfers. An outgoing
 * file goes from _start_next() through the peer's accept to _pump(), then waits for done; an
 * incoming one goes from _on_offer() through _accept() and _on_chunk() to _on_end(). A transfer
 * that fails or is called off finishes in _end().
 */
#include "transfer/file_link.h"

#include "app/aio.h"
#include "app/i18n.h"
#include "app/received.h"
#include "link/protocol.h"
#include "transfer/naming.h"
#include "transfer/rename.h"
#include "transfer/sha256.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QStorageInfo>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <deque>
#include <map>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcFiles, "files")

namespace files {

using Clock = std::chrono::steady_clock;

QString to_string(TransferState state) {
    switch (state) {
    case TransferState::Queued:
        return QStringLiteral("queued");
    case TransferState::Offered:
        return QStringLiteral("offered");
    case TransferState::Sending:
        return QStringLiteral("sending");
    case TransferState::Receiving:
        return QStringLiteral("receiving");
    case TransferState::Verifying:
        return QStringLiteral("verifying");
    case TransferState::Done:
        return QStringLiteral("done");
    case TransferState::Rejected:
        return QStringLiteral("rejected");
    case TransferState::Cancelled:
        return QStringLiteral("cancelled");
    case TransferState::Error:
        return QStringLiteral("error");
    }
    return QStringLiteral("?");
}

// Active means the peer knows of the transfer and it has not ended. Queued is left out because no
// offer has gone out, so cancelling it needs no message.
bool is_active(TransferState state) {
    return state == TransferState::Offered || state == TransferState::Sending ||
           state == TransferState::Receiving || state == TransferState::Verifying;
}

// The first call only sets the mark. Later ones blend the bytes per second since the mark into the
// speed, so the figure does not jump: 100 with a new rate of 200 gives 0.6 * 100 + 0.4 * 200 =
// 140. Too short a span leaves the mark alone, and its bytes count in the next sample.
void SpeedMeter::sample(Clock::time_point now, std::int64_t done) {
    if (!m_marked) {
        m_marked = true;
        m_at = now;
        m_done = done;
        return;
    }
    const std::chrono::duration<double> elapsed = now - m_at;
    if (now - m_at < SPEED_SAMPLE_MIN)
        return;
    const double rate = static_cast<double>(done - m_done) / elapsed.count();
    speed = speed == 0 ? rate : 0.6 * speed + 0.4 * rate;
    m_at = now;
    m_done = done;
}

namespace {

bool is_final(TransferState state) {
    return state == TransferState::Done || state == TransferState::Rejected ||
           state == TransferState::Cancelled || state == TransferState::Error;
}

// The message's text field, or `fallback` when it is missing or empty; cut to REASON_MAX.
QString reason_of(const QJsonObject& m, const char* fallback) {
    const QString reason = m.value(QLatin1String("reason")).toString();
    return (reason.isEmpty() ? QString::fromLatin1(fallback) : reason).left(REASON_MAX);
}

// Names tried for one partial file before the accept fails (FILE_NAME_BYTES_MAX leaves room).
constexpr int PARTIAL_TRIES = 99;

// Something holds the path: a file, a folder, or a link, dangling ones too.
bool taken(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

std::int64_t system_free_space(const QString& folder) {
    QStorageInfo info(folder);
    if (!info.isValid())
        throw std::runtime_error("no file system found for " + folder.toStdString());
    return info.bytesAvailable();
}

// One file in either direction. Outgoing, path is the source and fh reads it; incoming, fh writes
// the partial file tmp, and path stays empty until the file has its final name. hash and done
// advance together, chunk by chunk.
struct Transfer {
    std::int64_t id = 0;
    bool out = false;
    QString name;
    std::int64_t size = 0;
    QString mime;
    QString path;
    std::optional<QString> tmp;
    std::unique_ptr<QFile> fh;
    Sha256 hash;
    std::int64_t done = 0;
    TransferState state = TransferState::Queued;
    QString reason;
    SpeedMeter speed;
    std::optional<Clock::time_point> last_emit;
};

struct Queued {
    std::int64_t id;
    QString name;
    std::int64_t size;
    QString path;
};

} // namespace

namespace detail {

// Built on FileLink's thread, then moved to the network thread, where the maps, queue and timer
// are used without locks. The two atomics are what FileLink touches directly. Ended transfers stay
// in the maps, so an id remains known for the life of the link.
class FileLinkCore : public QObject {
    Q_OBJECT
public:
    FileLinkCore(std::shared_ptr<FileChannel> channel, bool viewer, FileLinkOptions options)
        : m_channel(std::move(channel)), m_viewer(viewer), m_options(std::move(options)) {
        if (!m_options.save_dir)
            m_options.save_dir = downloads_dir;
        if (!m_options.free_space)
            m_options.free_space = system_free_space;
        m_poll.setSingleShot(true);
        m_poll.setInterval(BACKPRESSURE_POLL);
        connect(&m_poll, &QTimer::timeout, this, [this] { _resume(); });
    }

    std::atomic<bool> enabled{false};
    std::atomic<bool> remote_ok{false};

    // Only the viewer needs remote_ok: with enabled set, an open channel and remote_ok false, the
    // viewer gets false and the other side true.
    bool ready() const {
        return enabled.load() && m_channel->file_ready() && (!m_viewer || remote_ok.load());
    }

    void _attach(const std::weak_ptr<FileLinkCore>& weak) {
        Q_ASSERT(QThread::currentThread() == thread());
        // The core owns the channel and the channel keeps the handlers, so a strong pointer here
        // would form a cycle that keeps both alive. lock() holds the core while a handler runs.
        FileHandler handler;
        handler.text = [weak](const QString& text) {
            if (auto core = weak.lock())
                core->_on_text(text);
        };
        handler.binary = [weak](const QByteArray& data) {
            if (auto core = weak.lock())
                core->_on_chunk(data);
        };
        handler.closed = [weak] {
            if (auto core = weak.lock())
                core->_shutdown(QStringLiteral("connection_lost"));
        };
        handler.open_changed = [weak](bool) {
            if (auto core = weak.lock())
                Q_EMIT core->ready_changed(core->ready());
        };
        // The channel tells of freed space from its own delivery, in the pass that freed it:
        // a waiting sender goes on right there rather than one queued event later.
        handler.drained = [weak] {
            if (auto core = weak.lock())
                core->_resume();
        };
        // The same limit at which _pump() pauses: it stops above the mark and may go on at or
        // below it.
        m_channel->set_buffered_low(protocol::FILE_BUFFER_HIGH);
        m_channel->set_file_handler(std::move(handler));
    }

    void _detach() {
        m_channel->set_file_handler({});
        _shutdown(QStringLiteral("connection_lost"));
    }

    void _add(const Queued& q) {
        Transfer& t = m_out[q.id];
        t.id = q.id;
        t.out = true;
        t.name = q.name;
        t.size = q.size;
        t.path = q.path;
        m_queue.push_back(q.id);
        _emit(t, true);
        _start_next();
    }

    void _accept(std::int64_t id) {
        Transfer* t = _find(m_in, id);
        if (!t || t->state != TransferState::Offered)
            return;
        QString tmp;
        try {
            const QString folder = m_options.save_dir();
            if (m_options.free_space(folder) < t->size + SPACE_MARGIN) {
                _send(QJsonObject{{"t", "reject"}, {"id", double(id)}, {"reason", "no_space"}});
                _end(*t, TransferState::Rejected, QStringLiteral("no_space"));
                return;
            }
            // Always a new file, never written through a link. A name already taken may be
            // another session's partial file for the same name and id (the other side's ids
            // start alike), or one left by a killed process: neither is touched; the next
            // number is tried.
            const QString stem =
                folder + QStringLiteral("/.") + t->name + QLatin1Char('.') + QString::number(id);
            // For a.txt with id 3 the tries are .a.txt.3.vurn-part, .a.txt.3-2.vurn-part and so on
            // up to -99. NewOnly makes the open fail on a name in use. If the name is free and the
            // open still fails, as in a folder without write permission, another number would not
            // help and the loop throws at once.
            for (int attempt = 1; !t->fh; ++attempt) {
                tmp = attempt == 1 ? stem + QStringLiteral(".vurn-part")
                                   : stem + QStringLiteral("-%1.vurn-part").arg(attempt);
                auto file = std::make_unique<QFile>(tmp);
                if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
                    t->fh = std::move(file);
                else if (attempt >= PARTIAL_TRIES || !taken(tmp))
                    throw std::runtime_error(file->errorString().toStdString());
            }
        } catch (const std::exception& e) {
            qCWarning(lcFiles).noquote() << QStringLiteral("Файл: папката: %1").arg(e.what());
            _send(QJsonObject{{"t", "reject"}, {"id", double(id)}, {"reason", "no_space"}});
            _end(*t, TransferState::Error, QStringLiteral("write_failed"));
            return;
        }
        // Recorded only after the open succeeded, because _end() deletes whatever tmp names, and a
        // failed try above may have hit a file that is not ours.
        t->tmp = tmp;
        t->hash = Sha256();
        t->state = TransferState::Receiving;
        _send(QJsonObject{{"t", "accept"}, {"id", double(id)}});
        _emit(*t, true);
    }

    void _reject(std::int64_t id, const QString& reason) {
        Transfer* t = _find(m_in, id);
        if (!t || t->state != TransferState::Offered)
            return;
        _send(QJsonObject{{"t", "reject"}, {"id", double(id)}, {"reason", reason}});
        _end(*t, TransferState::Rejected, reason);
    }

    void _cancel(std::int64_t id) {
        // The id alone tells the direction. A queued file ends without a message; its id stays in
        // m_queue until _start_next() skips it.
        Transfer* t = _find(_own(id) ? m_out : m_in, id);
        if (!t)
            return;
        if (t->state == TransferState::Queued) {
            _end(*t, TransferState::Cancelled, QStringLiteral("by_me"));
        } else if (is_active(t->state)) {
            _send(QJsonObject{{"t", "cancel"}, {"id", double(id)}});
            _end(*t, TransferState::Cancelled, QStringLiteral("by_me"));
        }
    }

    void _send_message(const QString& type) { _send(QJsonObject{{"t", type}}); }

    void _shutdown(const QString& reason) {
        // Emptied first: ending the current file calls _start_next(), which would otherwise offer
        // the next one in the middle of the shutdown. Files that were queued still have their
        // entry in m_out, and the loop ends them.
        m_queue.clear();
        for (auto* map : {&m_out, &m_in}) {
            for (auto& [id, t] : *map) {
                if (t.state == TransferState::Queued || is_active(t.state))
                    _end(t, TransferState::Error, reason);
            }
        }
        enabled.store(false);
        Q_EMIT ready_changed(ready());
    }

Q_SIGNALS:
    void changed(const QJsonObject& snapshot);
    void offer_in(const QJsonObject& offer);
    void requested();
    void request_declined();
    void ready_changed(bool ready);

private:
    using Map = std::map<std::int64_t, Transfer>;

    // Each side numbers its files with its own parity, the viewer 1, 3, 5 and the other side 2, 4,
    // 6, so ids cannot clash. On the viewer, id 4 therefore belongs in m_in, and a chunk or an
    // accept whose id has the wrong parity is dropped.
    bool _own(std::int64_t id) const { return m_viewer ? id % 2 != 0 : id % 2 == 0; }

    static Transfer* _find(Map& map, std::int64_t id) {
        const auto it = map.find(id);
        return it == map.end() ? nullptr : &it->second;
    }

    void _send(const QJsonObject& message) {
        m_channel->send_file_raw(protocol::encode(message)); // control messages: result ignored
    }

    // Forced for a change of state; progress is held back until PROGRESS_EVERY has passed since
    // the last snapshot. The speed is sampled only when a snapshot goes out. The path is filled in
    // for Done alone, so a listener does not get the path of an unfinished file.
    void _emit(Transfer& t, bool forced) {
        const Clock::time_point now = Clock::now();
        if (!forced && t.last_emit && now - *t.last_emit < PROGRESS_EVERY)
            return;
        t.speed.sample(now, t.done);
        t.last_emit = now;
        Q_EMIT changed(QJsonObject{
            {"id", double(t.id)},
            {"dir", t.out ? "out" : "in"},
            {"name", t.name},
            {"size", double(t.size)},
            {"done", double(t.done)},
            {"state", to_string(t.state)},
            {"reason", t.reason},
            {"speed", t.speed.speed},
            {"path", t.state == TransferState::Done ? t.path : QString()},
        });
    }

    // Every end but "done"; the first end wins.
    void _end(Transfer& t, TransferState state, const QString& reason) {
        if (is_final(t.state))
            return;
        t.state = state;
        t.reason = reason;
        // Closed before the removal below, since some systems refuse to delete an open file.
        t.fh.reset();
        if (!t.out && t.tmp) {
            QFile::remove(*t.tmp);
            t.tmp.reset();
        }
        _emit(t, true);
        if (t.out) {
            if (m_current == t.id) {
                m_current.reset();
                _stop_pump();
            }
            _start_next();
        }
    }

    // One outgoing file at a time: m_current is held from the offer until done or _end(). Ids
    // whose file is no longer Queued are passed over. With the link off or the channel closed,
    // files end as not_ready rather than wait in the queue.
    void _start_next() {
        if (m_current)
            return;
        while (!m_queue.empty()) {
            const std::int64_t id = m_queue.front();
            m_queue.pop_front();
            Transfer* t = _find(m_out, id);
            if (!t || t->state != TransferState::Queued)
                continue;
            if (!enabled.load() || !m_channel->file_ready()) {
                _end(*t, TransferState::Error, QStringLiteral("not_ready"));
                continue;
            }
            m_current = id;
            t->state = TransferState::Offered;
            QJsonObject offer{
                {"t", "offer"}, {"id", double(id)}, {"name", t->name}, {"size", double(t->size)}};
            if (!t->mime.isEmpty())
                offer.insert(QStringLiteral("mime"), t->mime);
            _send(offer);
            _emit(*t, true);
            return;
        }
    }

    // --- messages from the peer ------------------------------------------------------------

    void _on_text(const QString& text) {
        Q_ASSERT(QThread::currentThread() == thread());
        if (text.size() > protocol::FILE_TEXT_MAX)
            return;
        const std::optional<QJsonObject> message = protocol::decode(text);
        if (!message)
            return;
        const QJsonObject& m = *message;
        const QString type = m.value(QLatin1String("t")).toString();
        const std::optional<std::int64_t> id =
            received::exact_integer(m.value(QLatin1String("id")));
        // While the link is off an offer is still answered, so the peer does not wait for an
        // accept that will not come, and a cancel still ends its transfer. Other messages are
        // dropped.
        if (!enabled.load()) {
            if (type == QLatin1String("offer") && id)
                _send(QJsonObject{{"t", "reject"}, {"id", double(*id)}, {"reason", "not_ready"}});
            else if (type == QLatin1String("cancel") && id)
                _on_cancel(*id);
            return;
        }
        if (type == QLatin1String("offer"))
            _on_offer(m, id);
        else if (type == QLatin1String("request"))
            _on_request();
        else if (type == QLatin1String("request_declined")) {
            if (m_viewer)
                Q_EMIT request_declined();
        } else if (!id)
            return;
        else if (type == QLatin1String("accept"))
            _on_accept(*id);
        else if (type == QLatin1String("reject"))
            _on_reject(*id, m);
        else if (type == QLatin1String("end"))
            _on_end(*id, m);
        else if (type == QLatin1String("done"))
            _on_done(*id);
        else if (type == QLatin1String("error"))
            _on_error(*id, m);
        else if (type == QLatin1String("cancel"))
            _on_cancel(*id);
    }

    void _on_offer(const QJsonObject& m, std::optional<std::int64_t> id) {
        // Dropped without an answer. Because ended transfers stay in m_in, an id once taken in
        // cannot be offered again; a refused offer leaves no entry, so its id remains free.
        if (!id || *id <= 0 || _own(*id) || m_in.count(*id))
            return;
        const QString name =
            protocol::safe_name(m.value(QLatin1String("name")).toString().left(NAME_IN_MAX));
        const std::optional<std::int64_t> size =
            received::exact_integer(m.value(QLatin1String("size")));
        const char* refusal = nullptr;
        if (!size || *size < 0)
            refusal = "bad_name";
        else if (*size > protocol::FILE_MAX)
            refusal = "too_big";
        else {
            // An incoming file counts from its offer on, so a question still open also makes a
            // second offer busy. Ended entries do not count.
            for (const auto& [other, t] : m_in) {
                if (is_active(t.state))
                    refusal = "busy";
            }
        }
        if (refusal) {
            _send(QJsonObject{{"t", "reject"}, {"id", double(*id)}, {"reason", refusal}});
            return;
        }
        Transfer& t = m_in[*id];
        t.id = *id;
        t.name = name;
        t.size = *size;
        t.mime = m.value(QLatin1String("mime")).toString().left(MIME_MAX);
        t.state = TransferState::Offered;
        _emit(t, true);
        Q_EMIT offer_in(QJsonObject{
            {"id", double(t.id)}, {"name", t.name}, {"size", double(t.size)}, {"mime", t.mime}});
    }

    void _on_request() {
        if (m_viewer)
            return;
        const Clock::time_point now = Clock::now();
        // A request inside the gap does not move the mark, so steady asking still gets through
        // once per REQUEST_GAP instead of being held off for good.
        if (m_last_request && now - *m_last_request < REQUEST_GAP)
            return;
        m_last_request = now;
        Q_EMIT requested();
    }

    void _on_accept(std::int64_t id) {
        if (!_own(id))
            return;
        Transfer* t = _find(m_out, id);
        if (!t || t->state != TransferState::Offered)
            return;
        // Opened only now, not when queued, so the file may have changed since its size was
        // announced; _pump() checks for that.
        auto file = std::make_unique<QFile>(t->path);
        if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            _send(QJsonObject{{"t", "cancel"}, {"id", double(id)}});
            _end(*t, TransferState::Error, QStringLiteral("read_failed"));
            return;
        }
        t->fh = std::move(file);
        t->hash = Sha256();
        t->state = TransferState::Sending;
        _emit(*t, true);
        _pump();
    }

    void _on_reject(std::int64_t id, const QJsonObject& m) {
        Transfer* t = _own(id) ? _find(m_out, id) : nullptr;
        if (t && t->state == TransferState::Offered)
            _end(*t, TransferState::Rejected, reason_of(m, "declined"));
    }

    void _on_done(std::int64_t id) {
        Transfer* t = _own(id) ? _find(m_out, id) : nullptr;
        // Valid only after our end message has gone out. A Verifying file is the one in m_current,
        // so the slot can be cleared below without comparing ids.
        if (!t || t->state != TransferState::Verifying)
            return;
        t->state = TransferState::Done;
        t->fh.reset();
        _emit(*t, true);
        m_current.reset();
        _start_next();
    }

    void _on_error(std::int64_t id, const QJsonObject& m) {
        Transfer* t = _own(id) ? _find(m_out, id) : nullptr;
        if (t && is_active(t->state))
            _end(*t, TransferState::Error, reason_of(m, "failed"));
    }

    void _on_cancel(std::int64_t id) {
        Transfer* t = _find(_own(id) ? m_out : m_in, id);
        if (t && is_active(t->state))
            _end(*t, TransferState::Cancelled, QStringLiteral("by_peer"));
    }

    void _fail_in(Transfer& t, const char* reason) {
        _send(QJsonObject{{"t", "error"}, {"id", double(t.id)}, {"reason", reason}});
        _end(t, TransferState::Error, QString::fromLatin1(reason));
    }

    void _on_chunk(const QByteArray& packet) {
        Q_ASSERT(QThread::currentThread() == thread());
        const auto chunk = protocol::unpack_chunk(packet);
        if (!chunk || _own(chunk->first))
            return;
        Transfer* t = _find(m_in, chunk->first);
        if (!t || t->state != TransferState::Receiving || !t->fh)
            return;
        const QByteArrayView data = chunk->second;
        // Tested before the write, so the partial file cannot outgrow the size the space check was
        // made with: at 90 of 100 bytes a chunk of 10 passes and one of 11 fails.
        if (t->done + data.size() > t->size) {
            _fail_in(*t, "size_mismatch");
            return;
        }
        if (t->fh->write(data.data(), data.size()) != data.size()) {
            qCWarning(lcFiles).noquote()
                << QStringLiteral("Файл: запис: %1").arg(t->fh->errorString());
            _fail_in(*t, "write_failed");
            return;
        }
        t->hash.add(data.data(), data.size());
        t->done += data.size();
        _emit(*t, false);
    }

    void _on_end(std::int64_t id, const QJsonObject& m) {
        Transfer* t = _own(id) ? nullptr : _find(m_in, id);
        if (!t || t->state != TransferState::Receiving)
            return;
        // Result and error text are taken before the file is closed, and it is closed before the
        // rename. Size and hash are tested first, so their reasons win over a failed flush.
        const bool flushed = t->fh && t->fh->flush();
        const QString error = t->fh ? t->fh->errorString() : QString();
        t->fh.reset();
        if (t->done != t->size) {
            _fail_in(*t, "size_mismatch");
            return;
        }
        if (t->hash.hex() != m.value(QLatin1String("sha256")).toString().toLower()) {
            _fail_in(*t, "hash_mismatch");
            return;
        }
        if (!flushed) {
            qCWarning(lcFiles).noquote() << QStringLiteral("Файл: запис: %1").arg(error);
            _fail_in(*t, "write_failed");
            return;
        }
        // Taken from the partial file rather than from save_dir() again: if the chosen folder has
        // changed meanwhile, the rename still stays within one folder.
        const QString folder = QFileInfo(*t->tmp).absolutePath();
        QString final_path;
        QString failure;
        // A name taken between the choice and the rename is never overwritten: choose again.
        for (int attempt = 0; attempt < 8; ++attempt) {
            // Each round asks for a name anew, and only a name that turns out to exist leads to
            // another round, up to 8. The code below tests failure, so success clears the text an
            // earlier round left.
            final_path = unique_path(folder, t->name);
            const RenameResult result = rename_no_replace(*t->tmp, final_path, &failure);
            if (result == RenameResult::ok) {
                failure.clear();
                break;
            }
            if (result != RenameResult::exists)
                break;
        }
        if (!failure.isEmpty()) {
            qCWarning(lcFiles).noquote() << QStringLiteral("Файл: преименуване: %1").arg(failure);
            _fail_in(*t, "write_failed");
            return;
        }
        // The partial file has become the final one, so its old path is forgotten. The name may
        // now differ from the offered one; the done message and the snapshot carry the new one.
        t->tmp.reset();
        t->path = final_path;
        t->name = QFileInfo(final_path).fileName();
        t->state = TransferState::Done;
        _send(QJsonObject{{"t", "done"}, {"id", double(id)}, {"name", t->name}});
        _emit(*t, true);
    }

    // --- streaming the current outgoing file ---------------------------------------------

    void _stop_pump() {
        // The timer is stopped and a drained notice is ignored once m_waiting is false. An event
        // already queued by _pump() cannot be taken back, so the new round number makes it return.
        m_poll.stop();
        m_waiting = false;
        ++m_pump_round;
    }

    // The poll timer and the drained notice both come here; the first clears m_waiting, so one
    // pause is followed by one pump. A notice without a pause does nothing.
    void _resume() {
        if (!m_waiting)
            return;
        m_waiting = false;
        m_poll.stop();
        _pump();
    }

    // Reads, hashes and sends chunks until the channel is full, a yield is due or the file ends.
    // The position lives in the open file and in done, so each call goes on where the last one
    // stopped.
    void _pump() {
        Transfer* t = m_current ? _find(m_out, *m_current) : nullptr;
        if (!t || t->state != TransferState::Sending)
            return;
        QByteArray data;
        for (;;) {
            if (!m_channel->file_ready()) {
                _end(*t, TransferState::Error, QStringLiteral("connection_lost"));
                return;
            }
            // A backlog on the frame channel pauses the file too, which leaves the connection to
            // the frames. Drained speaks for the file channel only, so a pause caused by frames
            // alone relies on the poll timer.
            if (m_channel->file_buffered() > protocol::FILE_BUFFER_HIGH ||
                m_channel->buffered() > protocol::FILE_FRAME_YIELD) {
                m_waiting = true;
                m_poll.start();
                return;
            }
            data.resize(protocol::FILE_CHUNK);
            const qint64 n = t->fh->read(data.data(), protocol::FILE_CHUNK);
            if (n < 0) {
                _send(QJsonObject{{"t", "cancel"}, {"id", double(t->id)}});
                _end(*t, TransferState::Error, QStringLiteral("read_failed"));
                return;
            }
            if (n == 0)
                break;
            data.resize(n);
            // Catches a file that grew after the offer: announced as 1000 bytes with 900 sent, a
            // read of 150 would make 1050, so it is cancelled before the chunk goes out. One that
            // shrank ends the loop early and fails the check after it.
            if (t->done + n > t->size) {
                _send(QJsonObject{{"t", "cancel"}, {"id", double(t->id)}});
                _end(*t, TransferState::Error, QStringLiteral("size_changed"));
                return;
            }
            t->hash.add(data);
            if (!m_channel->send_file_raw(protocol::pack_chunk(std::uint64_t(t->id), data))) {
                _end(*t, TransferState::Error, QStringLiteral("connection_lost"));
                return;
            }
            t->done += n;
            _emit(*t, false);
            // Returns to the event loop at multiples of YIELD_EVERY, so other work on the network
            // thread gets its turn. If this file ends before the event runs, the round number has
            // moved on and the event cannot start a second pump on the next file.
            if (t->done % YIELD_EVERY == 0) {
                const int round = m_pump_round;
                QMetaObject::invokeMethod(
                    this,
                    [this, round] {
                        if (round == m_pump_round)
                            _pump();
                    },
                    Qt::QueuedConnection);
                return;
            }
        }
        // An empty file gets here on its first read with 0 of 0 bytes, so its end message follows
        // the accept without any chunk.
        if (t->done != t->size) {
            _send(QJsonObject{{"t", "cancel"}, {"id", double(t->id)}});
            _end(*t, TransferState::Error, QStringLiteral("size_changed"));
            return;
        }
        t->fh.reset();
        t->state = TransferState::Verifying;
        _send(QJsonObject{{"t", "end"}, {"id", double(t->id)}, {"sha256", t->hash.hex()}});
        _emit(*t, true);
    }

    std::shared_ptr<FileChannel> m_channel;
    const bool m_viewer;
    FileLinkOptions m_options;
    Map m_out;
    Map m_in;
    std::deque<std::int64_t> m_queue;
    std::optional<std::int64_t> m_current;
    std::optional<Clock::time_point> m_last_request;
    // A child of the core, so moveToThread() takes the timer along; a QTimer has to be started and
    // stopped on the thread it lives in.
    QTimer m_poll{this};
    bool m_waiting = false;
    int m_pump_round = 0;
};

} // namespace detail

using detail::FileLinkCore;

// Any role but "viewer" counts as the other side. The first id sets the parity that _own()
// expects, and send_files() keeps it by adding 2.
FileLink::FileLink(std::shared_ptr<FileChannel> peer, const QString& role, FileLinkOptions options,
                   QObject* parent)
    : QObject(parent), m_viewer(role == QLatin1String("viewer")), m_next_id(m_viewer ? 1 : 2) {
    m_core = std::make_shared<FileLinkCore>(std::move(peer), m_viewer, std::move(options));
    m_core->moveToThread(aio::thread());
    // Queued: the core emits on the network thread, receivers here see its order.
    connect(m_core.get(), &FileLinkCore::changed, this, &FileLink::changed);
    connect(m_core.get(), &FileLinkCore::offer_in, this, &FileLink::offer_in);
    connect(m_core.get(), &FileLinkCore::requested, this, &FileLink::requested);
    connect(m_core.get(), &FileLinkCore::request_declined, this, &FileLink::request_declined);
    connect(m_core.get(), &FileLinkCore::ready_changed, this, &FileLink::ready_changed);
    aio::soon([core = m_core] { core->_attach(core); });
}

FileLink::~FileLink() {
    // Disconnected first, so the core's later signals do not reach a link that is being destroyed.
    // The posted call takes over this link's pointer, and _detach() ends what is still open before
    // letting go of it.
    disconnect(m_core.get(), nullptr, this, nullptr);
    // The core goes on the network thread, after the work already handed to it.
    aio::soon([core = std::move(m_core)]() mutable {
        core->_detach();
        core.reset();
    });
}

bool FileLink::ready() const {
    return m_core->ready();
}

void FileLink::set_enabled(bool on, std::optional<bool> remote_ok) {
    // Turning the link off ends no transfer; shutdown() does that. Without a value, remote_ok
    // keeps its last one. The signal goes out on the caller's thread even if the result is
    // unchanged.
    m_core->enabled.store(on);
    if (remote_ok)
        m_core->remote_ok.store(*remote_ok);
    Q_EMIT ready_changed(ready());
}

// Returns one message for each refused path; the others are queued all the same. Only accepted
// paths use up an id: on a viewer's first call, a file, a folder and a file give ids 1 and 3. An
// empty result does not mean sent, since later failures come through changed().
QStringList FileLink::send_files(const QStringList& paths) {
    QStringList errors;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        const QString name = info.fileName();
        if (!info.exists()) {
            errors << i18n::tr("{name}: файлът не се отвори.", {{"name", name}});
            continue;
        }
        if (!info.isFile()) {
            errors << i18n::tr("{name}: само файлове, не папки.", {{"name", name}});
            continue;
        }
        if (info.size() > protocol::FILE_MAX) {
            errors << i18n::tr("{name}: по-голям от 2 GB.", {{"name", name}});
            continue;
        }
        const Queued q{m_next_id, protocol::safe_name(name), info.size(), info.absoluteFilePath()};
        m_next_id += 2;
        aio::soon([core = m_core, q] { core->_add(q); });
    }
    return errors;
}

// Returns before anything has happened. The core looks at the state when the call runs, so an
// accept that comes twice or after a cancel does nothing.
void FileLink::accept(std::int64_t id) {
    aio::soon([core = m_core, id] { core->_accept(id); });
}

void FileLink::reject(std::int64_t id, const QString& reason) {
    aio::soon([core = m_core, id, reason] { core->_reject(id, reason); });
}

void FileLink::cancel(std::int64_t id) {
    aio::soon([core = m_core, id] { core->_cancel(id); });
}

void FileLink::request() {
    aio::soon([core = m_core] { core->_send_message(QStringLiteral("request")); });
}

void FileLink::decline_request() {
    aio::soon([core = m_core] { core->_send_message(QStringLiteral("request_declined")); });
}

// The reason is what each file still open will show; one that has already ended keeps its own.
void FileLink::shutdown(const QString& reason) {
    aio::soon([core = m_core, reason] { core->_shutdown(reason); });
}

} // namespace files

#include "file_link.moc"
