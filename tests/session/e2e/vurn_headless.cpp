// vurn-headless: one side of a session without any window, for the end-to-end tests and the
// benchmark. The program's own parts run as the program wires them (shell::Program); the
// approval dialog is replaced by an answer from the command line, the viewer window by the frame
// image its canvas paints. Reports go to standard output as JSON lines ("ev" names the event,
// "t_ms" is the monotonic clock in milliseconds, comparable across processes of this machine);
// commands come on standard input as JSON lines ("cmd" names the command).

#include "app/aio.h"
#include "app/appenv.h"
#include "app/logging.h"
#include "link/protocol.h"
#include "service/api.h"
#include "service/device.h"
#include "session/passwords.h"
#include "session/session.h"
#include "shell/program.h"
#include "ui/viewer/frame_image.h"

#include "records.h"

#include <QCommandLineParser>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace {

// Steady time as fractional milliseconds. The epoch means nothing by itself, so readers subtract
// two values; the fractions keep decoding times below a millisecond visible.
double now_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes the event by value because it adds the time stamp. "t_ms" is therefore the moment of
// reporting; an event that needs an earlier moment carries it in a field of its own, as "sent"
// does with "at_ms".
void emit_event(QJsonObject event) {
    event.insert(QStringLiteral("t_ms"), now_ms());
    // Compact JSON has no line breaks, and those inside strings are escaped, so the newline added
    // here is the only one and a reader can split the stream on it.
    const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    // Standard output into a pipe is buffered in blocks. Without the flush an event would sit here
    // until the buffer filled, and a test waiting for it would run into its timeout.
    std::fflush(stdout);
}

// Combines two sources: getrusage() has the processor time and the peak memory, but not the memory
// in use now, which comes from /proc/self/statm. If that file cannot be opened, "rss_kb" is 0.
QJsonObject usage() {
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    // Example: 2 s and 500000 us become 2000.0 + 500.0 = 2500.0 ms.
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    long rss_pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        long size = 0;
        // The resident pages are the second field; the first is read just to get past it.
        if (std::fscanf(statm, "%ld %ld", &size, &rss_pages) != 2)
            rss_pages = 0;
        std::fclose(statm);
    }
    // Pages become kilobytes through the page size: with 4096-byte pages the factor is 4, so 2500
    // pages are 10000 kB. ru_maxrss is in kilobytes already on Linux. The processor time is user
    // plus system time of the whole process.
    return QJsonObject{{"ev", "usage"},
                       {"cpu_ms", ms(self.ru_utime) + ms(self.ru_stime)},
                       {"rss_kb", static_cast<double>(rss_pages * (sysconf(_SC_PAGESIZE) / 1024))},
                       {"peak_rss_kb", static_cast<double>(self.ru_maxrss)}};
}

// Filled by main() from the command line and not changed by the driver afterwards. `program` goes
// to shell::Program, the other fields steer the driver.
struct Config {
    bool host = false;
    QString code;          // viewer: the code to dial
    QString answer;        // host: control, view, reject, never
    QString reject_reason; // host: the reason of a refusal
    int answer_delay_ms = 0;
    QString password;             // host: access password to set; viewer: the one to prove
    QString remember;             // viewer: stored as remembered for the code before dialling
    QString prompt;               // viewer: typed into the password prompt
    bool dial_on_command = false; // viewer: dial only when told, not once online
    shell::ProgramOptions program;
};

// Joins the program's signals and the commands from standard input to the JSON output. The
// connections name the driver as context, so their handlers run in its thread and end with it;
// that is why the counters and the picture have no lock. It holds references into the program and
// must be destroyed before it.
class Driver : public QObject {
public:
    // The notifier is enabled at once but fires from an event loop, so commands already waiting on
    // standard input stay there until the loop runs.
    Driver(shell::Program& program, Config config)
        : m_program(program), m_device(program.device()), m_sessions(program.sessions()),
          m_config(std::move(config)), m_stdin(STDIN_FILENO, QSocketNotifier::Read) {
        connect(&m_stdin, &QSocketNotifier::activated, this, &Driver::read_stdin);
        connect(&m_device, &Device::sessions_seen, this, &Driver::first_poll);
        // The interval tells whether the push channel is up (the long idle one) or not.
        connect(&m_interval, &QTimer::timeout, this, [this] {
            // m_last_interval starts at 0, so the first look at a non-zero interval is reported
            // too, not just later changes.
            if (m_device.poll_interval_ms() == m_last_interval)
                return;
            m_last_interval = m_device.poll_interval_ms();
            emit_event({{"ev", "poll_interval"}, {"ms", m_last_interval}});
        });
        // The interval is sampled, not signalled: a change is reported up to about 100 ms late,
        // and one that is undone between two looks goes unreported.
        m_interval.start(100);
        // Every registration, also one made again after the service forgot this computer.
        connect(&m_device, &Device::ready, this, [this] {
            emit_event({{"ev", "ready"}, {"code", m_device.code()}});
        });
        // The code and whether the service answers, on every change of either.
        connect(&m_device, &Device::changed, this, [this] {
            // Drops a changed() signal that altered neither value. The comparison starts from an
            // empty code and "not offline", so a signal that still finds this state is dropped as
            // well.
            if (m_device.code() == m_last_code && m_device.offline() == m_last_offline)
                return;
            m_last_code = m_device.code();
            m_last_offline = m_device.offline();
            emit_event({{"ev", "device"}, {"code", m_last_code}, {"offline", m_last_offline}});
        });
        connect(&m_device, &Device::error, this, [](const QString& text) {
            emit_event({{"ev", "device_error"}, {"text", text}});
        });
        connect(&m_sessions, &Sessions::incoming, this, &Driver::incoming);
        connect(&m_sessions, &Sessions::outgoing, this, &Driver::outgoing);
        connect(&m_sessions, &Sessions::finished, this, [](SessionBase* s, const QString& reason) {
            emit_event(
                {{"ev", "finished"}, {"id", s->id()}, {"role", s->role()}, {"reason", reason}});
        });
    }

private:
    // "online" once after each registration, when the service has seen the device poll.
    void first_poll() {
        // sessions_seen can come with any poll; comparing with the code last reported keeps it to
        // one "online" per code. A registration that yields the same code brings no second report.
        if (m_online_code == m_device.code())
            return;
        // Must be read before the next line overwrites the code. It limits the automatic dial to
        // the first "online", so that a new code later in the run does not start a second session.
        const bool first = m_online_code.isEmpty();
        m_online_code = m_device.code();
        emit_event({{"ev", "online"},
                    {"code", m_device.code()},
                    {"name", m_device.name()},
                    {"pid", static_cast<int>(getpid())}});
        if (first && !m_config.host && !m_config.dial_on_command)
            dial();
    }

    // Reached from first_poll() or from the "dial" command, and may run more than once. A refusal
    // arrives through the callback as "dial_error".
    void dial() {
        // Stored before the lookup below, so the value takes the same way as a password remembered
        // earlier: with --remember abc and no --password, the dial uses abc.
        if (!m_config.remember.isEmpty())
            RememberedPasswords::set(m_config.code, m_config.remember);
        // As the controller does: a password given here, else the remembered one.
        const QString password = m_config.password.isEmpty()
                                     ? RememberedPasswords::get(m_config.code)
                                     : m_config.password;
        emit_event({{"ev", "dial"}, {"code", m_config.code}});
        // The callback captures nothing, so a late answer does not depend on the driver still
        // existing.
        m_sessions.dial(m_config.code, password, [](const ApiError& e) {
            emit_event({{"ev", "dial_error"}, {"text", e.text()}, {"status", e.status}});
        });
    }

    // The reports both roles share; incoming() and outgoing() add their own. The id and role are
    // copied here so that the handlers need not ask the session for them, which matters most in
    // the one for its end.
    void watch(SessionBase* s) {
        const qint64 id = s->id();
        const QString role = s->role();
        // "relayed" is present in the "active" report alone. The peer is tested before it is
        // asked, so a session without one gives false.
        connect(s, &SessionBase::state_changed, this, [s, id, role](SessionState state) {
            QJsonObject event{
                {"ev", "state"}, {"id", id}, {"role", role}, {"state", to_string(state)}};
            // Whether the picture goes through the relay, as the window's status line tells.
            if (state == SessionState::Active)
                event.insert(QStringLiteral("relayed"), s->peer() && s->peer()->relayed());
            emit_event(event);
        });
        if (fuzzing::recording())
            record_traffic(s);
        connect(s, &SessionBase::ended, this, [id, role](const QString& reason) {
            emit_event({{"ev", "ended"}, {"id", id}, {"role", role}, {"reason", reason}});
        });
        // Transfers as the windows see them; every offer is taken, as a user who always agrees.
        connect(s, &SessionBase::file_changed, this, [role](QJsonObject snapshot) {
            // The two keys are laid over the snapshot's own fields; insert() replaces a key of the
            // same name if the snapshot had one.
            snapshot.insert(QStringLiteral("ev"), QStringLiteral("file"));
            snapshot.insert(QStringLiteral("role"), role);
            emit_event(snapshot);
        });
        connect(s, &SessionBase::file_requested, this, [] {
            emit_event({{"ev", "file_requested"}});
        });
        connect(s, &SessionBase::file_offer, this,
                [s = QPointer<SessionBase>(s)](const QJsonObject& offer) {
                    // Reported before it is accepted, so the offer stands in the output ahead of
                    // anything accept() sets off.
                    emit_event({{"ev", "file_offer"}, {"offer", offer}});
                    if (s && s->files())
                        s->files()->accept(offer.value(QStringLiteral("id")).toInteger());
                });
    }

    // Seeds for the fuzz targets (VURN_RECORD_CORPUS): the control messages this side receives
    // (and the viewer sends) and, on the viewer, the tiles.
    void record_traffic(SessionBase* s) {
        // One conversation is shared by the closures below and, through m_sent_ctl, by command(),
        // which adds what the viewer sends. Received and sent messages thus stand in the order
        // they happened, and flush() follows when the session ends. A later session puts its own
        // conversation into m_sent_ctl.
        auto conversation = std::make_shared<fuzzing::Conversation>("ctl");
        m_sent_ctl = conversation;
        // The peer may not exist yet when the session is announced, so each state change looks for
        // it until it is there. `hooked` lives in the closure and stops further connections;
        // without it every later state change would add one, and messages would be recorded
        // several times.
        connect(s, &SessionBase::state_changed, this,
                [this, s = QPointer<SessionBase>(s), conversation,
                 hooked = false](SessionState) mutable {
                    if (hooked || !s || !s->peer())
                        return;
                    hooked = true;
                    connect(s->peer(), &rtc::Peer::ctl_message, this,
                            [conversation](const QJsonObject& m) {
                                // The message is encoded again from its parsed form, so the seed
                                // holds what protocol::encode() writes, not necessarily the bytes
                                // that arrived.
                                conversation->add(false, protocol::encode(m).toStdString());
                            });
                });
        connect(s, &SessionBase::ended, this, [conversation] { conversation->flush(); });
        // Gives null for a host session, which therefore records no tiles.
        if (auto* v = qobject_cast<ViewerSession*>(s)) {
            connect(v, &ViewerSession::tile, this,
                    [](const protocol::TileHeader& h, const QByteArray& data) {
                        // The signal delivers the header and the image data apart; packing them
                        // again restores the packet form.
                        const QByteArray packet = protocol::pack_tile(
                            h.frame, h.mon_w, h.mon_h, h.x, h.y, h.w, h.h, h.fmt, h.flags, data);
                        // Cut to the seed size: the image bytes matter least here.
                        fuzzing::record("tile", packet.left(512).toStdString());
                    });
        }
    }

    // Announces the session first and watches it second, so "incoming" comes before the state
    // reports for the same id.
    void incoming(HostSession* s) {
        emit_event({{"ev", "incoming"}, {"id", s->id()}, {"peer", s->peer_info()}});
        watch(s);
        connect(s, &HostSession::ask_approval, this,
                [this, s = QPointer<HostSession>(s)](const QJsonObject& who) {
                    emit_event({{"ev", "ask"}, {"who", who}});
                    // Leaves the question open, so that a test can let the host's approval
                    // deadline (--pending-ms) run out.
                    if (m_config.answer == QLatin1String("never"))
                        return;
                    // Even a delay of 0 goes through the event loop, so the answer does not arrive
                    // while the session is still inside its ask_approval signal.
                    QTimer::singleShot(m_config.answer_delay_ms, this, [this, s] {
                        // The session may have gone during the delay, for example when the viewer
                        // gave up; the QPointer is null then.
                        if (!s)
                            return;
                        // Without --reject-reason the reason is "rejected". approve() gets false
                        // for "view" alone: any other word that reaches it, a misspelt one too, is
                        // treated as "control" is.
                        if (m_config.answer == QLatin1String("reject"))
                            s->reject(m_config.reject_reason.isEmpty() ? QStringLiteral("rejected")
                                                                       : m_config.reject_reason);
                        else
                            s->approve(m_config.answer != QLatin1String("view"));
                    });
                });
    }

    void outgoing(ViewerSession* s) {
        emit_event({{"ev", "outgoing"}, {"id", s->id()}, {"peer", s->peer_info()}});
        // The commands for the viewer act on the session dialled last; a new dial takes over from
        // the one before.
        m_viewer = s;
        // A fresh picture, so that tiles of the new session are not drawn over the old one's. The
        // totals for "stats" are not reset and run on across sessions.
        m_frame = viewer::FrameImage();
        watch(s);
        connect(s, &ViewerSession::status, this, [](const QString& text) {
            emit_event({{"ev", "status"}, {"text", text}});
        });
        // Without --prompt the request is just reported and stays unanswered. With it, the same
        // text is sent each time the session asks.
        connect(s, &ViewerSession::need_password, this, [this] {
            emit_event({{"ev", "need_password"}});
            if (!m_config.prompt.isEmpty() && m_viewer)
                m_viewer->send_password(m_config.prompt);
        });
        // Goes out as "granted"; "ready" in the output is the device's registration.
        connect(s, &ViewerSession::ready, this, [](const QJsonObject& ok) {
            emit_event({{"ev", "granted"}, {"ok", ok}});
        });
        connect(s, &ViewerSession::cursor, this, [](int x, int y) {
            emit_event({{"ev", "cursor"}, {"x", x}, {"y", y}});
        });
        connect(s, &ViewerSession::tile, this, &Driver::tile);
    }

    // Takes one packet: counts it, draws it into the picture, and stops there unless it completed
    // a picture. For a complete one the order of reports is "seen", "saved", "frame", so a test
    // that has read the "frame" finds the others before it.
    void tile(const protocol::TileHeader& header, const QByteArray& data) {
        ++m_packets;
        m_bytes += data.size() + protocol::HEADER_SIZE;
        const bool video = header.fmt == protocol::FMT_H264;
        m_video_packets += video ? 1 : 0;
        const double t0 = now_ms();
        // A negative value means that no picture is open, so this packet is the first of the next
        // one. The time is taken before decoding.
        if (m_first_ms < 0)
            m_first_ms = t0;
        m_frame.apply(header, data);
        // Adds up over the packets of a picture: three packets of 2 ms each are reported as 6 ms.
        m_decode_ms += now_ms() - t0;
        const std::optional<viewer::FrameStats> done = m_frame.take_frame();
        if (!done)
            return;
        // Where the picture's time went: its first packet's arrival and the decoding.
        const double first_ms = std::exchange(m_first_ms, -1);
        // Both values are read and put back to their start in one step, so the next packet opens a
        // new picture.
        const double decode_ms = std::exchange(m_decode_ms, 0);
        ++m_frames;
        if (m_watch)
            look();
        // The path is taken out before saving, so one request writes one file. The frame number in
        // the report matches it to the "frame" that follows.
        if (!m_save_next.isEmpty()) {
            const QString path = std::exchange(m_save_next, QString());
            emit_event({{"ev", "saved"},
                        {"path", path},
                        {"ok", m_frame.image().save(path, "PNG")},
                        {"frame", static_cast<double>(done->frame)}});
        }
        const QRect& b = done->bounds;
        // "video" and "key" describe the packet that completed the picture, not all its packets.
        // The key flag is looked at for H.264 alone; for other formats "key" is false.
        emit_event({{"ev", "frame"},
                    {"frame", static_cast<double>(done->frame)},
                    {"w", m_frame.image().width()},
                    {"h", m_frame.image().height()},
                    {"tiles", done->tiles},
                    {"dropped", done->dropped},
                    {"odd_sizes", done->odd_sizes},
                    {"clear", done->clear},
                    {"bounds", QJsonArray{b.x(), b.y(), b.width(), b.height()}},
                    {"area", static_cast<double>(done->area)},
                    {"bytes", static_cast<double>(done->bytes)},
                    {"video", video},
                    {"key", video && (header.flags & protocol::FLAG_KEY) != 0},
                    {"first_ms", first_ms},
                    {"decode_ms", decode_ms}});
    }

    // The watched pixel has its colour (each channel within 40): "seen", once.
    void look() {
        const QImage& image = m_frame.image();
        const int x = m_watch->value("x").toInt(), y = m_watch->value("y").toInt();
        // Outside the picture the watch stays set, since a later picture may be larger.
        if (!image.rect().contains(x, y))
            return;
        const QRgb got = image.pixel(x, y);
        const auto want = static_cast<QRgb>(m_watch->value("rgb").toInteger());
        // Compares channel by channel and ignores alpha: for a wanted red of 200, values from 160
        // to 240 pass and 241 does not. The margin leaves room for the colour shifts of lossy
        // video.
        if (std::abs(qRed(got) - qRed(want)) > 40 || std::abs(qGreen(got) - qGreen(want)) > 40 ||
            std::abs(qBlue(got) - qBlue(want)) > 40)
            return;
        // "seq" goes back as it came, so the test can tell which watch was met. Clearing the watch
        // makes the report come once.
        emit_event({{"ev", "seen"}, {"seq", m_watch->value("seq")}});
        m_watch.reset();
    }

    // Standard input is a byte stream: one read may bring half a line or several. m_input keeps
    // what has no newline yet until the rest arrives.
    void read_stdin() {
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // End of input or a read error ends the program like the "quit" command, so it does not
        // outlive a test that closed the pipe. The notifier has to go off first: a closed pipe
        // stays readable and would fire again and again.
        if (n <= 0) {
            m_stdin.setEnabled(false);
            m_interval.stop();
            quit();
            return;
        }
        m_input.append(buffer, static_cast<qsizetype>(n));
        qsizetype at;
        while ((at = m_input.indexOf('\n')) >= 0) {
            // With {"cmd":"stats"}, a newline and {"cmd": in the buffer, the first command runs
            // and the rest waits. The line leaves the buffer before it is carried out.
            const QByteArray line = m_input.left(at).trimmed();
            m_input.remove(0, at + 1);
            // Blank lines are skipped. Text that is not a JSON object becomes an empty object and
            // ends up as "unknown_command".
            if (!line.isEmpty())
                command(QJsonDocument::fromJson(line).object());
        }
    }

    // May be null on both sides: the host has no active session, or the viewer has not dialled or
    // its session is gone.
    SessionBase* current() const {
        if (m_config.host)
            return m_sessions.active_host();
        return m_viewer;
    }

    // The conditions test the name and the session it needs together. A known command without its
    // session, such as "send" before the dial, therefore falls through to "unknown_command".
    void command(const QJsonObject& c) {
        const QString cmd = c.value("cmd").toString();
        SessionBase* s = current();
        // Null on the host, which keeps the viewer's commands from matching there.
        ViewerSession* v = m_config.host ? nullptr : m_viewer.data();
        if (cmd == QLatin1String("send") && v) {
            // Taken before the call, because "t_ms" of the report below already includes the time
            // spent sending.
            const double at = now_ms(); // the viewer's send, as the window's canvas calls it
            v->send(c.value("msg").toObject());
            if (m_sent_ctl)
                m_sent_ctl->add(false, protocol::encode(c.value("msg").toObject()).toStdString());
            if (c.value("report").toBool())
                emit_event({{"ev", "sent"}, {"seq", c.value("seq")}, {"at_ms", at}});
        } else if (cmd == QLatin1String("send_files") && s) {
            QStringList paths;
            for (const QJsonValue& p : c.value("paths").toArray())
                paths << p.toString();
            emit_event({{"ev", "send_files"},
                        {"errors", QJsonArray::fromStringList(s->send_files(paths))}});
        } else if (cmd == QLatin1String("decline_request") && s && s->files()) {
            s->files()->decline_request(); // the host's user said no to the viewer's request
        } else if (cmd == QLatin1String("dial") && !m_config.host) {
            dial();
        } else if (cmd == QLatin1String("monitor") && v) {
            v->set_monitor(c.value("i").toInt());
        } else if (cmd == QLatin1String("quality") && v) {
            v->set_quality(c.value("q").toString());
        } else if (cmd == QLatin1String("refresh") && v) {
            v->refresh();
        } else if (cmd == QLatin1String("save") && c.value("next").toBool()) {
            // At the next complete picture: never a picture half drawn.
            m_save_next = c.value("path").toString();
        } else if (cmd == QLatin1String("save")) {
            // Saves the picture as it stands, perhaps between two complete ones, and answers at
            // once; without a picture "ok" is false. The branch for "next" has to come before this
            // one, as both have the same name.
            const QString path = c.value("path").toString();
            const bool saved = !m_frame.image().isNull() && m_frame.image().save(path, "PNG");
            emit_event({{"ev", "saved"},
                        {"path", path},
                        {"ok", saved},
                        {"w", m_frame.image().width()},
                        {"h", m_frame.image().height()}});
        } else if (cmd == QLatin1String("end") && s) {
            // The window's disconnect passes "closed_by_viewer"; the host's own end has no reason.
            s->end(c.value("reason").toString(m_config.host ? QStringLiteral("closed")
                                                            : QStringLiteral("closed_by_viewer")));
        } else if (cmd == QLatin1String("stats")) {
            // Totals since the program started: "packets" counts single tiles, "frames" completed
            // pictures.
            emit_event({{"ev", "stats"},
                        {"bytes", static_cast<double>(m_bytes)},
                        {"packets", static_cast<double>(m_packets)},
                        {"frames", static_cast<double>(m_frames)},
                        {"video", static_cast<double>(m_video_packets)}});
        } else if (cmd == QLatin1String("watch")) {
            // Reports "seen" with the first picture whose pixel (x, y) has the colour "rgb".
            m_watch = c;
            // A picture already shown counts too, since a still screen may send no further one. A
            // new watch replaces one that is still waiting.
            if (!m_frame.image().isNull())
                look();
        } else if (cmd == QLatin1String("usage")) {
            emit_event(usage());
        } else if (cmd == QLatin1String("quit")) {
            quit();
        } else {
            emit_event({{"ev", "unknown_command"}, {"cmd", c}});
        }
    }

    // Can be reached twice, by the "quit" command and by the end of input; the flag lets the
    // program's shutdown start once.
    void quit() {
        if (m_quitting)
            return;
        m_quitting = true;
        m_stdin.setEnabled(false);
        m_interval.stop();
        // The event loop has to keep running until the program's shutdown calls back. Ending it
        // directly here would return from exec() before that work was done.
        m_program.quit([] { qApp->quit(); });
    }

    shell::Program& m_program;
    Device& m_device;
    Sessions& m_sessions;
    Config m_config;
    QSocketNotifier m_stdin;
    QTimer m_interval;
    int m_last_interval = 0;
    QString m_last_code;
    bool m_last_offline = false;
    QByteArray m_input;
    QString m_online_code; // the code of the last "online" report
    bool m_quitting = false;
    QPointer<ViewerSession> m_viewer;
    std::shared_ptr<fuzzing::Conversation> m_sent_ctl; // recording: what the viewer sent
    viewer::FrameImage m_frame;
    qint64 m_bytes = 0;
    qint64 m_packets = 0;
    qint64 m_frames = 0;
    qint64 m_video_packets = 0;
    QString m_save_next;                // where to save the next complete picture
    double m_first_ms = -1;             // the open picture's first packet
    double m_decode_ms = 0;             // and its decoding so far
    std::optional<QJsonObject> m_watch; // the "watch" command waiting for its colour
};

} // namespace

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv); // the shared clipboard needs it
    QCommandLineParser parser;
    parser.addHelpOption();
    // Registers an option and returns it for the isSet() and value() calls below. With a value
    // name the option takes an argument, without one it is a plain switch. All of them must be
    // added before process(), which ends the program itself on an unknown option.
    const auto opt = [&](const char* name, const char* help, const char* value = nullptr) {
        QCommandLineOption o(QString::fromLatin1(name), QString::fromLatin1(help));
        if (value)
            o.setValueName(QString::fromLatin1(value));
        parser.addOption(o);
        return o;
    };
    const auto host = opt("host", "be the dialled side");
    const auto dial = opt("dial", "be the viewer and dial this code", "code");
    const auto answer = opt("answer", "host: control, view, reject or never", "answer");
    const auto reason = opt("reject-reason", "host: reason of the refusal", "reason");
    const auto delay = opt("answer-delay-ms", "host: wait before answering", "ms");
    const auto password = opt("password", "host: access password; viewer: password to prove", "pw");
    const auto remember = opt("remember", "viewer: remember this password for the code", "pw");
    const auto prompt = opt("prompt", "viewer: answer the password prompt with this", "pw");
    const auto loopback = opt("loopback", "peer candidates on 127.0.0.1 only");
    const auto local = opt("local-address", "peer candidates on this address (repeatable)", "ip");
    const auto save_dir = opt("save-dir", "received files go into this folder", "dir");
    const auto pending = opt("pending-ms", "host's approval deadline", "ms");
    const auto wait = opt("wait-ms", "viewer's wait for the host", "ms");
    const auto connect = opt("connect-ms", "connect deadline", "ms");
    const auto peer_connect = opt("peer-connect-ms", "peer: both main channels open by then", "ms");
    const auto auth = opt("auth-ms", "host's password deadline", "ms");
    const auto retry = opt("retry-ms", "signal retry step", "ms");
    const auto silence = opt("silence-ms", "peer: no datagram this long is a disconnection", "ms");
    const auto grace = opt("grace-ms", "peer: disconnected this long is a failure", "ms");
    const auto poll = opt("poll-ms", "every poll interval of the device", "ms");
    const auto idle = opt("idle-ms", "poll interval while the push channel is up", "ms");
    const auto register_retry = opt("register-retry-ms", "wait before registering again", "ms");
    const auto no_push = opt("no-push", "no push channel");
    const auto dial_later = opt("dial-on-command", "viewer: dial only on the \"dial\" command");
    const auto no_video = opt("no-video", "offer no video formats (tiles only)");
    parser.process(application);

    // Comes before the logging, which takes its folder from appenv::data_dir().
    appenv::init({});
    logging::setup(appenv::data_dir());
    logging::install_crash_hook();

    Config config;
    config.host = parser.isSet(host);
    config.code = parser.value(dial);
    // Exactly one of the two must be given. With neither, both sides are false; with both, both
    // are true; either way they are equal and the program stops with code 2.
    if (config.host == !config.code.isEmpty()) {
        std::fprintf(stderr, "vurn-headless: --host or --dial CODE\n");
        return 2;
    }
    config.answer = parser.isSet(answer) ? parser.value(answer) : QStringLiteral("control");
    config.reject_reason = parser.value(reason);
    config.answer_delay_ms = parser.value(delay).toInt();
    config.password = parser.value(password);
    config.remember = parser.value(remember);
    config.prompt = parser.value(prompt);
    config.dial_on_command = parser.isSet(dial_later);
    // A reference into config, so the changes below reach the program when it is made from
    // config.program.
    SessionOptions& options = config.program.sessions;
    if (parser.isSet(no_video))
        options.video.clear();
    SessionTiming& t = options.timing;
    // An option that was not given leaves the built-in time alone. One whose value is not a number
    // sets it to 0, as toInt() does.
    const auto ms = [&](const QCommandLineOption& o, int& into) {
        if (parser.isSet(o))
            into = parser.value(o).toInt();
    };
    ms(pending, t.pending_ms);
    ms(wait, t.wait_ms);
    ms(connect, t.connect_ms);
    ms(auth, t.auth_ms);
    ms(retry, t.retry_ms);
    if (parser.isSet(silence))
        options.peer.silence = std::chrono::milliseconds(parser.value(silence).toInt());
    if (parser.isSet(grace))
        options.peer.disconnect_grace = std::chrono::milliseconds(parser.value(grace).toInt());
    if (parser.isSet(peer_connect))
        options.peer.connect_timeout =
            std::chrono::milliseconds(parser.value(peer_connect).toInt());
    if (parser.isSet(loopback))
        options.peer.local_addresses = {QStringLiteral("127.0.0.1")};
    if (parser.isSet(local))
        options.peer.local_addresses = parser.values(local);
    if (parser.isSet(save_dir)) {
        // The folder is made when the session asks for it, not at the start; mkpath() also creates
        // missing parents and accepts a folder that exists.
        options.files.save_dir = [dir = parser.value(save_dir)] {
            QDir().mkpath(dir);
            return dir;
        };
    }
    if (parser.isSet(poll)) {
        const int every = parser.value(poll).toInt();
        DeviceTiming& d = config.program.device;
        // Sets all four intervals alike; --idle-ms can then raise one of them. With --poll-ms 300
        // --idle-ms 5000, a "poll_interval" of 5000 means the push channel is up and 300 that it
        // is not.
        d.poll_idle_ms = d.poll_no_rt_ms = d.poll_busy_ms = d.poll_push_down_ms = every;
    }
    // After --poll-ms, so the interval alone tells whether the push channel is up.
    ms(idle, config.program.device.poll_idle_ms);
    ms(register_retry, config.program.device.register_retry_ms);
    config.program.device.push = !parser.isSet(no_push);

    // Sets or clears outright, so the host's access password depends on this command line and not
    // on what was set before. It happens before the program is made. For a viewer, --password is
    // the one it proves, and nothing is stored here.
    if (config.host) {
        if (config.password.isEmpty())
            Unattended::clear();
        else
            Unattended::set_password(config.password);
    }

    int result = 0;
    {
        shell::Program program(config.program);
        // Declared after the program, so it is destroyed first, while the references it holds are
        // still valid. It must exist before start(), or it could miss the first signals.
        Driver driver(program, config);
        program.start();
        result = application.exec();
        // Gives the thread of aio up to 5 s to finish while the driver and the program still
        // exist; both are destroyed at the closing brace.
        aio::thread()->wait(5000);
    }
    return result;
}
