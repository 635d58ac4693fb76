// The access-password key derivation (once per password set or typed) and the per-tile packet
// work on the frame channel.

#include "link/protocol.h"

#include <benchmark/benchmark.h>

namespace {

void BM_password_key(benchmark::State& state) {
    const QByteArray salt = protocol::new_salt();
    for (auto _ : state)
        benchmark::DoNotOptimize(protocol::password_key(QStringLiteral("парола за достъп"), salt));
}
BENCHMARK(BM_password_key)->Unit(benchmark::kMillisecond);

void BM_proof_and_verify(benchmark::State& state) {
    const QByteArray key(protocol::KEY_SIZE, 'k');
    const QByteArray nonce = protocol::new_nonce();
    for (auto _ : state)
        benchmark::DoNotOptimize(protocol::verify(key, nonce, protocol::proof(key, nonce)));
}
BENCHMARK(BM_proof_and_verify);

// A 256x256 JPEG tile is some 20 KB; a whole 1080p frame some 300 KB.
void BM_pack_unpack_tile(benchmark::State& state) {
    const QByteArray data(static_cast<qsizetype>(state.range(0)), 'x');
    for (auto _ : state) {
        const QByteArray packet = protocol::pack_tile(
            7, 1920, 1080, 0, 0, 256, 256, protocol::FMT_JPEG, protocol::FLAG_LAST, data);
        benchmark::DoNotOptimize(protocol::unpack_tile(packet));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_pack_unpack_tile)->Arg(20'000)->Arg(300'000);

} // namespace

BENCHMARK_MAIN();
