// One file from viewer to host through two real peer connections on loopback, SHA-256 on both
// sides: the whole path a transfer takes. Prints MB/s and the ratio to hashing alone.
//   bench_transfer_peer [MiB]

#include "session/peer_file_channel.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "link/peer.h"
#include "transfer/file_link.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <optional>

namespace {

// Polls `ready` and runs the Qt event loop between checks, at most about 5 ms a round. The
// handlers connected in main on this thread get their queued events only here, so sleeping instead
// would stall the very state being waited for. The condition is tested before the clock, so one
// that already holds returns true whatever the limit.
template <class F> bool wait(F ready, int seconds) {
    QElapsedTimer clock;
    clock.start();
    while (!ready()) {
        if (clock.elapsed() > seconds * 1000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qputenv("QUORL_VURN_STUN", ",");
    appenv::init({});
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 256;

    QTemporaryDir tmp;
    const QString source = tmp.filePath("source.bin");
    {
        // The inner scope closes the file, which flushes its buffer, before the link or the hash
        // opens it.
        QFile file(source);
        file.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 i = 0; i < mib; ++i) {
            // Fills every byte of the uninitialized block. The i term makes neighbouring blocks
            // differ: block 1 starts at 131, block 2 at 262 & 0xff = 6.
            for (qsizetype j = 0; j < block.size(); ++j)
                block[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
            file.write(block);
        }
    }

    rtc::PeerOptions options;
    options.local_addresses = {QStringLiteral("127.0.0.1")};
    rtc::Peer viewer_peer(QJsonArray{}, options);
    rtc::Peer host_peer(QJsonArray{}, options);
    // Declared after the peers and before the links, so destruction runs links, channels, peers.
    auto viewer_channel = std::make_shared<PeerFileChannel>(viewer_peer);
    auto host_channel = std::make_shared<PeerFileChannel>(host_peer);
    files::FileLinkOptions viewer_options, host_options;
    QDir().mkpath(tmp.filePath("viewer"));
    QDir().mkpath(tmp.filePath("host"));
    viewer_options.save_dir = [&] { return tmp.filePath("viewer"); };
    host_options.save_dir = [&] { return tmp.filePath("host"); };
    files::FileLink viewer(viewer_channel, "viewer", viewer_options);
    files::FileLink host(host_channel, "host", host_options);
    // Accepts each offer at once by its id, so no user is needed on the receiving side.
    QObject::connect(&host, &files::FileLink::offer_in, &host,
                     [&](const QJsonObject& o) { host.accept(o.value("id").toInteger()); });
    QString state;
    QObject::connect(&viewer, &files::FileLink::changed, &viewer,
                     [&](const QJsonObject& s) { state = s.value("state").toString(); });
    viewer.set_enabled(true, true);
    host.set_enabled(true);

    // Empty until the signal fires, which is what the waits below test.
    std::optional<QJsonObject> offer, answer;
    QObject::connect(&viewer_peer, &rtc::Peer::local_description, &app,
                     [&](const QJsonObject& d) { offer = d; });
    QObject::connect(&host_peer, &rtc::Peer::local_description, &app,
                     [&](const QJsonObject& d) { answer = d; });
    // The descriptions are handed over in process, and the order matters: the host can answer only
    // once it has the viewer's offer.
    viewer_peer.create_offer();
    wait([&] { return offer.has_value(); }, 30);
    host_peer.accept_offer(*offer);
    wait([&] { return answer.has_value(); }, 30);
    viewer_peer.accept_answer(*answer);
    // Both ends must be ready before the clock starts, so connection setup stays out of the
    // figure.
    if (!wait([&] { return viewer.ready() && host.ready(); }, 30)) {
        std::fprintf(stderr, "the link did not come up\n");
        return 1;
    }

    QElapsedTimer clock;
    clock.start();
    viewer.send_files({source});
    // Failed endings stop the wait too, instead of running out the 600 seconds.
    if (!wait(
            [&] {
                return state == "done" || state == "error" || state == "cancelled" ||
                       state == "rejected";
            },
            600)) {
        std::fprintf(stderr, "the transfer did not end\n");
        return 1;
    }
    const double seconds = clock.elapsed() / 1000.0;

    // The baseline includes reading the file from disk, not just the digest.
    QElapsedTimer hash_clock;
    hash_clock.start();
    QFile file(source);
    file.open(QIODevice::ReadOnly);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    const double hash_seconds = hash_clock.elapsed() / 1000.0;

    // For example, 256 MiB in 2 s against 0.5 s of hashing gives 128 and 512 MiB/s, ratio 0.25.
    std::printf(
        "size_mib=%lld state=%s seconds=%.2f mib_per_s=%.1f hash_only_mib_per_s=%.1f ratio=%.2f\n",
        static_cast<long long>(mib), qPrintable(state), seconds, mib / seconds, mib / hash_seconds,
        (mib / seconds) / (mib / hash_seconds));
    viewer.shutdown();
    host.shutdown();
    return state == "done" ? 0 : 1;
}
