// Throughput of one file between two file engines over the in-process channel pair: reading,
// chunking, SHA-256 on both sides, writing and the final rename, with the sender's backpressure.
// The SHA-256 figure alone is the limit of a single hashed stream on this machine.

#include "transfer/channel_pair.h"
#include "transfer/file_link.h"
#include "transfer/sha256.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// The argument is the file size in MiB: 64 << 20 gives 67,108,864 bytes. The random source file is
// written once, outside the timed loop, and each iteration sends it again over the same pair of
// links.
void BM_transfer(benchmark::State& state) {
    const qint64 size = state.range(0) << 20;
    QTemporaryDir tmp;
    const QString source = tmp.filePath("source.bin");
    {
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly)) {
            state.SkipWithError("cannot write the source file");
            return;
        }
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 at = 0; at < size; at += block.size()) {
            // The block is filled as 262,144 words of 4 bytes. Sizes are whole MiB, so the last
            // block never overshoots.
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                                  block.size() / 4);
            file.write(block);
        }
    }
    const QString folder = tmp.filePath("received");
    QDir().mkpath(folder);
    files::FileLinkOptions options;
    options.save_dir = [folder] { return folder; };

    files::ChannelPair pair;
    files::FileLink sender(pair.first, "viewer", options);
    files::FileLink receiver(pair.second, "host", options);
    QString last_state;
    QObject::connect(
        &receiver, &files::FileLink::offer_in, &receiver,
        [&](const QJsonObject& offer) { receiver.accept(offer.value("id").toInteger()); });
    // Keeps only the newest state of the receiver; the timed loop polls it.
    QObject::connect(&receiver, &files::FileLink::changed, &receiver,
                     [&](const QJsonObject& snap) { last_state = snap.value("state").toString(); });
    pair.open();
    sender.set_enabled(true, true);
    receiver.set_enabled(true);

    for (auto _ : state) {
        // Without this the "done" of the previous iteration would end the wait at once.
        last_state.clear();
        sender.send_files({source});
        // The receiver's state decides, so the time runs until the receiving side has finished,
        // not until the sender has sent its last chunk.
        while (last_state != "done" && last_state != "error" && last_state != "cancelled" &&
               last_state != "rejected")
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (last_state != "done") {
            state.SkipWithError("the transfer failed");
            break;
        }
        // Frees the name for the next iteration without charging the deletion to the transfer.
        state.PauseTiming();
        QFile::remove(folder + "/source.bin");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * size);
}
// Wall time counts here, because CPU time would leave out the waiting.
BENCHMARK(BM_transfer)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_sha256(benchmark::State& state) {
    const QByteArray chunk(32768, 'x');
    // One hash runs through all iterations, so creating it and taking the digest stay out of the
    // loop.
    files::Sha256 hash;
    for (auto _ : state)
        hash.add(chunk);
    benchmark::DoNotOptimize(hash.hex());
    state.SetBytesProcessed(state.iterations() * chunk.size());
}
BENCHMARK(BM_sha256);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
