// The direct link on loopback, compared with a plain TCP copy: two peers in one process (one
// network thread carries both sides) and a viewer here with the host in a child process.
// VURN_SEND_PATH=auto|segments|batch|single picks how datagrams reach the socket (both sides).

#include "two_process.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "link/peer.h"
#include "link/testing.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr qint64 MIB = 1024 * 1024;
constexpr qint64 TRANSFER = 64 * MIB;
// 20 Mbit/s of frames.
constexpr int FRAME_BYTES = 50'000;
constexpr int FRAME_MS = 20;

using bench_support::cpu_seconds;
using bench_support::loopback_options;
using bench_support::spin_until;

// Sends TRANSFER bytes as `chunk` messages on "file", kept below 8 MiB buffered like the file
// engine does; runs on the network thread, reset it there to stop.
std::shared_ptr<std::function<void()>> file_pump(rtc::Peer* peer, const QByteArray& chunk) {
    auto sent = std::make_shared<qint64>(0);
    auto pump = std::make_shared<std::function<void()>>();
    *pump = [peer, chunk, sent, weak = std::weak_ptr(pump)] {
        while (*sent < TRANSFER && peer->file_buffered() < 8 * MIB) {
            if (!peer->send_file_raw(chunk))
                return;
            *sent += chunk.size();
        }
        if (*sent < TRANSFER)
            if (auto again = weak.lock())
                QTimer::singleShot(1, aio::loop(), [again] { (*again)(); });
    };
    return pump;
}

struct Link {
    std::unique_ptr<rtc::Peer> viewer, host;
    std::optional<QJsonObject> offer, answer;
    bool viewer_up = false, host_up = false, file_up = false;
    std::atomic<qint64> file_received{0};
    std::vector<QJsonObject> ctl_at_viewer;

    Link() {
        viewer = std::make_unique<rtc::Peer>(QJsonArray{}, loopback_options());
        host = std::make_unique<rtc::Peer>(QJsonArray{}, loopback_options());
        QObject::connect(viewer.get(), &rtc::Peer::local_description, viewer.get(),
                         [this](const QJsonObject& d) { host->accept_offer(d); });
        QObject::connect(host.get(), &rtc::Peer::local_description, host.get(),
                         [this](const QJsonObject& d) { viewer->accept_answer(d); });
        QObject::connect(viewer.get(), &rtc::Peer::connected, viewer.get(),
                         [this] { viewer_up = true; });
        QObject::connect(host.get(), &rtc::Peer::connected, host.get(), [this] { host_up = true; });
        QObject::connect(host.get(), &rtc::Peer::file_open, host.get(),
                         [this](bool open) { file_up = open; });
        QObject::connect(viewer.get(), &rtc::Peer::ctl_message, viewer.get(),
                         [this](const QJsonObject& m) { ctl_at_viewer.push_back(m); });
        host->set_file_handler([this](const rtc::FileMessage& m) {
            if (const auto* bytes = std::get_if<QByteArray>(&m))
                file_received += bytes->size();
        });
        // The host echoes every ctl message: the viewer measures the round trip.
        QObject::connect(host.get(), &rtc::Peer::ctl_message, host.get(),
                         [this](const QJsonObject& m) { host->send_ctl(m); });
    }
    bool connect() {
        viewer->create_offer();
        return spin_until([this] { return viewer_up && host_up && file_up; });
    }
};

void BM_offer_to_connected(benchmark::State& state) {
    for (auto _ : state) {
        Link link;
        if (!link.connect()) {
            state.SkipWithError("no connection");
            return;
        }
    }
}
BENCHMARK(BM_offer_to_connected)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 1 MiB binary messages on "file", kept below 8 MiB buffered like the file engine does.
void BM_file_throughput(benchmark::State& state) {
    Link link;
    if (!link.connect()) {
        state.SkipWithError("no connection");
        return;
    }
    const QByteArray chunk(MIB, 'f');
    rtc::Peer* viewer = link.viewer.get();
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        link.file_received = 0;
        const auto pump = file_pump(viewer, chunk);
        const double cpu0 = cpu_seconds();
        QElapsedTimer clock;
        clock.start();
        aio::soon([pump] { (*pump)(); });
        if (!spin_until([&] { return link.file_received == TRANSFER; }, 120000)) {
            state.SkipWithError("transfer stalled");
            return;
        }
        wall += clock.nsecsElapsed() / 1e9;
        cpu += cpu_seconds() - cpu0;
        aio::call([pump] { *pump = nullptr; }).waitForFinished();
    }
    state.SetBytesProcessed(state.iterations() * TRANSFER);
    state.counters["cpu_percent_both_sides"] = 100 * cpu / wall;
}
BENCHMARK(BM_file_throughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The host side in a child process: the two stacks no longer share one network thread.
// Lines on stdin/stdout carry the offer, the answer and "got <cpu seconds>" per transfer. Like a
// host session it echoes ctl messages from its GUI thread ("mouse" and "key" from its network
// thread), and on {"t":"frames"} starts sending 20 Mbit/s on "frame" (50 KB every 20 ms).
int run_host_child() {
    rtc::Peer host(QJsonArray{}, loopback_options());
    bench_support::send_descriptions(host, &bench_support::ParentLines::send);
    auto received = std::make_shared<qint64>(0);
    host.set_file_handler([received](const rtc::FileMessage& m) {
        if (const auto* bytes = std::get_if<QByteArray>(&m)) {
            *received += bytes->size();
            if (*received % TRANSFER == 0)
                bench_support::ParentLines::send("got " +
                                                 QByteArray::number(cpu_seconds(), 'f', 6));
        }
    });
    QTimer frames;
    frames.setTimerType(Qt::PreciseTimer);
    const QByteArray frame(FRAME_BYTES, 't');
    QObject::connect(&frames, &QTimer::timeout, &host, [&] { host.send_frame(frame); });
    QObject::connect(&host, &rtc::Peer::ctl_message, &host, [&](const QJsonObject& m) {
        if (m.value(QStringLiteral("t")).toString() == QLatin1String("frames"))
            frames.start(FRAME_MS);
        else
            host.send_ctl(m);
    });
    // Input messages are handled on the network thread, as a host session does once access
    // is granted.
    host.set_input_handler([&host](const QJsonObject& m) { host.send_ctl(m); });
    const bench_support::ParentLines parent(
        [&host](const QByteArray& line) { bench_support::take_description(host, line); });
    return QCoreApplication::exec();
}

// The viewer here, the host in a child process.
struct TwoProcesses {
    std::unique_ptr<rtc::Peer> viewer;
    std::unique_ptr<bench_support::ChildProcess> child;
    bool up = false;
    double offer_to_connected_ms = 0;
    std::vector<double> child_cpu;

    TwoProcesses() : viewer(std::make_unique<rtc::Peer>(QJsonArray{}, loopback_options())) {
        QObject::connect(viewer.get(), &rtc::Peer::connected, viewer.get(), [this] { up = true; });
    }
    // From the offer to both main channels and "file" open.
    bool connect() {
        child = std::make_unique<bench_support::ChildProcess>(
            QStringList{QStringLiteral("--link-host")}, [this](const QByteArray& line) {
                if (line.startsWith("got "))
                    child_cpu.push_back(line.mid(4).toDouble());
                else
                    bench_support::take_description(*viewer, line);
            });
        if (!child->started())
            return false;
        bench_support::send_descriptions(*viewer,
                                         [this](const QByteArray& line) { child->send(line); });
        QElapsedTimer clock;
        clock.start();
        viewer->create_offer();
        if (!spin_until([this] { return up && viewer->file_ready(); }))
            return false;
        offer_to_connected_ms = double(clock.nsecsElapsed()) / 1e6;
        return true;
    }
    ~TwoProcesses() {
        viewer.reset();
        if (child)
            child->finish();
    }
};

void BM_file_throughput_two_processes(benchmark::State& state) {
    TwoProcesses link;
    if (!link.connect()) {
        state.SkipWithError("no connection");
        return;
    }
    const QByteArray chunk(MIB, 'f');
    rtc::Peer* raw = link.viewer.get();
    double cpu = 0, wall = 0, host_cpu = 0, host_cpu_before = -1;
    for (auto _ : state) {
        const size_t reports = link.child_cpu.size();
        const auto pump = file_pump(raw, chunk);
        const double cpu0 = cpu_seconds();
        QElapsedTimer clock;
        clock.start();
        aio::soon([pump] { (*pump)(); });
        if (!spin_until([&] { return link.child_cpu.size() > reports; }, 120000)) {
            state.SkipWithError("transfer stalled");
            return;
        }
        wall += clock.nsecsElapsed() / 1e9;
        cpu += cpu_seconds() - cpu0;
        if (host_cpu_before >= 0)
            host_cpu += link.child_cpu.back() - host_cpu_before;
        host_cpu_before = link.child_cpu.back();
        aio::call([pump] { *pump = nullptr; }).waitForFinished();
    }
    state.SetBytesProcessed(state.iterations() * TRANSFER);
    // The sender's figure includes this thread's polling loop.
    state.counters["cpu_percent_sender"] = 100 * cpu / wall;
    if (state.iterations() > 1)
        state.counters["cpu_percent_receiver"] =
            100 * host_cpu / (wall * double(state.iterations() - 1) / double(state.iterations()));
    state.counters["offer_to_connected_ms"] = link.offer_to_connected_ms;
}
BENCHMARK(BM_file_throughput_two_processes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);

// Round trip of small ctl messages between two processes while the host sends "frame" at a
// steady 20 Mbit/s: the viewer's GUI thread sends, the host's GUI thread echoes, the viewer's
// GUI thread receives (as in a session). Pings start at random phases of the frame cycle.
// frames:0 is the same without frames; input:1 sends "mouse" messages, which the host handles
// (and here echoes) on its network thread without passing its GUI thread.
void BM_ctl_round_trip_two_processes(benchmark::State& state) {
    TwoProcesses link;
    if (!link.connect()) {
        state.SkipWithError("no connection");
        return;
    }
    qint64 frame_bytes = 0;
    QObject::connect(link.viewer.get(), &rtc::Peer::frame_packet, link.viewer.get(),
                     [&](const QByteArray& d) { frame_bytes += d.size(); });
    int expected = -1;
    QEventLoop waiting;
    QObject::connect(link.viewer.get(), &rtc::Peer::ctl_message, link.viewer.get(),
                     [&](const QJsonObject& m) {
                         if (m.value(QStringLiteral("n")).toInt(-2) == expected)
                             waiting.quit();
                     });
    const bool with_frames = state.range(0) != 0;
    const QString type = state.range(1) ? QStringLiteral("mouse") : QStringLiteral("ping");
    if (with_frames) {
        link.viewer->send_ctl(QJsonObject{{"t", "frames"}});
        if (!spin_until([&] { return frame_bytes >= 10 * FRAME_BYTES; })) {
            state.SkipWithError("no frames");
            return;
        }
    }
    QElapsedTimer run;
    run.start();
    const qint64 frames_before = frame_bytes;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause_us(0, 2000);
    std::vector<double> rtt_ms;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &waiting, [&] { waiting.exit(1); });
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        expected++;
        QElapsedTimer clock;
        clock.start();
        link.viewer->send_ctl(QJsonObject{{"t", type}, {"n", expected}});
        watchdog.start(10000);
        if (waiting.exec() != 0) {
            state.SkipWithError("no echo");
            return;
        }
        rtt_ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        watchdog.stop();
    }
    const double seconds = double(run.nsecsElapsed()) / 1e9;
    std::sort(rtt_ms.begin(), rtt_ms.end());
    state.counters["median_ms"] = rtt_ms[rtt_ms.size() / 2];
    state.counters["p99_ms"] = rtt_ms[std::min(rtt_ms.size() - 1, rtt_ms.size() * 99 / 100)];
    state.counters["max_ms"] = rtt_ms.back();
    state.counters["frame_mbit_s"] = double(frame_bytes - frames_before) * 8 / 1e6 / seconds;
}
BENCHMARK(BM_ctl_round_trip_two_processes)
    ->ArgNames({"frames", "input"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2000);

// The same bytes through a plain TCP connection on loopback.
void BM_tcp_loopback_copy(benchmark::State& state) {
    for (auto _ : state) {
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &size);
        ::listen(server, 1);
        std::thread writer([&] {
            const int out = ::socket(AF_INET, SOCK_STREAM, 0);
            ::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address);
            std::vector<char> chunk(MIB, 'f');
            for (qint64 sent = 0; sent < TRANSFER;) {
                const ssize_t n = ::write(out, chunk.data(), chunk.size());
                if (n <= 0)
                    break;
                sent += n;
            }
            ::close(out);
        });
        const int in = ::accept(server, nullptr, nullptr);
        std::vector<char> buffer(MIB);
        qint64 got = 0;
        for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;)
            got += n;
        writer.join();
        ::close(in);
        ::close(server);
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(state.iterations() * TRANSFER);
}
BENCHMARK(BM_tcp_loopback_copy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bench_support::loopback_only();
    appenv::init({});
    aio::start();
    const QByteArray path = qgetenv("VURN_SEND_PATH");
    const rtc::SendPath send_path = path == "segments" ? rtc::SendPath::Segments
                                    : path == "batch"  ? rtc::SendPath::Batch
                                    : path == "single" ? rtc::SendPath::Single
                                                       : rtc::SendPath::Auto;
    aio::call([send_path] { rtc::set_send_path(send_path); }).waitForFinished();
    if (app.arguments().contains(QStringLiteral("--link-host")))
        return run_host_child();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
