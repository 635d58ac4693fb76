// Sessions through the relay beside direct ones, on the same network namespaces (the test's
// NetLab, run as root): host and viewer as vurn-headless processes, the rendezvous service and
// coturn in the third namespace. For each path — direct, UDP lost between the two (the relay over
// UDP), all UDP lost (the relay over TCP), and only TLS to the relay left — prints the time from
// dial to the first complete picture and a file's rate from the viewer to the host.
//   bench_relay [--dials N] [--mb M] [--keep]
// Build it in a release build: sanitizers multiply every figure.

#include "host/private_x.h"
#include "session/e2e/headless_process.h"
#include "session/e2e/net_lab.h"
#include "session/e2e/x_desk.h"

#include "support/rendezvous.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace std::chrono_literals;
using e2e::Headless;
using e2e::NetLab;

namespace {

// A name given as the last argument has no value after it, so the loop stops one short and the
// fallback stands. The first occurrence wins, and atoi turns text that is not a number into 0.
int arg_int(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}

// A missing event gives NAN, which carries through the subtractions and shows up in the printed
// row instead of passing for a real time.
double at(const std::optional<QJsonObject>& e) {
    return e ? e->value("t_ms").toDouble() : NAN;
}

// Takes a copy, so sorting leaves the caller's dial order alone. An even count averages the two
// middle values: 900, 400, 500, 600 sorts to 400, 500, 600, 900 and gives 550.
double median(std::vector<double> v) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Random content cannot be compressed, so the rate counts bytes that really have to travel.
bool random_file(const QString& path, qint64 size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // The block may start uninitialized because each pass overwrites all of it before writing; its
    // size is a multiple of 4, so whole 32-bit words cover it.
    QByteArray block(1 << 20, Qt::Uninitialized);
    // The last write is cut to what is left: for 2.5 MiB the writes are 1, 1 and 0.5 MiB, then
    // left falls below zero and the loop ends.
    for (qint64 left = size; left > 0; left -= block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                              block.size() / 4);
        f.write(block.constData(), std::min<qint64>(left, block.size()));
    }
    return true;
}

// A row of the table and the NetLab step that sets the network up for it. The step returns false
// when it could not be applied, with the reason in lab.error().
struct Path {
    const char* name;
    bool (NetLab::*fault)();
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Line buffering lets each finished row appear at once even when stdout goes to a pipe or a
    // file; it has to be set before the first output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int dials = arg_int(argc, argv, "--dials", 3);
    const int mb = arg_int(argc, argv, "--mb", 50);
    if (const std::string why = NetLab::unusable(); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    // Locals are destroyed in reverse order, so the display and the lab declared here outlive the
    // service and both headless processes that run on them.
    testing_support::PrivateX x(1280, 720);
    NetLab lab;
    const QString secret = QStringLiteral("bench-relay-secret-0123456789");
    if (!x.ok() || !lab.ok() || !lab.start_relay(secret)) {
        std::fprintf(stderr, "%s %s\n", x.error().c_str(), lab.error().c_str());
        return 1;
    }
    QTemporaryDir tmp;
    // This flag takes no value, so arg_int cannot read it.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--keep") == 0) {
            tmp.setAutoRemove(false);
            std::printf("logs kept in %s\n", qPrintable(tmp.path()));
        }
    QFile secret_file(tmp.filePath(QStringLiteral("turn-secret")));
    secret_file.open(QIODevice::WriteOnly);
    secret_file.write(secret.toUtf8());
    // Closing flushes the secret to disk before the service, started next with this file's name,
    // can read it. It is the same secret the relay was started with.
    secret_file.close();
    const QString relay =
        QStringLiteral("%1:%2").arg(NetLab::relay_address()).arg(NetLab::RELAY_PORT);
    // The service is told of one relay reached in three ways, UDP and TCP on one port and TLS on
    // another, so that a way remains for each of the relayed rows below.
    testing_support::Rendezvous service(
        QStringLiteral(VURN_RENDEZVOUS),
        {QStringLiteral("--turn"), QStringLiteral("turn:%1?transport=udp").arg(relay),
         QStringLiteral("--turn"), QStringLiteral("turn:%1?transport=tcp").arg(relay),
         QStringLiteral("--turn"),
         QStringLiteral("turns:%1:%2?transport=tcp")
             .arg(NetLab::relay_address())
             .arg(NetLab::RELAY_TLS_PORT),
         QStringLiteral("--turn-secret-file"), secret_file.fileName()},
        lab.runner(NetLab::Side::Service), QStringLiteral("0.0.0.0"));
    if (!service.running()) {
        std::fprintf(stderr, "rendezvous did not start\n%s\n", qPrintable(service.log()));
        return 1;
    }
    {
        e2e::Desk desk(x.display());
        desk.fill(0, 0, 1280, 720, 0x2b3a55);
        desk.fill(100, 100, 600, 300, 0xd08020);
        desk.sync();
    }
    const auto start = [&](NetLab::Side side, const QStringList& args, const QString& name) {
        QStringList line = lab.runner(side);
        // Both addresses, as in the tests: the relay's UDP port is reached from the one towards
        // the service (libnice sends from a socket bound to its candidate's interface).
        line << QStringLiteral(VURN_HEADLESS) << QStringLiteral("--local-address")
             << NetLab::link_address(side) << QStringLiteral("--local-address")
             << NetLab::own_service_address(side) << QStringLiteral("--poll-ms")
             << QStringLiteral("300") << QStringLiteral("--save-dir")
             << tmp.filePath(name + QStringLiteral("-got")) << args;
        // The runner's words come first in the line, so its first word is the program to launch
        // and the rest, VURN_HEADLESS included, are arguments.
        const QString program = line.takeFirst();
        const QString base =
            QStringLiteral("http://%1:%2").arg(NetLab::service_address(side)).arg(service.port());
        return std::make_unique<Headless>(
            program, line,
            e2e::client_env(base, side == NetLab::Side::Host ? x.display() : QString()),
            tmp.filePath(name));
    };
    // The host must be online before the viewer starts, because the code to dial comes from its
    // online event.
    auto host = start(NetLab::Side::Host, {"--host", "--answer", "control"}, "host");
    const std::optional<QJsonObject> online = host->wait("online", {}, 30s);
    if (!online) {
        std::fprintf(stderr, "host not online\n%s\n", host->log().c_str());
        return 1;
    }
    // The viewer comes online once and then dials on each command, which keeps process start out
    // of the measured times.
    auto viewer =
        start(NetLab::Side::Viewer,
              {"--dial", online->value("code").toString(), "--dial-on-command"}, "viewer");
    if (!viewer->wait("online", {}, 30s)) {
        std::fprintf(stderr, "viewer not online\n%s\n", viewer->log().c_str());
        return 1;
    }
    const QString file = tmp.filePath(QStringLiteral("bench.bin"));
    random_file(file, qint64(mb) * 1024 * 1024);

    std::printf("network namespaces; relay coturn at %s; %d dials a path, a %d MB file viewer to "
                "host\n\n",
                qPrintable(relay), dials, mb);
    std::printf("%-22s %8s %12s %12s %10s\n", "path", "relayed", "picture med", "picture max",
                "file MB/s");
    const Path paths[] = {{"direct", &NetLab::mend},
                          {"relay, UDP", &NetLab::drop_udp},
                          {"relay, TCP only", &NetLab::drop_all_udp},
                          {"relay, TLS only", &NetLab::only_relay_tls}};
    int status = 0;
    for (const Path& path : paths) {
        if (!(lab.*path.fault)()) {
            std::fprintf(stderr, "%s\n", lab.error().c_str());
            return 1;
        }
        std::vector<double> pictures;
        bool relayed = false, failed = false;
        double rate = NAN;
        for (int d = 0; d < dials && !failed; ++d) {
            // Marks the end of the event list before the command goes out, so the waits below
            // cannot match the state or frame of an earlier dial.
            size_t from = viewer->events().size();
            const size_t host_from = host->events().size();
            viewer->send({{"cmd", "dial"}});
            const std::optional<QJsonObject> dial = viewer->wait("dial", {}, 30s, from);
            const std::optional<QJsonObject> active = viewer->wait(
                "state", [](auto& e) { return e.value("state") == QLatin1String("active"); }, 60s,
                from);
            const std::optional<QJsonObject> picture = viewer->wait("frame", {}, 30s, from);
            // A failed dial drops the rest of this path and its row, but the later paths still
            // run; the exit status stays 1.
            if (!dial || !active || !picture) {
                std::fprintf(stderr, "%s: no picture\n%s\n", path.name, viewer->log().c_str());
                failed = true;
                status = 1;
                break;
            }
            relayed = active->value("relayed").toBool();
            // Both stamps come from the viewer's own events, so no clocks of different processes
            // are compared.
            pictures.push_back(at(picture) - at(dial));
            // The file goes over the first session only; later dials add only picture times.
            if (d == 0) {
                const size_t files_from = viewer->events().size();
                viewer->send({{"cmd", "send_files"}, {"paths", QJsonArray{file}}});
                const auto named = [](const QJsonObject& e) {
                    return e.value("name") == QLatin1String("bench.bin");
                };
                const std::optional<QJsonObject> first =
                    viewer->wait("file", named, 30s, files_from);
                const std::optional<QJsonObject> done = viewer->wait(
                    "file",
                    [&](const QJsonObject& e) {
                        return named(e) && e.value("state") == QLatin1String("done");
                    },
                    600s, files_from);
                // Counted from the file's first event, not from the command. With 50 MB asked for,
                // 52.4 million bytes in 5000 ms give 10.5 MB/s. If either event is missing the
                // rate stays NAN.
                if (first && done)
                    rate = double(mb) * 1024 * 1024 / 1e6 / ((at(done) - at(first)) / 1000);
            }
            from = viewer->events().size();
            viewer->send({{"cmd", "end"}});
            viewer->wait("ended", {}, 20s, from);
            host->wait("ended", {}, 20s, host_from);
            // The condition never holds, so this is a fixed pause of 1.5 s between one session's
            // end and the next dial.
            testing_support::wait_for([] { return false; }, 1500ms);
        }
        if (!failed)
            std::printf("%-22s %8s %10.0fms %10.0fms %10.1f\n", path.name, relayed ? "yes" : "no",
                        median(pictures), *std::max_element(pictures.begin(), pictures.end()),
                        rate);
    }
    lab.mend();
    viewer->quit();
    host->quit();
    return status;
}
