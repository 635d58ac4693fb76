// Whole sessions on loopback: two vurn-headless processes against a real rendezvous service, the
// host on a 1920×1080 X server of this benchmark. Prints the time from dial to the first complete
// picture (push channel up), frame and bit rates for a still screen, a typing terminal and a
// full-screen scroll at each preset, click to photon at each preset (the viewer's send of a click
// that recolours a window on the host to the first complete frame covering that window), input
// latency from the viewer's send to the key press in a window on the host's display, and both
// processes' CPU and peak memory while streaming.
//   bench_session [--seconds S] [--dials N] [--keys N] [--clicks N] [--only PRESET:SCREEN]
//                 [--keep]
// --only runs that one streaming case (for a profiler attached to the printed process ids);
// --keep leaves both processes' logs.
// Build it in a release build: sanitizers multiply every figure.

#include "host/inputctl.h"
#include "host/private_x.h"
#include "session/e2e/headless_process.h"
#include "session/e2e/x_desk.h"

#include "support/rendezvous.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using e2e::Headless;
using testing_support::wait_for;

namespace {

constexpr int W = 1920;
constexpr int H = 1080;
constexpr int CELL_W = 9;
constexpr int CELL_H = 18;

// The condition stays false, so wait_for runs to its time limit and the pause lasts the whole of
// ms.
void pause(std::chrono::milliseconds ms) {
    wait_for([] { return false; }, ms);
}

// Interpolates between the two nearest ranks of a sorted copy, so the caller's order is kept. For
// 10, 20, 30, 40 and p = 0.9 the rank is 0.9 * 3 = 2.7, which gives 30 + 10 * 0.7 = 37. An empty
// list gives NaN; p must lie between 0 and 1.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const double at = p * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<size_t>(std::floor(at));
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// One glyph-like cell: a fixed pseudo-random 7×12 pattern per character code.
QImage glyph(int code, QRgb ink, QRgb paper) {
    QImage cell(CELL_W, CELL_H, QImage::Format_RGB32);
    cell.fill(paper);
    // The code alone seeds the generator, so a code draws the same pattern each time. Code 0 works
    // too, because the additive constant below moves bits off zero.
    quint32 bits = static_cast<quint32>(code) * 2654435761u;
    for (int y = 3; y < 15; ++y)
        for (int x = 1; x < 8; ++x) {
            bits = bits * 1664525u + 1013904223u;
            if ((bits >> 28) < 6)
                cell.setPixel(x, y, ink);
        }
    return cell;
}

// A line of text-like cells, `width` pixels wide.
QImage text_line(int width, int seed) {
    QImage line(width, CELL_H, QImage::Format_RGB32);
    line.fill(0xff1e1e1e);
    // Seed 0 gives r = 1 and with it a length of 0, a blank line.
    quint32 r = static_cast<quint32>(seed) * 747796405u + 1;
    // The length runs from 0 to one less than the cells that fit, 0 to 132 for a width of 1200, so
    // the copy below stays inside each row. The width must be at least one cell, or the remainder
    // would be taken by zero.
    const int length = static_cast<int>((r >> 8) % static_cast<quint32>(width / CELL_W));
    for (int i = 0; i < length; ++i) {
        r = r * 1664525u + 1013904223u;
        if ((r >> 29) == 0)
            continue; // a space
        const QImage g = glyph(static_cast<int>(r >> 20), 0xffd4d4d4, 0xff1e1e1e);
        // Copies the cell row by row, 36 bytes each, which relies on both images holding four
        // bytes a pixel.
        for (int y = 0; y < CELL_H; ++y)
            std::memcpy(line.scanLine(y) + i * CELL_W * 4, g.constScanLine(y), CELL_W * 4);
    }
    return line;
}

// Drives the host's desktop from a thread of its own, so that the event loop here only reads.
class Activity {
public:
    enum Kind { Still, Typing, Scroll };
    // The thread starts in the constructor body, when m_stop and the other members are already set
    // up, as run() reads them at once. Still starts no thread.
    Activity(const QString& display, Kind kind) : m_display(display), m_kind(kind) {
        if (kind != Still)
            m_thread = std::thread([this] { run(); });
    }
    // The flag is set before the join, since run() leaves its loop only when it sees it. The
    // destructor can block for the rest of the current pass, about 66 ms for typing and 33 ms for
    // scrolling.
    ~Activity() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run() {
        e2e::Desk desk(m_display);
        if (m_kind == Typing) {
            // A terminal of 100×40 cells; 15 characters a second, a new line every 60, the
            // terminal scrolling by one line once it is full.
            const int left = 200;
            const int top = 150;
            const int cols = 100;
            const int rows = 40;
            desk.fill(left, top, cols * CELL_W, rows * CELL_H, 0x1e1e1e);
            desk.sync();
            int col = 0;
            int row = 0;
            int n = 0;
            while (!m_stop) {
                desk.put(left + col * CELL_W, top + row * CELL_H,
                         glyph(++n, 0xffd4d4d4, 0xff1e1e1e));
                // Lines end at column 60 although the terminal is 100 wide, so 40 rows take 2400
                // characters. At 66 ms each that is at least 158 s, and a shorter run never gets
                // to the scrolling branch.
                if (++col == 60) {
                    col = 0;
                    if (++row == rows) {
                        // The row stays at 39, the last one, from here on. Copying 702 pixel rows
                        // up by 18 leaves the old last line in place, so it is filled with paper
                        // before the next character goes there.
                        row = rows - 1;
                        desk.copy(left, top + CELL_H, cols * CELL_W, (rows - 1) * CELL_H, left,
                                  top);
                        desk.fill(left, top + row * CELL_H, cols * CELL_W, CELL_H, 0x1e1e1e);
                    }
                }
                desk.sync();
                std::this_thread::sleep_for(std::chrono::milliseconds(1000 / 15));
            }
        } else {
            // The whole screen moves up by two text lines thirty times a second.
            int seed = 0;
            while (!m_stop) {
                // The deadline is taken before drawing, so the drawing time is part of the 33 ms.
                // A pass that runs over goes straight on to the next one, with no burst to catch
                // up.
                const auto next = std::chrono::steady_clock::now() + 33ms;
                desk.copy(0, 2 * CELL_H, W, H - 2 * CELL_H, 0, 0);
                desk.put(0, H - 2 * CELL_H, text_line(W, ++seed));
                desk.put(0, H - CELL_H, text_line(W, ++seed));
                desk.sync();
                std::this_thread::sleep_until(next);
            }
        }
    }

    QString m_display;
    Kind m_kind;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// cpu_ms is a running total and t_ms the stamp of the same reply, so two readings give the CPU
// share between them: 500 ms more CPU over 5000 ms is 10 percent.
struct Usage {
    double cpu_ms = 0;
    double peak_rss_kb = 0;
    double t_ms = 0;
};

// Asks a process for its figures and waits up to 10 s for the reply. The event count is taken
// before the command goes out, so that the answer to an earlier request is not taken for this one.
// Without a reply all fields are zero.
Usage usage(Headless& p) {
    const size_t from = p.events().size();
    p.send({{"cmd", "usage"}});
    const std::optional<QJsonObject> u = p.wait("usage", {}, 10s, from);
    if (!u)
        return {};
    return {u->value("cpu_ms").toDouble(), u->value("peak_rss_kb").toDouble(),
            u->value("t_ms").toDouble()};
}

struct Counters {
    double bytes = 0;
    double frames = 0;
};

// Works like usage(): event count first, then the command, and zeros if no reply comes in 10 s.
Counters counters(Headless& viewer) {
    const size_t from = viewer.events().size();
    viewer.send({{"cmd", "stats"}});
    const std::optional<QJsonObject> s = viewer.wait("stats", {}, 10s, from);
    if (!s)
        return {};
    return {s->value("bytes").toDouble(), s->value("frames").toDouble()};
}

bool is_state(const QJsonObject& e, const char* state) {
    return e.value("state").toString() == QLatin1String(state);
}

// A missing event gives NaN, which carries through the subtractions, so a step that was not
// reached prints as nan and not as a time.
double at(const std::optional<QJsonObject>& e) {
    return e ? e->value("t_ms").toDouble() : NAN;
}

int arg_int(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // figures as they come, also into a file
    const int seconds = arg_int(argc, argv, "--seconds", 5);
    const int dials = arg_int(argc, argv, "--dials", 5);
    const int keys = arg_int(argc, argv, "--keys", 200);
    const int clicks = arg_int(argc, argv, "--clicks", 150);
    QString only;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--only") == 0)
            only = QString::fromLocal8Bit(argv[i + 1]);
    const QString headless = QStringLiteral(VURN_HEADLESS);
    const QString rendezvous = QStringLiteral(VURN_RENDEZVOUS);

    testing_support::PrivateX x(W, H);
    if (!x.ok()) {
        std::fprintf(stderr, "%s\n", x.error().c_str());
        return 1;
    }
    testing_support::Rendezvous service(rendezvous);
    if (!service.running()) {
        std::fprintf(stderr, "rendezvous did not start\n%s\n", qPrintable(service.log()));
        return 1;
    }
    QTemporaryDir tmp;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--keep") == 0) {
            tmp.setAutoRemove(false);
            std::printf("logs kept in %s\n", qPrintable(tmp.path()));
        }
    const QProcessEnvironment host_env = e2e::client_env(service.base_url(), x.display());
    const QProcessEnvironment viewer_env = e2e::client_env(service.base_url(), QString());

    {
        // Painted before the host starts, so that the still screen has text to carry. The 40 lines
        // reach from y = 100 to y = 820 and end before x = 1300.
        e2e::Desk desk(x.display());
        desk.fill(0, 0, W, H, 0x2b3a55);
        for (int i = 0; i < 40; ++i)
            desk.put(100, 100 + i * CELL_H, text_line(1200, i));
        desk.sync();
    }
    // Lies clear of the background text and of the typing terminal, which ends at x = 1100. The
    // click part uses this same rectangle to aim the pointer and to decide which frames count.
    const QRect box(1500, 700, 300, 200);
    e2e::Recorder recorder(x.display(), box);

    // The device timing of the program: push channel, long idle polls.
    Headless host(headless, {"--host", "--loopback", "--answer", "control"}, host_env,
                  tmp.filePath("host"));
    const std::optional<QJsonObject> online = host.wait("online", {}, 30s);
    if (!online) {
        std::fprintf(stderr, "host not online\n%s\n", host.log().c_str());
        return 1;
    }
    const QString code = online->value("code").toString();
    Headless viewer(headless, {"--dial", code, "--loopback", "--dial-on-command"}, viewer_env,
                    tmp.filePath("viewer"));
    // Dialling waits until both push channels are up: the long idle interval of an unhurried
    // device. They stay up; later dials find both devices hurried by the sessions before.
    const auto push_up = [](const QJsonObject& e) { return e.value("ms").toInt() == 20000; };
    // If the host's wait runs out, the viewer's is skipped. The run goes on either way, and the
    // first printed line tells which case the figures belong to.
    const bool pushed = host.wait("poll_interval", push_up, 30s).has_value() &&
                        viewer.wait("poll_interval", push_up, 30s).has_value();

    const std::optional<QJsonObject> viewer_online = viewer.wait("online", {}, 30s);
    std::printf("session on loopback, host 1920x1080 Xvfb, push channel %s; pids host %d viewer "
                "%d\n",
                pushed ? "up" : "NOT up", online->value("pid").toInt(),
                viewer_online ? viewer_online->value("pid").toInt() : 0);
    std::printf("idle before the first dial: peak RSS host %.1f MB, viewer %.1f MB\n",
                usage(host).peak_rss_kb / 1024, usage(viewer).peak_rss_kb / 1024);
    std::printf("\n== dial to first complete picture (%d dials) ==\n", dials);
    std::printf("%-6s %9s %9s %9s %9s %9s\n", "dial", "accepted", "link", "active", "picture",
                "bytes");
    std::vector<double> totals;
    // All waits for the viewer's dial events in a turn search from one index, taken before the
    // command. An event that came in while another was being waited for is still found, and
    // nothing from the session before can match.
    for (int d = 0; d < dials; ++d) {
        size_t from = viewer.events().size();
        viewer.send({{"cmd", "dial"}});
        const std::optional<QJsonObject> dial = viewer.wait("dial", {}, 30s, from);
        const auto state = [&](const char* s) {
            return viewer.wait(
                "state", [s](auto& e) { return is_state(e, s); }, 30s, from);
        };
        const double t0 = at(dial);
        // Each column counts from the dial event, so the figures are cumulative: link at 300 ms
        // and active at 350 ms mean 50 ms between the two.
        const double accepted = at(state("connecting")) - t0;
        const double link = at(state("auth")) - t0;
        const double active = at(state("active")) - t0;
        const std::optional<QJsonObject> picture = viewer.wait("frame", {}, 30s, from);
        const double first = at(picture) - t0;
        totals.push_back(first);
        std::printf("%-6d %7.0fms %7.0fms %7.0fms %7.0fms %9.0f\n", d + 1, accepted, link, active,
                    first, picture ? picture->value("bytes").toDouble() : NAN);
        // The last session is left up, since the parts below stream over it. In the other turns
        // the end is awaited on both sides before the next dial, and the host's index is taken
        // before the command so that its event is not missed.
        if (d + 1 < dials) {
            from = viewer.events().size();
            const size_t host_from = host.events().size();
            viewer.send({{"cmd", "end"}});
            viewer.wait("ended", {}, 15s, from);
            host.wait("ended", {}, 15s, host_from);
            pause(1500ms);
        }
    }
    std::printf("median %.0f ms, worst %.0f ms (target <= 1500 ms)\n", percentile(totals, 0.5),
                *std::max_element(totals.begin(), totals.end()));

    std::printf("\n== streaming, %d s each ==\n", seconds);
    std::printf("%-9s %-8s %7s %9s %10s %10s %12s\n", "preset", "screen", "fps", "Mbit/s",
                "host CPU", "viewer CPU", "peak RSS h/v");
    const char* presets[] = {"sharp", "balanced", "fast"};
    const std::pair<const char*, Activity::Kind> screens[] = {
        {"still", Activity::Still}, {"typing", Activity::Typing}, {"scroll", Activity::Scroll}};
    for (const char* preset : presets) {
        // A frame marked clear shows that the new preset is in use, so the measuring starts after
        // it. If none comes in 10 s the cases run all the same.
        const size_t from = viewer.events().size();
        viewer.send({{"cmd", "quality"}, {"q", preset}});
        viewer.wait(
            "frame", [](auto& e) { return e.value("clear").toBool(); }, 10s, from);
        for (const auto& [name, kind] : screens) {
            // A value such as balanced:scroll selects one pair. The preset switch above is still
            // sent for each preset, and the dials, clicks and keys run as usual.
            if (!only.isEmpty() && only != QStringLiteral("%1:%2").arg(preset, name))
                continue;
            // A still screen needs a quiet start: the previous activity's last frames go first.
            pause(1000ms);
            // The optional lets the thread end at a chosen point: reset() stops and joins it
            // before the next case. Activity holds an atomic and cannot be moved, hence emplace.
            std::optional<Activity> activity;
            activity.emplace(x.display(), kind);
            pause(300ms);
            const Counters c0 = counters(viewer);
            const Usage h0 = usage(host);
            const Usage v0 = usage(viewer);
            pause(std::chrono::seconds(seconds));
            const Counters c1 = counters(viewer);
            const Usage h1 = usage(host);
            const Usage v1 = usage(viewer);
            activity.reset();
            // The viewer's own stamps give the time that really passed, including what the
            // requests take on top of the pause.
            const double wall_s = (v1.t_ms - v0.t_ms) / 1000;
            // 2,500,000 bytes and 150 frames over 5 s print as 4.00 Mbit/s and 30.0 fps. Each CPU
            // share is divided by the time its own process reports, and the peaks are shown as
            // read, with no start value taken off.
            std::printf("%-9s %-8s %7.1f %9.2f %9.0f%% %9.0f%% %5.0f/%3.0f MB\n", preset, name,
                        (c1.frames - c0.frames) / wall_s, (c1.bytes - c0.bytes) * 8 / wall_s / 1e6,
                        (h1.cpu_ms - h0.cpu_ms) / (h1.t_ms - h0.t_ms) * 100,
                        (v1.cpu_ms - v0.cpu_ms) / (v1.t_ms - v0.t_ms) * 100, h1.peak_rss_kb / 1024,
                        v1.peak_rss_kb / 1024);
            std::fflush(stdout);
        }
    }

    std::printf("\n== click to photon, viewer's send to the first complete frame covering the "
                "window the click recoloured (%d clicks per preset) ==\n",
                clicks);
    std::printf("%-9s %7s %8s %8s %8s %8s\n", "preset", "frames", "p50", "p90", "p99", "max");
    wait_for([&] { return recorder.ready(); }, 5s);
    // From here a click changes the window's colour, which brings a new frame over it while no
    // Activity is drawing.
    recorder.recolour_on_click(true);
    for (const char* preset : presets) {
        // Mouse positions and frame bounds below are in pixels of the streamed frame, whose size
        // may differ from the screen. Without a fresh frame the screen size is assumed.
        std::pair<int, int> frame_size{W, H};
        {
            const size_t from = viewer.events().size();
            viewer.send({{"cmd", "quality"}, {"q", preset}});
            if (const auto fresh = viewer.wait(
                    "frame", [](auto& e) { return e.value("clear").toBool(); }, 10s, from))
                frame_size = {fresh->value("w").toInt(), fresh->value("h").toInt()};
        }
        pause(1000ms); // the fresh picture's exact resend goes first
        std::vector<double> photons;
        // Gaps shorter than the quiet time before an exact resend, so that no resend of the
        // window's last colour can pass for the new one; uneven, so that clicks fall at every
        // phase of the stream's pace.
        std::uint32_t r = 12345;
        for (int i = 0; i < clicks; ++i) {
            const size_t from = viewer.events().size();
            const double sx = double(frame_size.first) / W;
            const double sy = double(frame_size.second) / H;
            // Pulled in by a pixel on each side, to leave room for rounding in a scaled frame. At
            // full size this is 1501, 701, 298 by 198; in a frame of 960 by 540 it is 751, 351,
            // 148 by 98.
            const QRect want(int(std::ceil(box.x() * sx)) + 1, int(std::ceil(box.y() * sy)) + 1,
                             int(box.width() * sx) - 2, int(box.height() * sy) - 2);
            const QJsonObject down{{"t", "mouse"},
                                   {"a", "down"},
                                   {"x", (box.x() + box.width() / 2) * sx},
                                   {"y", (box.y() + box.height() / 2) * sy},
                                   {"b", 1}};
            QJsonObject up = down;
            up.insert("a", "up");
            // Only the press asks for a report, so the sent event of a turn carries the time of
            // the press and not of the release.
            viewer.send({{"cmd", "send"}, {"report", true}, {"seq", i}, {"msg", down}});
            const std::optional<QJsonObject> sent = viewer.wait("sent", {}, 5s, from);
            // A frame counts only if its bounds hold the whole wanted area; one that updates part
            // of the window is passed over. An event without bounds gives a null rectangle, which
            // contains nothing.
            const std::optional<QJsonObject> shown = viewer.wait(
                "frame",
                [&](const QJsonObject& e) {
                    const QJsonArray b = e.value("bounds").toArray();
                    return QRect(b.at(0).toInt(), b.at(1).toInt(), b.at(2).toInt(), b.at(3).toInt())
                        .contains(want);
                },
                3s, from);
            viewer.send({{"cmd", "send"}, {"msg", up}});
            // A click without a report or a matching frame in time is left out of the percentiles,
            // and the frames column shows how many counted.
            if (sent && shown)
                photons.push_back(at(shown) - sent->value("at_ms").toDouble());
            r = r * 1664525u + 1013904223u;
            // Gives 120 to 279 ms. The fixed start value of r repeats the same gaps for each
            // preset.
            pause(std::chrono::milliseconds(120 + (r >> 8) % 160));
        }
        std::printf("%-9s %4zu/%-3d %6.1fms %6.1fms %6.1fms %6.1fms%s\n", preset, photons.size(),
                    clicks, percentile(photons, 0.5), percentile(photons, 0.9),
                    percentile(photons, 0.99),
                    photons.empty() ? NAN : *std::max_element(photons.begin(), photons.end()),
                    std::strcmp(preset, "balanced") == 0 ? "  (target p50 <= 12, p99 <= 35)" : "");
    }
    recorder.recolour_on_click(false);

    std::printf("\n== input latency, viewer's send to the key press in a host window ==\n");
    {
        const size_t from = viewer.events().size();
        viewer.send({{"cmd", "quality"}, {"q", "balanced"}});
        viewer.wait(
            "frame", [](auto& e) { return e.value("clear").toBool(); }, 10s, from);
    }
    wait_for([&] { return recorder.ready(); }, 5s);
    // Drops earlier presses, so that entry i of keys() is the press of turn i. The waits and the
    // subtraction below rely on that pairing.
    recorder.clear();
    std::vector<double> latencies;
    for (int i = 0; i < keys; ++i) {
        const int k = 'A' + i % 26;
        const QString txt = QString(QChar('a' + i % 26));
        const size_t from = viewer.events().size();
        viewer.send(
            {{"cmd", "send"},
             {"report", true},
             {"seq", i},
             {"msg",
              QJsonObject{
                  {"t", "key"}, {"a", "down"}, {"k", k}, {"txt", txt}, {"mods", 0}, {"vk", 0}}}});
        const std::optional<QJsonObject> sent = viewer.wait("sent", {}, 5s, from);
        // Waits until this press is on the list before releasing the key. The polling does not
        // enter the figure, which uses the time stored with the press.
        wait_for([&] { return static_cast<int>(recorder.keys().size()) > i; }, 5s);
        viewer.send(
            {{"cmd", "send"},
             {"msg",
              QJsonObject{
                  {"t", "key"}, {"a", "up"}, {"k", k}, {"txt", txt}, {"mods", 0}, {"vk", 0}}}});
        const std::vector<e2e::Recorder::Key> got = recorder.keys();
        // The two stamps come from different processes, so their difference means something only
        // while both read the same clock of the machine.
        if (sent && static_cast<int>(got.size()) > i)
            latencies.push_back(got[static_cast<size_t>(i)].t_ms - sent->value("at_ms").toDouble());
        pause(10ms);
    }
    std::printf("%zu of %d presses arrived; median %.2f ms, p99 %.2f ms, max %.2f ms "
                "(target p99 <= 3 ms)\n",
                latencies.size(), keys, percentile(latencies, 0.5), percentile(latencies, 0.99),
                latencies.empty() ? NAN : *std::max_element(latencies.begin(), latencies.end()));
    std::printf("text arrived: %s\n", recorder.text().left(52).toUtf8().constData());
    {
        // The same presses injected from here, without the session: the X server's and the
        // recording window's share of the figure above.
        inputctl::Input local(capture::Monitor{0, 0, W, H}, std::make_pair(W, H));
        recorder.clear();
        std::vector<double> local_latencies;
        for (int i = 0; i < keys; ++i) {
            const QJsonObject down{{"t", "key"},        {"a", "down"},
                                   {"k", 'A' + i % 26}, {"txt", QString(QChar('a' + i % 26))},
                                   {"mods", 0},         {"vk", 0}};
            QJsonObject up = down;
            up.insert("a", "up");
            // Stamped before the call, so the time spent inside key_event counts as well.
            const double sent = e2e::monotonic_ms();
            local.key_event(down);
            wait_for([&] { return static_cast<int>(recorder.keys().size()) > i; }, 5s);
            local.key_event(up);
            const std::vector<e2e::Recorder::Key> got = recorder.keys();
            if (static_cast<int>(got.size()) > i)
                local_latencies.push_back(got[static_cast<size_t>(i)].t_ms - sent);
            pause(10ms);
        }
        std::printf("injected here, no session: median %.2f ms, p99 %.2f ms\n",
                    percentile(local_latencies, 0.5), percentile(local_latencies, 0.99));
    }

    const Usage h = usage(host);
    const Usage v = usage(viewer);
    std::printf("\n== memory ==\npeak RSS: host %.1f MB (target <= 100), viewer %.1f MB "
                "(target <= 150)\n",
                h.peak_rss_kb / 1024, v.peak_rss_kb / 1024);
    // No earlier reading is subtracted here, so the dials and the waits between the parts are
    // included.
    std::printf("CPU over the whole run: host %.1f s, viewer %.1f s\n", h.cpu_ms / 1000,
                v.cpu_ms / 1000);
    viewer.quit();
    host.quit();
    return 0;
}
