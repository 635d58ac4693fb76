// Tiles only against the hybrid (video for large, lasting changes) on a shaped link: host and
// viewer as vurn-headless processes in network namespaces (the tests' NetLab, run as root), the
// link between them limited by vde2's wirefilter (default 10 Mbit/s each way, 15 ms each way:
// 30 ms round trip), the host on a 1920×1080 X server of this benchmark that plays the recorded
// scroll and move sequences at 15 frames a second, then a still screen. For each sequence and
// mode prints the viewer's complete pictures a second, the bit rate, and click-to-photon: from
// the viewer's click to the first picture that shows what the host drew in answer to it.
//   bench_video_link [--frames DIR] [--seconds S] [--mbit M] [--delay-ms D] [--keep]
//                    [--sequence scroll|move|still] [--mode tiles|hybrid] [--drop M]
// --drop M adds a scroll in three phases of S seconds each, the link at its rate, at M Mbit/s,
// and back, with the same figures and the PSNR of the viewer's pictures in each phase.
// DIR (default $VURN_FRAMES) holds scroll/, move/ and typing/. Build it in a release build.

#include "recorded_frames.h"

#include "host/private_x.h"
#include "session/e2e/headless_process.h"
#include "session/e2e/net_lab.h"
#include "session/e2e/x_desk.h"

#include "support/rendezvous.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using e2e::Headless;
using e2e::NetLab;
using testing_support::wait_for;

namespace {

const char* arg(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return nullptr;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const double at = p * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<size_t>(std::floor(at));
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// The recorded frames as images for the X server.
std::vector<QImage> images(const bench_support::Recording& rec) {
    std::vector<QImage> out;
    for (const auto& f : rec.frames)
        out.emplace_back(
            QImage(f.data(), rec.width, rec.height, rec.width * 4, QImage::Format_RGB32).copy());
    return out;
}

// Where the viewer clicks (a window that records it) and where the benchmark answers it with a
// colour (on the screen the sequence plays on, drawn again over every frame).
const QRect CLICK_WINDOW(1800, 40, 100, 60);
const QRect MARKER(1720, 40, 60, 60);

struct Figures {
    double fps = 0;
    double mbit = 0;
    double played_fps = 0;
    std::vector<double> photon;
    double video_share = 0;
    // Pictures the viewer saved while it ran, against the frames they show best.
    double psnr_min = NAN;
    double psnr_mean = NAN;
    // Each click: its send on the viewer, and when the benchmark drew its answer on the host's
    // screen.
    struct Click {
        int seq = 0;
        double sent = 0;
        double drawn = 0;
        double seen = 0;
    };
    std::vector<Click> clicks;
};

// One video picture as the host's debug lines tell it (steady clock milliseconds).
struct HostPicture {
    std::uint64_t id = 0;
    double grab = 0, encode = 0, encoded = 0, sent = 0;
    long long bytes = 0, queued = 0;
    int rate = 0;
};

struct HostTrace {
    std::vector<HostPicture> pictures;
    std::vector<double> inputs; // mouse input injected
};

HostTrace host_trace(const std::string& log) {
    HostTrace out;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        HostPicture p;
        unsigned long long id = 0;
        double fps = 0;
        double t = 0;
        if (const auto k = line.find("video: picture "); k != std::string::npos) {
            if (std::sscanf(line.c_str() + k,
                            "video: picture %llu grab %lf encode %lf at %lf sent %lf bytes %lld "
                            "queued %lld rate %d fps %lf",
                            &id, &p.grab, &p.encode, &p.encoded, &p.sent, &p.bytes, &p.queued,
                            &p.rate, &fps) == 9) {
                p.id = id;
                out.pictures.push_back(p);
            }
        } else if (const auto k2 = line.find("stream: tiles "); k2 != std::string::npos) {
            if (std::sscanf(line.c_str() + k2,
                            "stream: tiles %llu grab %lf encoded %lf sent %lf bytes %lld", &id,
                            &p.grab, &p.encoded, &p.sent, &p.bytes) == 5) {
                p.id = id;
                p.encode = p.grab; // the grab's time includes the tiles' encoding
                out.pictures.push_back(p);
            }
        } else if (const auto m = line.find("stream: input mouse at "); m != std::string::npos) {
            if (std::sscanf(line.c_str() + m, "stream: input mouse at %lf", &t) == 1)
                out.inputs.push_back(t);
        }
    }
    return out;
}

// Medians of where each click's time went, from the viewer's send to the picture showing its
// answer: to the host, the benchmark's own answer, the wait for a grab, grab and comparison,
// encoding, the link (queue, transmission, delay) up to the picture's first packet, the rest of
// the picture's packets, and decoding.
void print_breakdown(const Figures& f, const HostTrace& host,
                     const std::vector<QJsonObject>& frames) {
    std::vector<double> up, answer, wait, grab, encode, link, rest, decode, bytes, queued;
    for (const Figures::Click& c : f.clicks) {
        if (c.seen <= 0 || c.drawn <= 0)
            continue;
        const auto in = std::lower_bound(host.inputs.begin(), host.inputs.end(), c.sent);
        const auto pic = std::find_if(host.pictures.begin(), host.pictures.end(),
                                      [&](const HostPicture& p) { return p.grab >= c.drawn; });
        if (in == host.inputs.end() || pic == host.pictures.end())
            continue;
        const auto frame = std::find_if(frames.begin(), frames.end(), [&](const QJsonObject& o) {
            return static_cast<std::uint64_t>(o.value("frame").toDouble()) >= pic->id &&
                   o.value("t_ms").toDouble() >= pic->sent;
        });
        if (frame == frames.end())
            continue;
        const double first = frame->value("first_ms").toDouble();
        const double done = frame->value("t_ms").toDouble();
        const double dec = frame->value("decode_ms").toDouble();
        up.push_back(*in - c.sent);
        if (std::getenv("VURN_BENCH_CLICKS"))
            std::printf("  click %d: up %.0f answer %.0f wait %.0f grab %.0f enc %.0f link %.0f "
                        "rest %.0f dec %.0f kb %.0f q %.0f total %.0f\n",
                        c.seq, *in - c.sent, c.drawn - *in, pic->grab - c.drawn,
                        pic->encode - pic->grab, pic->encoded - pic->encode, first - pic->encoded,
                        done - first - dec, dec, pic->bytes / 1000.0, pic->queued / 1000.0,
                        c.seen - c.sent);
        answer.push_back(c.drawn - *in);
        wait.push_back(pic->grab - c.drawn);
        grab.push_back(pic->encode - pic->grab);
        encode.push_back(pic->encoded - pic->encode);
        link.push_back(first - pic->encoded);
        rest.push_back(done - first - dec);
        decode.push_back(dec);
        bytes.push_back(static_cast<double>(pic->bytes) / 1000);
        queued.push_back(static_cast<double>(pic->queued) / 1000);
    }
    if (up.empty())
        return;
    std::printf("        where it went (p50 ms, %zu clicks): to host %.0f, answer drawn %.0f, "
                "grab wait %.0f, grab %.0f, encode %.0f, link to first packet %.0f, rest of "
                "picture %.0f, decode %.0f; picture %.0f KB, queued before it %.0f KB\n",
                up.size(), percentile(up, 0.5), percentile(answer, 0.5), percentile(wait, 0.5),
                percentile(grab, 0.5), percentile(encode, 0.5), percentile(link, 0.5),
                percentile(rest, 0.5), percentile(decode, 0.5), percentile(bytes, 0.5),
                percentile(queued, 0.5));
}

std::pair<double, double> scores(const std::vector<QString>& paths,
                                 const std::vector<QImage>& frames);

// Plays `frames` for `seconds` with a click now and then; with `save_dir` the viewer saves a
// complete picture every half second for the figures' PSNR. `tail`: a still half second after
// it, so that the last pictures arrive; without it the next run continues the motion.
Figures run(Headless& viewer, e2e::Desk& desk, e2e::Recorder& recorder,
            const std::vector<QImage>& frames, double seconds, const QString& save_dir = {},
            bool tail = true) {
    Figures out;
    std::vector<QString> saved;
    static int saves = 0;
    const size_t from = viewer.events().size();
    viewer.send({{"cmd", "stats"}});
    const auto before = viewer.wait("stats", {}, 5s, from);
    const double t0 = e2e::monotonic_ms();
    const double step = 1000.0 / 15;
    int played = 0;
    int clicks = 0;
    std::uint32_t marker = 0x202020; // the answer to the last click that arrived
    std::uint32_t answer = marker;   // to the click on its way
    const size_t clicks_before = recorder.clicks().size();
    double next_click = t0 + 500;
    bool waiting = false; // a click is on its way to the host
    while (e2e::monotonic_ms() - t0 < seconds * 1000) {
        // The marker inside the frame itself, so that no grab ever finds it half drawn.
        QImage frame = frames[static_cast<size_t>(played) % frames.size()];
        frame.detach();
        QPainter(&frame).fillRect(MARKER, QColor::fromRgb(marker));
        desk.put(0, 0, frame);
        desk.sync();
        ++played;
        if (!save_dir.isEmpty() && played > 8 && played % 7 == 0) {
            saved.push_back(save_dir + QStringLiteral("/run-%1.png").arg(saves++));
            viewer.send({{"cmd", "save"}, {"next", true}, {"path", saved.back()}});
        }
        const double due = t0 + played * step;
        if (!waiting && e2e::monotonic_ms() >= next_click) {
            // The next colour, watched for on the viewer, then the click that asks for it.
            ++clicks;
            const std::uint32_t colour = clicks % 2 ? 0xff2050 : 0x20c0ff;
            viewer.send({{"cmd", "watch"},
                         {"x", MARKER.center().x()},
                         {"y", MARKER.center().y()},
                         {"rgb", static_cast<qint64>(0xff000000u | colour)},
                         {"seq", clicks}});
            const QPoint at = CLICK_WINDOW.center();
            viewer.send(
                {{"cmd", "send"},
                 {"msg",
                  QJsonObject{
                      {"t", "mouse"}, {"a", "down"}, {"b", 1}, {"x", at.x()}, {"y", at.y()}}}});
            viewer.send(
                {{"cmd", "send"},
                 {"msg",
                  QJsonObject{{"t", "mouse"}, {"a", "up"}, {"b", 1}, {"x", at.x()}, {"y", at.y()}}},
                 {"report", true},
                 {"seq", clicks}});
            waiting = true;
            answer = colour; // drawn once the click has reached the host's window
            out.clicks.push_back({clicks, 0, 0, 0});
        }
        // Until the next frame is due: a click that arrived is answered at once.
        wait_for(
            [&] {
                if (waiting && recorder.clicks().size() >= clicks_before + clicks) {
                    marker = answer;
                    desk.fill(MARKER.x(), MARKER.y(), MARKER.width(), MARKER.height(), marker);
                    desk.sync();
                    out.clicks.back().drawn = e2e::monotonic_ms();
                    waiting = false;
                    next_click = e2e::monotonic_ms() + 700;
                }
                return e2e::monotonic_ms() >= due;
            },
            std::chrono::milliseconds(static_cast<int>(std::max(1.0, due - e2e::monotonic_ms()))));
    }
    const double t1 = e2e::monotonic_ms();
    wait_for([] { return false; }, tail ? 500ms : 100ms);
    const size_t end = viewer.events().size();
    viewer.send({{"cmd", "stats"}});
    const auto after = viewer.wait("stats", {}, 5s, end);
    int pictures = 0, video = 0;
    for (const QJsonObject& f : viewer.all("frame")) {
        const double t = f.value("t_ms").toDouble();
        if (t < t0 || t > t1)
            continue;
        ++pictures;
        video += f.value("video").toBool() ? 1 : 0;
    }
    out.fps = pictures / ((t1 - t0) / 1000);
    out.played_fps = played / ((t1 - t0) / 1000);
    out.video_share = pictures ? double(video) / pictures : 0;
    if (before && after)
        out.mbit = (after->value("bytes").toDouble() - before->value("bytes").toDouble()) * 8 /
                   1e6 / ((t1 - t0 + (tail ? 500 : 100)) / 1000);
    // Each click's send against the picture that showed its answer.
    for (const QJsonObject& s : viewer.all("sent")) {
        if (s.value("t_ms").toDouble() < t0)
            continue;
        const int seq = s.value("seq").toInt();
        for (const QJsonObject& seen : viewer.all("seen"))
            if (seen.value("seq").toInt() == seq && seen.value("t_ms").toDouble() >= t0) {
                out.photon.push_back(seen.value("t_ms").toDouble() - s.value("at_ms").toDouble());
                for (Figures::Click& c : out.clicks)
                    if (c.seq == seq) {
                        c.sent = s.value("at_ms").toDouble();
                        c.seen = seen.value("t_ms").toDouble();
                    }
                break;
            }
    }
    if (!saved.empty())
        std::tie(out.psnr_min, out.psnr_mean) = scores(saved, frames);
    return out;
}

// RGB PSNR of a picture against a frame, outside `skip`.
double psnr(const QImage& a, const QImage& b, const QRect& skip) {
    double sum = 0;
    qint64 n = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            if (skip.contains(x, y))
                continue;
            for (const int d : {qRed(pa[x]) - qRed(pb[x]), qGreen(pa[x]) - qGreen(pb[x]),
                                qBlue(pa[x]) - qBlue(pb[x])})
                sum += double(d) * d;
            n += 3;
        }
    }
    const double mse = n ? sum / static_cast<double>(n) : 0;
    return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The sequence played again with the viewer saving complete pictures now and then; each
// against the recorded frame it matches best (the answer's square and the window that takes the
// clicks left out): min and mean.
std::pair<double, double> quality(Headless& viewer, e2e::Desk& desk,
                                  const std::vector<QImage>& frames, double seconds,
                                  const QString& dir) {
    const double t0 = e2e::monotonic_ms();
    const double step = 1000.0 / 15;
    int played = 0, asked = 0;
    std::vector<QString> paths;
    while (e2e::monotonic_ms() - t0 < seconds * 1000) {
        desk.put(0, 0, frames[static_cast<size_t>(played) % frames.size()]);
        desk.sync();
        ++played;
        if (played > 15 && played % 7 == 0) {
            const QString path = dir + QStringLiteral("/seen-%1.png").arg(asked++);
            viewer.send({{"cmd", "save"}, {"next", true}, {"path", path}});
            paths.push_back(path);
        }
        const double due = t0 + played * step;
        wait_for(
            [&] { return e2e::monotonic_ms() >= due; },
            std::chrono::milliseconds(static_cast<int>(std::max(1.0, due - e2e::monotonic_ms()))));
    }
    wait_for([] { return false; }, 500ms);
    return scores(paths, frames);
}

std::pair<double, double> scores(const std::vector<QString>& paths,
                                 const std::vector<QImage>& frames) {
    std::vector<double> scores;
    for (const QString& path : paths) {
        const QImage seen = QImage(path).convertToFormat(QImage::Format_RGB32);
        if (seen.isNull() || seen.size() != frames.front().size())
            continue;
        double best = 0;
        for (const QImage& f : frames)
            best = std::max(best, psnr(seen, f, MARKER.united(CLICK_WINDOW)));
        scores.push_back(best);
    }
    if (scores.empty())
        return {NAN, NAN};
    double mean = 0;
    for (const double v : scores)
        mean += v;
    return {*std::min_element(scores.begin(), scores.end()),
            mean / static_cast<double>(scores.size())};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QString dir = arg(argc, argv, "--frames") ? QString::fromLocal8Bit(arg(argc, argv, "--frames"))
                                              : qEnvironmentVariable("VURN_FRAMES");
    const double seconds =
        arg(argc, argv, "--seconds") ? std::atof(arg(argc, argv, "--seconds")) : 8;
    const double mbit = arg(argc, argv, "--mbit") ? std::atof(arg(argc, argv, "--mbit")) : 10;
    const int delay = arg(argc, argv, "--delay-ms") ? std::atoi(arg(argc, argv, "--delay-ms")) : 15;
    // With --drop M, a scroll on which the link falls to M Mbit/s and comes back.
    const double drop = arg(argc, argv, "--drop") ? std::atof(arg(argc, argv, "--drop")) : 0;
    if (dir.isEmpty()) {
        std::fprintf(stderr, "bench_video_link: --frames DIR or VURN_FRAMES (scroll/, move/)\n");
        return 2;
    }
    if (const std::string why = NetLab::unusable(); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    struct Sequence {
        const char* name;
        std::vector<QImage> frames;
    };
    // --sequence NAME and --mode tiles|hybrid run only that one.
    const char* only_sequence = arg(argc, argv, "--sequence");
    const char* only_mode = arg(argc, argv, "--mode");
    const auto wanted = [&](const char* name) {
        return !only_sequence || std::strcmp(only_sequence, name) == 0;
    };
    std::vector<Sequence> sequences;
    for (const char* name : {"scroll", "move"})
        if (wanted(name))
            sequences.push_back({name, images(bench_support::load_recording(dir + "/" + name))});
    // The base line: a still screen (the typing sequence's first frame), only the answer changes.
    if (wanted("still"))
        sequences.push_back(
            {"still", {images(bench_support::load_recording(dir + "/typing")).front()}});

    testing_support::PrivateX x(1920, 1080);
    e2e::LinkShape shape;
    shape.delay_ms = delay;
    shape.bytes_per_s = static_cast<int>(mbit * 1e6 / 8);
    NetLab lab(shape);
    if (!x.ok() || !lab.ok()) {
        std::fprintf(stderr, "%s %s\n", x.error().c_str(), lab.error().c_str());
        return 1;
    }
    QTemporaryDir tmp;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--keep") == 0) {
            tmp.setAutoRemove(false);
            std::printf("logs kept in %s\n", qPrintable(tmp.path()));
        }
    testing_support::Rendezvous service(QStringLiteral(VURN_RENDEZVOUS), {},
                                        lab.runner(NetLab::Side::Service),
                                        QStringLiteral("0.0.0.0"));
    if (!service.running()) {
        std::fprintf(stderr, "rendezvous did not start\n%s\n", qPrintable(service.log()));
        return 1;
    }
    e2e::Desk desk(x.display());
    e2e::Recorder recorder(x.display(), CLICK_WINDOW);
    if (!desk.ok() || !recorder.error().isEmpty()) {
        std::fprintf(stderr, "no desk: %s\n", qPrintable(recorder.error()));
        return 1;
    }
    const auto start = [&](NetLab::Side side, const QStringList& args, const QString& name) {
        QStringList line = lab.runner(side);
        line << QStringLiteral(VURN_HEADLESS) << QStringLiteral("--local-address")
             << NetLab::link_address(side) << QStringLiteral("--poll-ms") << QStringLiteral("300")
             << args;
        const QString program = line.takeFirst();
        const QString base =
            QStringLiteral("http://%1:%2").arg(NetLab::service_address(side)).arg(service.port());
        QProcessEnvironment env =
            e2e::client_env(base, side == NetLab::Side::Host ? x.display() : QString());
        // The host's timing lines, for the breakdown of click-to-photon.
        if (side == NetLab::Side::Host)
            env.insert(QStringLiteral("QT_LOGGING_RULES"),
                       QStringLiteral("video.debug=true\nstream.debug=true"));
        return std::make_unique<Headless>(program, line, env, tmp.filePath(name));
    };
    std::printf(
        "link %.1f Mbit/s each way, %d ms each way; sequences played at 15 fps for %.0f s\n\n",
        mbit, delay, seconds);
    std::printf("%-7s %-7s %8s %8s %9s %8s %10s %10s %7s\n", "screen", "mode", "played", "fps",
                "Mbit/s", "video", "photon p50", "photon p90", "clicks");
    int status = 0;
    for (const bool hybrid : {false, true}) {
        const QString mode = hybrid ? QStringLiteral("hybrid") : QStringLiteral("tiles");
        if (only_mode && mode != QLatin1String(only_mode))
            continue;
        auto host = start(NetLab::Side::Host, {"--host", "--answer", "control"}, "host-" + mode);
        const std::optional<QJsonObject> online = host->wait("online", {}, 30s);
        if (!online) {
            std::fprintf(stderr, "host not online\n%s\n", host->log().c_str());
            return 1;
        }
        QStringList viewer_args{"--dial", online->value("code").toString()};
        if (!hybrid)
            viewer_args << "--no-video";
        auto viewer = start(NetLab::Side::Viewer, viewer_args, "viewer-" + mode);
        if (!viewer->wait("frame", {}, 60s)) {
            std::fprintf(stderr, "no picture\n%s\n%s\n", viewer->log().c_str(),
                         host->log().c_str());
            return 1;
        }
        for (const Sequence& seq : sequences) {
            const Figures f = run(*viewer, desk, recorder, seq.frames, seconds);
            std::printf("%-7s %-7s %8.1f %8.1f %9.2f %7.0f%% %8.0fms %8.0fms %7zu\n", seq.name,
                        qPrintable(mode), f.played_fps, f.fps, f.mbit, f.video_share * 100,
                        percentile(f.photon, 0.5), percentile(f.photon, 0.9), f.photon.size());
            if (hybrid && std::strcmp(seq.name, "scroll") == 0) {
                const auto [low, mean] = quality(*viewer, desk, seq.frames, 4, tmp.path());
                std::printf("        picture quality during the scroll: PSNR min %.1f dB, mean "
                            "%.1f dB\n",
                            low, mean);
            }
            print_breakdown(
                f,
                host_trace(testing_support::read_text(tmp.filePath("host-" + mode + "/stderr.log"))
                               .toStdString()),
                viewer->all("frame"));
            if (f.photon.empty())
                status = 1;
            wait_for([] { return false; }, 1500ms);
        }
        if (drop > 0) {
            // The link drops under a running scroll and comes back: frame rate, bit rate,
            // quality and click-to-photon in each phase.
            const std::vector<QImage> scroll =
                images(bench_support::load_recording(dir + "/scroll"));
            const double phases[] = {mbit, drop, mbit};
            for (int i = 0; i < 3; ++i) {
                if (!lab.set_bandwidth(static_cast<int>(phases[i] * 1e6 / 8))) {
                    std::fprintf(stderr, "the link's bandwidth did not change\n");
                    return 1;
                }
                const Figures f = run(*viewer, desk, recorder, scroll, seconds, tmp.path(), i == 2);
                std::printf("drop    %-7s %4.0fMbit %8.1f %9.2f %7.0f%% %8.0fms %8.0fms %7zu  "
                            "PSNR min %.1f mean %.1f dB\n",
                            qPrintable(mode), phases[i], f.fps, f.mbit, f.video_share * 100,
                            percentile(f.photon, 0.5), percentile(f.photon, 0.9), f.photon.size(),
                            f.psnr_min, f.psnr_mean);
            }
            if (!lab.set_bandwidth(static_cast<int>(mbit * 1e6 / 8)))
                return 1;
        }
        viewer->quit();
        host->quit();
        wait_for([] { return false; }, 1000ms);
    }
    return status;
}
