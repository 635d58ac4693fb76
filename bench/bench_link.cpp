// The direct link on loopback: two peers in one process (one network thread carries both
// sides, so the figures are a floor for two processes), compared with a plain TCP copy.

#include "two_process.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "link/peer.h"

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
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr qint64 MIB = 1024 * 1024;
constexpr qint64 TRANSFER = 64 * MIB;

using bench_support::cpu_seconds;
using bench_support::loopback_options;
using bench_support::spin_until;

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
        auto sent = std::make_shared<qint64>(0);
        auto pump = std::make_shared<std::function<void()>>();
        *pump = [viewer, chunk, sent, weak = std::weak_ptr(pump)] {
            while (*sent < TRANSFER && viewer->file_buffered() < 8 * MIB) {
                if (!viewer->send_file_raw(chunk))
                    return;
                *sent += chunk.size();
            }
            if (*sent < TRANSFER)
                if (auto again = weak.lock())
                    QTimer::singleShot(1, aio::loop(), [again] { (*again)(); });
        };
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

// The host side in a child process: the two stacks no longer share one network thread. It
// answers the offer and reports "got <cpu seconds>" after each transfer.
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
    const bench_support::ParentLines parent(
        [&host](const QByteArray& line) { bench_support::take_description(host, line); });
    return QCoreApplication::exec();
}

void BM_file_throughput_two_processes(benchmark::State& state) {
    rtc::Peer viewer(QJsonArray{}, loopback_options());
    bool up = false;
    std::vector<double> child_cpu;
    bench_support::ChildProcess child({QStringLiteral("--link-host")}, [&](const QByteArray& line) {
        if (line.startsWith("got "))
            child_cpu.push_back(line.mid(4).toDouble());
        else
            bench_support::take_description(viewer, line);
    });
    if (!child.started()) {
        state.SkipWithError("no child");
        return;
    }
    bench_support::send_descriptions(viewer,
                                     [&child](const QByteArray& line) { child.send(line); });
    QObject::connect(&viewer, &rtc::Peer::connected, &viewer, [&] { up = true; });
    viewer.create_offer();
    if (!spin_until([&] { return up && viewer.file_ready(); })) {
        state.SkipWithError("no connection");
        return;
    }
    const QByteArray chunk(MIB, 'f');
    rtc::Peer* raw = &viewer;
    double cpu = 0, wall = 0, host_cpu = 0, host_cpu_before = -1;
    for (auto _ : state) {
        const size_t reports = child_cpu.size();
        auto sent = std::make_shared<qint64>(0);
        auto pump = std::make_shared<std::function<void()>>();
        *pump = [raw, chunk, sent, weak = std::weak_ptr(pump)] {
            while (*sent < TRANSFER && raw->file_buffered() < 8 * MIB) {
                if (!raw->send_file_raw(chunk))
                    return;
                *sent += chunk.size();
            }
            if (*sent < TRANSFER)
                if (auto again = weak.lock())
                    QTimer::singleShot(1, aio::loop(), [again] { (*again)(); });
        };
        const double cpu0 = cpu_seconds();
        QElapsedTimer clock;
        clock.start();
        aio::soon([pump] { (*pump)(); });
        if (!spin_until([&] { return child_cpu.size() > reports; }, 120000)) {
            state.SkipWithError("transfer stalled");
            return;
        }
        wall += clock.nsecsElapsed() / 1e9;
        cpu += cpu_seconds() - cpu0;
        if (host_cpu_before >= 0)
            host_cpu += child_cpu.back() - host_cpu_before;
        host_cpu_before = child_cpu.back();
        aio::call([pump] { *pump = nullptr; }).waitForFinished();
    }
    state.SetBytesProcessed(state.iterations() * TRANSFER);
    state.counters["cpu_percent_sender"] = 100 * cpu / wall;
    if (state.iterations() > 1)
        state.counters["cpu_percent_receiver"] =
            100 * host_cpu / (wall * double(state.iterations() - 1) / double(state.iterations()));
    child.finish();
}
BENCHMARK(BM_file_throughput_two_processes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);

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

// Round trip of small ctl messages while "frame" carries a steady 20 Mbit/s.
void BM_ctl_round_trip_under_frames(benchmark::State& state) {
    Link link;
    if (!link.connect()) {
        state.SkipWithError("no connection");
        return;
    }
    // 20 Mbit/s as 50 KB frames every 20 ms.
    QTimer frames;
    const QByteArray frame(50'000, 't');
    QObject::connect(&frames, &QTimer::timeout, [&] { link.host->send_frame(frame); });
    frames.start(20);
    std::vector<double> rtt_ms;
    for (auto _ : state) {
        const size_t before = link.ctl_at_viewer.size();
        QElapsedTimer clock;
        clock.start();
        link.viewer->send_ctl(QJsonObject{{"t", "ping"}});
        if (!spin_until([&] { return link.ctl_at_viewer.size() > before; }, 10000)) {
            state.SkipWithError("no echo");
            return;
        }
        rtt_ms.push_back(clock.nsecsElapsed() / 1e6);
    }
    frames.stop();
    std::sort(rtt_ms.begin(), rtt_ms.end());
    state.counters["median_ms"] = rtt_ms[rtt_ms.size() / 2];
    state.counters["p99_ms"] = rtt_ms[std::min(rtt_ms.size() - 1, rtt_ms.size() * 99 / 100)];
}
BENCHMARK(BM_ctl_round_trip_under_frames)->UseRealTime()->Iterations(500);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bench_support::loopback_only();
    appenv::init({});
    aio::start();
    if (app.arguments().contains(QStringLiteral("--link-host")))
        return run_host_child();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
