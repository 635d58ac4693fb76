// Cost of crossing to the network thread: the path every input event and file chunk takes.

#include "app/aio.h"

#include <QCoreApplication>
#include <QSemaphore>

#include <benchmark/benchmark.h>

namespace {

// One call() and the wait for its done callback: the round trip of a task.
void BM_call_round_trip(benchmark::State& state) {
    aio::start();
    QSemaphore done;
    for (auto _ : state) {
        aio::call([] { return 1; }, [&](int) { done.release(); });
        done.acquire();
    }
}
BENCHMARK(BM_call_round_trip)->UseRealTime();

// A burst of soon() calls and the wait for the last: throughput of the queue.
void BM_soon_burst(benchmark::State& state) {
    aio::start();
    const int burst = static_cast<int>(state.range(0));
    QSemaphore done;
    for (auto _ : state) {
        for (int i = 0; i < burst - 1; ++i)
            aio::soon([] {});
        aio::soon([&] { done.release(); });
        done.acquire();
    }
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_soon_burst)->Arg(1000)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
