#include "session/session.h"
#include "session/session_internal.h"

#include "app/appenv.h"
#include "app/received.h"
#include "host/capture.h"
#include "host/hybrid.h"
#include "host/inputctl.h"
#include "link/protocol.h"
#include "service/api.h"
#include "service/device.h"
#include "session/passwords.h"
#include "video/h264.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>

#include <chrono>

#include <pthread.h>

using namespace session_detail;

// Input and change reports with their times, for finding where the latency goes
// ("stream.debug=true").
Q_LOGGING_CATEGORY(lcStream, "stream", QtInfoMsg)

namespace {

double mono_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// While more than BUFFER_HIGH waits on "frame", the stream checks again this often.
constexpr auto CONGESTION_WAIT = std::chrono::milliseconds(30);
constexpr auto GRAB_RETRY = std::chrono::milliseconds(500);
// After injected input, the first change the screen reports within this time is grabbed at once
// instead of on the pace's next tick: it is most likely the answer to that input.
constexpr auto INPUT_ANSWER = std::chrono::milliseconds(150);
// Input the loop takes up later than this (it was encoding) may have been answered meanwhile.
constexpr auto INPUT_LATE = std::chrono::milliseconds(4);

// The largest tile packet for a peer that accepts messages of `remote_max` bytes (0: any): no
// conforming receiver takes one above MAX_MESSAGE either.
std::int64_t packet_limit(std::int64_t remote_max) {
    return remote_max > 0 ? std::min<std::int64_t>(remote_max, protocol::MAX_MESSAGE)
                          : protocol::MAX_MESSAGE;
}

int preset_index(const QString& name) {
    for (int i = 0; i < static_cast<int>(std::size(capture::QUALITY)); ++i)
        if (name == QLatin1String(capture::QUALITY[i].name))
            return i;
    return -1;
}

// Sends one grab's tiles; a tile the channel did not take makes the next grab a whole one.
void send_tiles(capture::Grabber& grabber, rtc::Peer* link, const capture::Tiles& tiles) {
    bool unsent = false;
    for (const auto& [info, data] : tiles)
        unsent = !link->send_frame(capture::packet(info, data)) || unsent;
    if (unsent)
        grabber.force_full = true; // the channel was not open: start over once it is
}

} // namespace

// What the GUI, network and stream threads share. The stream thread creates the grabber and the
// injector once and closes them at its end; they stay allocated until the last holder lets go, so
// a late reader never touches freed memory.
struct HostSession::Shared {
    std::atomic<bool> running{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> granted{false};
    std::atomic<bool> control{false};
    std::atomic<int> pending_monitor{0};  // 0: none
    std::atomic<int> pending_quality{-1}; // index into QUALITY; -1: none
    std::atomic<bool> video{false};       // the viewer decodes the host's video stream
    std::atomic<capture::Grabber*> grabber{nullptr};
    std::atomic<inputctl::Input*> input{nullptr};
    std::unique_ptr<capture::Grabber> grabber_owned;
    std::unique_ptr<inputctl::Input> input_owned;

    // Set with a notification of `wake` when input was injected: the pointer is reported at
    // once; what the input changes on the screen arrives as a change report.
    std::atomic<bool> input_seen{false};
    // When input was last injected (steady clock, its duration since the epoch).
    std::atomic<std::chrono::steady_clock::duration::rep> input_at{0};

    // Stream thread only: refusals of the link already answered with a whole picture.
    std::int64_t refused_seen = 0;
    bool refusal_told = false;

    // Ends the stream thread's waits early: stop, injected input, a switch the viewer asked for.
    capture::Wake wake;

    // Replays a viewer's "mouse" or "key" message: only once access was granted, with control,
    // and while the stream has an injector. From the network thread (the peer's fast path) or
    // the GUI thread alike.
    void inject(const QJsonObject& message) {
        if (ended || !granted || !control)
            return;
        inputctl::Input* in = input.load();
        if (!in)
            return;
        const QString t = message.value(QStringLiteral("t")).toString();
        if (t == QLatin1String("mouse"))
            in->mouse_event(message);
        else if (t == QLatin1String("key"))
            in->key_event(message);
        else
            return;
        qCDebug(lcStream, "input %s at %.1f", qPrintable(t), mono_ms());
        input_at = std::chrono::steady_clock::now().time_since_epoch().count();
        input_seen = true;
        wake.notify();
    }

    // Sleeps up to `d`; wakes at once when the stream is stopped.
    void nap(std::chrono::steady_clock::duration d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (running && std::chrono::steady_clock::now() < until)
            wake.wait_until(until);
    }
    void stop() {
        running = false;
        wake.notify();
    }
};

// The stream thread's own pace.
struct HostSession::StreamState {
    using clock = std::chrono::steady_clock;
    // The screen reports its changes; otherwise every period is a grab.
    bool watching = false;
    // A change was reported that no grab has seen yet; the first grab is always due.
    bool dirty = true;
    clock::time_point next_grab{};   // no grab before: the preset's period after the last
    clock::time_point next_cursor{}; // the pointer is asked once a period, or after input
    std::optional<std::pair<int, int>> last_cursor;
    // Input was injected: a change reported before this time is grabbed at once; min() for none.
    clock::time_point answer_until = clock::time_point::min();
    bool answer_now = false;       // such a change was reported
    clock::time_point change_at{}; // of the last change report the loop waited for
    // Large, lasting changes as video; tiles otherwise.
    std::unique_ptr<capture::Hybrid> hybrid;
};

HostSession::HostSession(Api& api, Device& device, const QJsonObject& record,
                         SessionOptions options, QObject* parent)
    : SessionBase(api, device, record, std::move(options), parent),
      m_shared(std::make_shared<Shared>()) {
    if (!(m_options.support_mode || appenv::SUPPORT_MODE))
        m_unattended = Unattended::key_and_salt();
    connect(
        this, &HostSession::_stream_failed, this,
        [this](const QString& reason) {
            if (!has_ended())
                _finish(reason, Bye::Both);
        },
        Qt::QueuedConnection);
}

HostSession::~HostSession() {
    m_shared->ended = true;
    m_shared->stop();
    _join_stream();
}

void HostSession::_join_stream() {
    if (m_stream.joinable())
        m_stream.join();
}

QString HostSession::viewer_name() const {
    if (invite()) {
        const QString staff =
            cut_chars(text_of(invite()->value(QStringLiteral("staff"))), NAME_CUT);
        if (!staff.isEmpty())
            return staff;
    }
    for (const char* key : {"name", "code"}) {
        const QString value = cut_chars(text_of(peer_info().value(QLatin1String(key))), NAME_CUT);
        if (!value.isEmpty())
            return value;
    }
    return QStringLiteral("?");
}

bool HostSession::ask_files() const {
    return m_options.support_mode || appenv::SUPPORT_MODE || !m_by_password;
}

void HostSession::_reject_no_capture() {
    _signal_server(QStringLiteral("reject"),
                   QJsonObject{{QStringLiteral("reason"), QStringLiteral("no_capture")}});
    _finish(QStringLiteral("no_capture"), Bye::None);
}

void HostSession::start() {
    if (has_ended() || state() != SessionState::New)
        return;
    if (capture::is_wayland()) {
        qCWarning(lcSession) << "Wayland — екранът не може да се снима";
        _reject_no_capture();
        return;
    }
    try {
        if (m_options.screen) {
            const std::vector<capture::Monitor> list = m_options.screen()->monitors();
            m_monitors = {};
            for (std::size_t i = 1; i < list.size(); ++i)
                m_monitors.append(capture::monitor_record(static_cast<int>(i), list[i]));
        } else {
            m_monitors = capture::monitors();
        }
    } catch (const std::exception& e) {
        qCWarning(lcSession).noquote()
            << QStringLiteral("Екранът не може да се снима: %1").arg(QString::fromUtf8(e.what()));
        _reject_no_capture();
        return;
    }
    device().hurry(90);
    if (m_unattended) {
        _set(SessionState::Pending);
        approve(true);
        return;
    }
    _set(SessionState::Pending, m_options.timing.pending_ms);
    if (has_ended()) // a listener of the state may have ended it
        return;
    QJsonObject who = peer_info();
    // The name is the other computer's own choice: cut, as every received name is.
    who.insert(QStringLiteral("name"),
               cut_chars(text_of(who.value(QStringLiteral("name"))), NAME_CUT));
    who.insert(QStringLiteral("invite"), invite() ? QJsonValue(*invite()) : QJsonValue());
    Q_EMIT ask_approval(who);
}

void HostSession::approve(bool control) {
    if (has_ended() || state() != SessionState::Pending)
        return;
    m_control = control;
    m_shared->control = control;
    _set(SessionState::Accepted, m_options.timing.connect_ms);
    if (!has_ended())
        _signal_server(QStringLiteral("accept"));
}

void HostSession::reject(const QString& reason) {
    if (has_ended())
        return;
    _signal_server(QStringLiteral("reject"), QJsonObject{{QStringLiteral("reason"), reason}});
    _finish(reason, Bye::None);
}

void HostSession::on_signal(const QJsonObject& signal) {
    if (signal.value(QStringLiteral("type")).toString() != QLatin1String("offer")) {
        SessionBase::on_signal(signal);
        return;
    }
    if (state() != SessionState::Accepted || peer()) {
        qCWarning(lcSession).noquote()
            << QStringLiteral("Сесия %1: offer в състояние %2 — отхвърлен")
                   .arg(id())
                   .arg(to_string(state()));
        return;
    }
    _set(SessionState::Connecting, m_options.timing.connect_ms);
    if (has_ended())
        return;
    _new_peer();
    _accept_offer(signal.value(QStringLiteral("payload")).toObject());
}

void HostSession::_on_connected() {
    if (state() != SessionState::Connecting)
        return;
    QJsonObject hello{{QStringLiteral("t"), QStringLiteral("hello")},
                      {QStringLiteral("name"), device().name()},
                      {QStringLiteral("unattended"), m_unattended.has_value()},
                      {QStringLiteral("files"), protocol::FILES_VERSION}};
    if (!m_options.video.isEmpty())
        hello.insert(QLatin1String(protocol::CODECS), QJsonArray::fromStringList(m_options.video));
    if (m_unattended) {
        m_nonce = protocol::new_nonce();
        hello.insert(QStringLiteral("salt"), QString::fromLatin1(m_unattended->second.toHex()));
        hello.insert(QStringLiteral("nonce"), QString::fromLatin1(m_nonce.toHex()));
        _set(SessionState::Auth, m_options.timing.auth_ms);
        if (!has_ended())
            _send_ctl(hello);
        return;
    }
    _set(SessionState::Auth);
    if (has_ended())
        return;
    _send_ctl(hello);
    _go();
}

void HostSession::_go() {
    m_shared->granted = true;
    std::shared_ptr<Shared> shared = m_shared;
    peer()->set_input_handler([shared](const QJsonObject& message) { shared->inject(message); });
    set_clipboard(true);
    QJsonObject ok{{QStringLiteral("t"), QStringLiteral("ok")},
                   {QStringLiteral("monitors"), m_monitors},
                   {QStringLiteral("control"), m_control},
                   {QStringLiteral("name"), device().name()},
                   {QStringLiteral("files"), protocol::FILES_VERSION}};
    if (!m_options.video.isEmpty())
        ok.insert(QLatin1String(protocol::CODECS), QJsonArray::fromStringList(m_options.video));
    _send_ctl(ok);
    _set(SessionState::Active);
    if (has_ended())
        return;
    if (files())
        files()->set_enabled(true);
    _note_started();

    if (m_shared->ended || m_stream.joinable())
        return;
    m_shared->running = true;
    rtc::Peer* link = peer();
    m_stream = std::thread([this, shared, link, quality = m_quality, screen = m_options.screen] {
        pthread_setname_np(pthread_self(), "vurn-stream");
        _stream_loop(shared, link, quality, screen);
    });
}

void HostSession::_on_ctl(const QJsonObject& message) {
    const QString t = message.value(QStringLiteral("t")).toString();
    if (t == QLatin1String("auth")) {
        if (m_shared->granted || !m_unattended || state() != SessionState::Auth ||
            m_nonce.isEmpty())
            return;
        const QString given = text_of(message.value(QStringLiteral("proof"))).left(128);
        if (protocol::verify(m_unattended->first, m_nonce, given)) {
            m_by_password = true;
            _go();
            return;
        }
        _finish(QStringLiteral("wrong_password"), Bye::Both);
        return;
    }
    if (t == QLatin1String("bye")) {
        _finish(
            reason_of(message.value(QStringLiteral("reason")), QStringLiteral("closed_by_viewer")),
            Bye::Service);
        return;
    }
    if (!m_shared->granted)
        return;
    if (t == QLatin1String("mouse") || t == QLatin1String("key")) {
        m_shared->inject(message);
    } else if (t == QLatin1String("monitor")) {
        m_shared->pending_monitor = received::_int(message.value(QStringLiteral("i")), 1, 16);
        m_shared->wake.notify();
    } else if (t == QLatin1String("quality")) {
        const int index = preset_index(message.value(QStringLiteral("q")).toString());
        if (index >= 0) {
            m_shared->pending_quality = index;
            m_shared->wake.notify();
        }
    } else if (t == QLatin1String("refresh")) {
        if (capture::Grabber* grabber = m_shared->grabber.load()) {
            grabber->force_full = true;
            m_shared->wake.notify();
        }
    } else if (t == QLatin1String("clip")) {
        clip().apply(message);
    } else if (t == QLatin1String(protocol::CODECS)) {
        // The viewer's answer to the formats this side offered: video from the next grab on.
        // Nothing to wake the stream for: only changes of the screen make video.
        m_shared->video =
            common_formats(message.value(QLatin1String(protocol::CODECS)), m_options.video)
                .contains(QLatin1String(video::H264));
    }
}

void HostSession::_on_file_offer(const QJsonObject& offer) {
    if (ask_files()) {
        Q_EMIT file_offer(offer);
        return;
    }
    if (files())
        files()->accept(offer.value(QStringLiteral("id")).toInteger());
}

void HostSession::_finish(const QString& reason, Bye bye) {
    if (has_ended())
        return;
    // The stream stops first; it lets go of held keys and closes the grabber itself.
    m_shared->ended = true;
    m_shared->stop();
    SessionBase::_finish(reason, bye);
}

void HostSession::_stream_loop(std::shared_ptr<Shared> shared, rtc::Peer* link, QString quality,
                               std::function<std::unique_ptr<capture::ScreenSource>()> screen) {
    try {
        shared->grabber_owned = screen ? std::make_unique<capture::Grabber>(screen(), 1, quality)
                                       : std::make_unique<capture::Grabber>(1, quality);
    } catch (const std::exception& e) {
        qCWarning(lcSession).noquote()
            << QStringLiteral("grab: %1").arg(QString::fromUtf8(e.what()));
        // The session says goodbye on the GUI thread, on the link and to the service.
        Q_EMIT _stream_failed(QStringLiteral("no_capture"));
        return;
    }
    capture::Grabber& grabber = *shared->grabber_owned;
    shared->grabber = &grabber;

    if (shared->control) {
        try {
            shared->input_owned = std::make_unique<inputctl::Input>(grabber.mon, grabber.size());
            shared->input = shared->input_owned.get();
        } catch (const std::exception& e) {
            qCWarning(lcSession).noquote()
                << QStringLiteral("Входът не е наличен: %1").arg(QString::fromUtf8(e.what()));
        }
    }
    inputctl::Input* input = shared->input.load();

    StreamState pace;
    pace.hybrid = std::make_unique<capture::Hybrid>(
        capture::Hybrid::Link{[link](const QByteArray& packet) { return link->send_frame(packet); },
                              [link] { return static_cast<std::int64_t>(link->buffered()); }});
    pace.hybrid->attach(grabber);
    // Before the first grab: a change between the two must not go unreported.
    pace.watching = grabber.watch_changes();
    while (shared->running) {
        try {
            _stream_pass(*shared, grabber, input, link, pace);
        } catch (const std::exception& e) {
            // Never let a failure escape the thread; the next pass tries again.
            qCWarning(lcSession).noquote()
                << QStringLiteral("grab: %1").arg(QString::fromUtf8(e.what()));
            shared->nap(GRAB_RETRY);
        }
    }
    grabber.divert = nullptr; // the hybrid ends with this thread
    if (input)
        input->close();
    grabber.close();
}

void HostSession::_stream_pass(Shared& shared, capture::Grabber& grabber, inputctl::Input* input,
                               rtc::Peer* link, StreamState& pace) {
    using clock = StreamState::clock;
    if (const int monitor = shared.pending_monitor.exchange(0); monitor != 0) {
        grabber.set_monitor(monitor);
        if (input)
            input->set_monitor(grabber.mon, grabber.size());
    }
    if (const int index = shared.pending_quality.exchange(-1); index >= 0) {
        grabber.quality = QString::fromLatin1(capture::QUALITY[index].name);
        grabber.force_full = true;
        if (input)
            input->set_monitor(grabber.mon, grabber.size());
    }
    // A picture the link refused leaves the viewer's copy behind: a whole one puts it right.
    if (const std::int64_t refused = link->frames_refused(); refused != shared.refused_seen) {
        shared.refused_seen = refused;
        grabber.force_full = true;
        if (!std::exchange(shared.refusal_told, true))
            qCWarning(lcSession) << "Връзката не прие картина — изпраща се цяла наново";
    }
    grabber.max_packet = packet_limit(link->max_message_size());
    pace.hybrid->set_enabled(shared.video);
    // The video's rate control may ask for fewer grabs than the preset's pace.
    const auto period =
        std::max(std::chrono::duration_cast<clock::duration>(
                     std::chrono::duration<double>(1.0 / capture::preset(grabber.quality).fps)),
                 pace.hybrid->min_period());
    // Waits until `until`; a change report ends the wait only while none is known yet, so
    // a screen that never stops changing cannot spin the loop.
    // While an answer to input is awaited, change reports are watched even with one known.
    const auto wait = [&](clock::time_point until) {
        const bool answer = pace.answer_until > clock::now() && !pace.answer_now;
        if (pace.dirty && !answer) {
            shared.wake.wait_until(until);
        } else if (grabber.wait_changes(shared.wake,
                                        answer ? std::min(until, pace.answer_until) : until)) {
            pace.dirty = true;
            pace.answer_now = answer;
            pace.change_at = clock::now();
            qCDebug(lcStream, "change at %.1f", mono_ms());
        }
    };
    if (link->congested()) {
        wait(clock::now() + CONGESTION_WAIT);
        return;
    }
    const auto now = clock::now();
    if (shared.input_seen.exchange(false)) {
        pace.next_cursor = now;
        if (pace.watching) {
            // Reports from before the input wait for the next grab as before; emptying them
            // lets the answer raise one of its own. A change reported since the input, or found
            // now when the loop was busy for a while after it (encoding), is taken as the answer.
            const clock::time_point input_at{clock::duration(shared.input_at.load())};
            const bool changed = grabber.take_changes();
            pace.dirty = changed || pace.dirty;
            const bool answered = (pace.dirty && pace.change_at >= input_at) ||
                                  (changed && now - input_at > INPUT_LATE);
            if (pace.answer_until <= now || !pace.answer_now) {
                pace.answer_until = input_at + INPUT_ANSWER;
                pace.answer_now = answered;
            }
        }
    }
    capture::Tiles tiles;
    // Without change reports every period is a grab: the fixed tick.
    if ((pace.dirty || grabber.force_full || !pace.watching) &&
        (now >= pace.next_grab || pace.answer_now)) {
        // The reports so far are taken before the grab, which therefore covers them; a change
        // after this point is reported again. A pending wake stays for the wait below: it may
        // be a switch or input that came after this pass looked.
        if (pace.watching)
            grabber.take_changes();
        pace.dirty = false;
        if (std::exchange(pace.answer_now, false))
            pace.answer_until = clock::time_point::min(); // one early grab per input
        pace.next_grab = now + period;
        pace.hybrid->before_grab(period, now);
        try {
            tiles = grabber.grab();
        } catch (const std::exception& e) {
            qCWarning(lcSession).noquote()
                << QStringLiteral("grab: %1").arg(QString::fromUtf8(e.what()));
            pace.dirty = true;
            shared.nap(GRAB_RETRY);
            return;
        }
        const double encoded = mono_ms();
        send_tiles(grabber, link, tiles);
        if (!tiles.empty() && lcStream().isDebugEnabled()) {
            long long bytes = 0;
            for (const auto& [info, data] : tiles)
                bytes += data.size();
            qCDebug(lcStream, "tiles %llu grab %.1f encoded %.1f sent %.1f bytes %lld",
                    static_cast<unsigned long long>(grabber.frame_id),
                    std::chrono::duration<double, std::milli>(now.time_since_epoch()).count(),
                    encoded, mono_ms(), bytes);
        }
        pace.next_cursor = now;
    } else if (const auto due = grabber.refine_due();
               due && now >= *due && !pace.dirty && !grabber.force_full) {
        // The screen is still where it went out lossily: the exact picture follows once.
        send_tiles(grabber, link, grabber.refine(now));
    }
    // Whether the screen settled after video: its whole picture goes out then.
    pace.hybrid->after_pass(grabber, tiles, now);
    if (clock::now() >= pace.next_cursor) {
        pace.next_cursor = now + period;
        _report_cursor(grabber, link, pace.last_cursor);
    }
    // Until the next grab that is due, or the next pointer query; the screen's change report,
    // input and the viewer's switches end the wait early. A still, watched screen costs only
    // this wait and one pointer query a period.
    auto until = pace.next_cursor;
    if (pace.dirty || grabber.force_full || !pace.watching)
        until = std::min(until, pace.next_grab);
    if (!pace.dirty && !grabber.force_full)
        if (const auto due = grabber.refine_due())
            until = std::min(until, *due);
    wait(until);
}

void HostSession::_report_cursor(capture::Grabber& grabber, rtc::Peer* link,
                                 std::optional<std::pair<int, int>>& last_cursor) {
    try {
        if (const auto pointer = grabber.cursor_position()) {
            const auto [fw, fh] = grabber.size();
            const capture::Monitor& mon = grabber.mon;
            const auto x = static_cast<int>(static_cast<double>(pointer->first - mon.left) * fw /
                                            std::max(1, mon.width));
            const auto y = static_cast<int>(static_cast<double>(pointer->second - mon.top) * fh /
                                            std::max(1, mon.height));
            if (!last_cursor || *last_cursor != std::pair{x, y}) {
                last_cursor = std::pair{x, y};
                link->send_ctl({{QStringLiteral("t"), QStringLiteral("cursor")},
                                {QStringLiteral("x"), x},
                                {QStringLiteral("y"), y}});
            }
        }
    } catch (...) {
    }
}
