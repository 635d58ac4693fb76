// One large file from host to viewer between two processes on loopback, through the whole path:
// two peer connections, PeerFileChannel and FileLink with SHA-256 on both sides. First alone, then
// while the host streams recorded 1920x1080 screens on "frame": the real Grabber and encoder over
// the recordings at the "balanced" preset's pace, with the stream loop's congestion back-off.
// Prints MB/s (10^6 bytes) and MiB/s, the CPU of each process over the transfer's wall time, the
// ratio to `sha256sum` of the same file, the share of CPU time the hypervisor took away from this
// machine (steal: a contended host slows the run without our code changing), and the frame rate
// the viewer receives before, during and after the transfer.
//   bench_transfer_2proc [--mib N] [--frames DIR] [--settle SECONDS]
// DIR (default $VURN_FRAMES) holds folders of equally sized PNG screenshots (typing/, scroll/,
// move/), played in a loop; without it the stream part is skipped.

#include "recorded_frames.h"
#include "two_process.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "host/capture.h"
#include "link/peer.h"
#include "link/protocol.h"
#include "session/peer_file_channel.h"
#include "transfer/file_link.h"
#include "transfer/sha256.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using bench_support::cpu_seconds;
using bench_support::ParentLines;
using Clock = std::chrono::steady_clock;

// Sizes and MiB/s figures use this unit, while MB/s figures divide by 1e6: 100 MiB are 104,857,600
// bytes, or about 104.9 MB.
constexpr qint64 MIB = 1024 * 1024;

// Ends the run loudly; thrown, so that the temporary folder and the child still go away.
[[noreturn]] void fail(const QString& text) {
    throw std::runtime_error(text.toStdString());
}

// Runs a real event loop (no busy polling, so the CPU figures stay honest) until `ready`.
bool wait_until(const std::function<bool()>& ready, int timeout_ms) {
    // A condition that already holds returns without entering an event loop.
    if (ready())
        return true;
    QEventLoop loop;
    QTimer poll;
    QElapsedTimer clock;
    clock.start();
    bool ok = false;
    // Each tick tests the condition before the time limit, so one that comes true on the last tick
    // still counts as success. The slots that change the condition run inside this same loop,
    // between the ticks.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (ready()) {
            ok = true;
            loop.quit();
        } else if (clock.elapsed() > timeout_ms) {
            loop.quit();
        }
    });
    // A change is noticed about 2 ms late at worst when the loop is idle, which is small against
    // transfers that take seconds.
    poll.start(2);
    loop.exec();
    return ok;
}

// Lets events run for `ms` milliseconds.
void pump_for(int ms) {
    // The condition never holds, so the wait always ends through its time limit and the result
    // carries no information.
    wait_until([] { return false; }, ms);
}

// Both processes rely on this list: the sender reports "end" on such a state and the viewer stops
// waiting on it. A final state left out here would keep a transfer waiting until its time limit.
bool is_final(const QString& state) {
    return state == "done" || state == "error" || state == "cancelled" || state == "rejected";
}

// ------------------------------------------------------------------------------------------------
// The sending process: the host side. Streams on "stream on", sends a file on "send <path>".

bench_support::Recording load_sequences(const QString& root) {
    bench_support::Recording all;
    // Sorting by name gives the same playback order on each run.
    QStringList dirs = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // A folder without subfolders is taken as one sequence itself, because "." resolves to the
    // root.
    if (dirs.isEmpty())
        dirs = {QStringLiteral(".")};
    for (const QString& name : dirs) {
        bench_support::Recording rec = bench_support::load_recording(QDir(root).filePath(name));
        // The first sequence sets the size and the others must match it, since all frames end up
        // in one recording that has a single width and height.
        if (all.frames.empty()) {
            all.width = rec.width;
            all.height = rec.height;
        } else if (rec.width != all.width || rec.height != all.height) {
            throw std::runtime_error("sequences of different sizes in " + root.toStdString());
        }
        for (auto& f : rec.frames)
            all.frames.push_back(std::move(f));
    }
    return all;
}

// The host's stream loop over recorded screens: grab once per preset period, skip the pass
// (30 ms) while "frame" is congested, send every tile.
class StreamLoop {
public:
    // Only references are kept, so the peer and the recording must outlive this object. run_sender
    // declares it after both, which means it is destroyed, and its thread joined, before them.
    StreamLoop(rtc::Peer& peer, const bench_support::Recording& rec) : m_peer(peer), m_rec(rec) {}
    ~StreamLoop() { stop(); }

    // A thread that is still joinable makes a second "stream on" do nothing. The flag is set
    // before the thread is created; otherwise run() could find it false and return at once.
    void start() {
        if (m_thread.joinable())
            return;
        m_running = true;
        m_thread = std::thread([this] { run(); });
    }
    // Clears the flag and then waits for the pass in progress, including its sleep. The thread is
    // joined only if there is one, so the destructor may call this again after an explicit stop.
    void stop() {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Builds the line that Viewer::on_child reads by position: frames, bytes, congested passes,
    // grabs, grab microseconds. The order must match there. The counters are never reset, so a
    // rate comes from the difference between two such lines.
    QByteArray stats() const {
        return "stats " + QByteArray::number(m_frames.load()) + ' ' +
               QByteArray::number(m_bytes.load()) + ' ' + QByteArray::number(m_congested.load()) +
               ' ' + QByteArray::number(m_grabs.load()) + ' ' +
               QByteArray::number(m_grab_us.load());
    }

private:
    // Body of the streaming thread. The grabber is created, used and closed here, so it never
    // crosses to another thread.
    void run() {
        capture::Grabber grabber(std::make_unique<bench_support::PlaybackSource>(m_rec, true), 1,
                                 QStringLiteral("balanced"));
        while (m_running) {
            // The period follows the grabber's current quality on each pass. A preset of 20 fps
            // would give 0.05 s.
            const auto period =
                std::chrono::duration<double>(1.0 / capture::preset(grabber.quality).fps);
            const auto t0 = Clock::now();
            // Tested before the grab, so no time goes into encoding a picture while the channel is
            // backed up. Such a pass counts as congested, not as a grab.
            if (m_peer.congested()) {
                ++m_congested;
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                continue;
            }
            capture::Tiles tiles;
            try {
                tiles = grabber.grab();
            } catch (const std::exception& e) {
                // The viewer does not know this line as a report, so on_child prints it to stderr.
                // The pause keeps a lasting failure from flooding the pipe.
                ParentLines::send(QByteArray("grab: ") + e.what());
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                continue;
            }
            // Only the time of grab() is added; building and sending the packets comes later and
            // is not part of the average.
            m_grab_us +=
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
            ++m_grabs;
            for (const auto& [info, data] : tiles) {
                const QByteArray packet = capture::packet(info, data);
                m_peer.send_frame(packet);
                m_bytes += packet.size();
            }
            // A grab that yields no tiles raises the grab count but not the frame count, so a
            // still picture lowers the sent frame rate and not the number of grabs.
            if (!tiles.empty())
                ++m_frames;
            // Sleeping until a point in time counts the work as part of the period: with a 50 ms
            // period and 20 ms of work, 30 ms remain. If the work took longer than the period,
            // this returns at once.
            std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(period));
        }
        grabber.close();
    }

    rtc::Peer& m_peer;
    const bench_support::Recording& m_rec;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    // The streaming thread writes these while the "stats" command reads them from outside that
    // thread, hence the atomics.
    std::atomic<qint64> m_frames{0}, m_bytes{0}, m_congested{0}, m_grabs{0}, m_grab_us{0};
};

// Driven by text lines from the viewer. It answers with "ready", "start <cpu>", "end <state> <cpu>
// <reason>" and "stats ...", besides the connection descriptions. Viewer::on_child is the other
// end of this protocol, so a change of format must be made in both places.
int run_sender(const QString& frames_dir) {
    bench_support::Recording rec;
    // Without a folder the recording stays empty, and "stream on" then does nothing.
    if (!frames_dir.isEmpty())
        rec = load_sequences(frames_dir);

    rtc::Peer peer(QJsonArray{}, bench_support::loopback_options());
    auto channel = std::make_shared<PeerFileChannel>(peer);
    files::FileLinkOptions options;
    options.save_dir = [] { return QDir::tempPath(); }; // this side only sends
    auto owned_link = std::make_unique<files::FileLink>(channel, QStringLiteral("host"), options);
    files::FileLink& link = *owned_link;
    link.set_enabled(true);
    StreamLoop stream(peer, rec);

    bench_support::send_descriptions(peer, &ParentLines::send);
    QObject::connect(&link, &files::FileLink::ready_changed, &link, [](bool ready) {
        if (ready)
            ParentLines::send("ready");
    });
    // Reports only outgoing transfers that reached a final state. The CPU time is read here, at
    // the end, so that the viewer can subtract the "start" value. The reason goes last because it
    // may contain spaces.
    QObject::connect(&link, &files::FileLink::changed, &link, [](const QJsonObject& s) {
        const QString state = s.value("state").toString();
        if (s.value("dir").toString() == "out" && is_final(state))
            ParentLines::send("end " + state.toUtf8() + ' ' +
                              QByteArray::number(cpu_seconds(), 'f', 6) + ' ' +
                              s.value("reason").toString().toUtf8());
    });
    const ParentLines parent([&](const QByteArray& line) {
        // Descriptions share the pipe with the commands, so they are picked out first.
        if (bench_support::take_description(peer, line))
            return;
        if (line.startsWith("send ")) {
            // Read before send_files, so that the work done inside that call is part of the host's
            // CPU figure.
            ParentLines::send("start " + QByteArray::number(cpu_seconds(), 'f', 6));
            const QStringList errors = link.send_files({QString::fromUtf8(line.mid(5))});
            // Errors returned here are reported as an "end" line too, so that the viewer stops at
            // once instead of waiting for a transfer that did not start.
            if (!errors.isEmpty())
                ParentLines::send("end error " + QByteArray::number(cpu_seconds(), 'f', 6) + ' ' +
                                  errors.join(' ').toUtf8());
        } else if (line == "stream on") {
            if (!rec.frames.empty())
                stream.start();
        } else if (line == "stream off") {
            stream.stop();
        } else if (line == "stats") {
            ParentLines::send(stream.stats());
        }
    });
    const int rc = QCoreApplication::exec();
    // The streaming thread calls into the peer, so it is joined before the teardown begins.
    stream.stop();
    // The session's order: the engine ends on the network thread before the peer goes.
    owned_link.reset();
    aio::call([] {}).waitForFinished();
    return rc;
}

// ------------------------------------------------------------------------------------------------
// The receiving process: the viewer side; prepares the file, times sha256sum, runs the phases.

struct Hashed {
    QString hex;
    // Wall time; for sha256sum it includes starting the process.
    double seconds = 0;
};

// Gives both the reference digest for the content checks and the speed that transfers are compared
// with. It blocks for up to ten minutes (600,000 ms) and throws on a timeout or a nonzero exit
// code.
Hashed sha256sum(const QString& path) {
    QElapsedTimer clock;
    clock.start();
    QProcess p;
    p.start(QStringLiteral("sha256sum"), {path});
    if (!p.waitForFinished(600000) || p.exitCode() != 0)
        fail("sha256sum " + path + ": " + QString::fromLocal8Bit(p.readAllStandardError()));
    const double seconds = clock.nsecsElapsed() / 1e9;
    // The tool prints 64 hex digits followed by the file name; only the digits are kept.
    return {QString::fromLatin1(p.readAllStandardOutput().left(64)), seconds};
}

// The engine's own hashing of the file alone: FILE_CHUNK reads into files::Sha256, one thread.
Hashed engine_hash(const QString& path) {
    QElapsedTimer clock;
    clock.start();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail("cannot read " + path);
    files::Sha256 hash;
    QByteArray data(protocol::FILE_CHUNK, Qt::Uninitialized);
    // The last read may be shorter than the buffer, so n bytes are hashed and not the whole
    // buffer. A read error ends the loop as well; the digest of the partial data then fails the
    // comparison in run_viewer.
    for (qint64 n; (n = file.read(data.data(), data.size())) > 0;)
        hash.add(data.constData(), n);
    return {hash.hex(), clock.nsecsElapsed() / 1e9};
}

// Writes `mib` blocks of 1 MiB each. The generator starts from a fixed value, so the file has the
// same content on each run, and its state carries on from block to block, so the blocks are not
// copies of one another.
void write_source(const QString& path, qint64 mib) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail("cannot create " + path);
    // 131,072 words of 8 bytes make 1 MiB.
    std::vector<std::uint64_t> block(MIB / 8);
    // The start value must not be zero: xorshift would then produce nothing but zeros.
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (qint64 i = 0; i < mib; ++i) {
        for (auto& w : block) { // xorshift64: incompressible, cheap
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        if (file.write(reinterpret_cast<const char*>(block.data()), MIB) != MIB)
            fail("cannot write " + path);
    }
}

// Arrival times of the frames at the viewer, in ascending order because they are appended as they
// come. The three queries cut spans out of this one list, so the phases need no counters of their
// own.
struct Frames {
    std::vector<double> at; // seconds since the start of the run, one per completed frame
    QElapsedTimer clock;

    qint64 count_between(double t0, double t1) const {
        // The end is left out, so a frame on the border of two adjoining spans is counted once.
        return std::count_if(at.begin(), at.end(), [&](double t) { return t >= t0 && t < t1; });
    }
    // The longest time without a completed frame inside [t0, t1].
    double longest_gap(double t0, double t1) const {
        // The edges of the span count as well: frames at 1.0 and 1.4 in a span from 0 to 2 give
        // gaps of 1.0, 0.4 and 0.6 s, so the result is 1.0. With no frame at all it is the whole
        // span.
        double last = t0, gap = 0;
        for (double t : at)
            if (t >= t0 && t < t1) {
                gap = std::max(gap, t - last);
                last = t;
            }
        return std::max(gap, t1 - last);
    }
    // The fewest frames in any whole second of [t0, t1].
    qint64 slowest_second(double t0, double t1) const {
        // Stays -1 when the span holds no whole second; print_stream shows "n/a" for spans shorter
        // than that.
        qint64 fewest = -1;
        // A rest at the end is dropped: a span of 2.5 s is judged by its first two seconds,
        // because a partial second would look too slow.
        for (double s = t0; s + 1 <= t1; s += 1) {
            const qint64 n = count_between(s, s + 1);
            fewest = fewest < 0 ? n : std::min(fewest, n);
        }
        return fewest;
    }
};

// UDP drop counters of this network namespace (every process in it, not only this run).
struct UdpDrops {
    // The kernel's counters are running totals, so transfer() takes one reading before and one
    // after and keeps the difference.
    qint64 in_errors = 0, rcvbuf = 0, sndbuf = 0;
    static UdpDrops now() {
        QFile f(QStringLiteral("/proc/net/snmp"));
        UdpDrops d;
        // Without the file all counters stay zero, and so does the difference.
        if (!f.open(QIODevice::ReadOnly))
            return d;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            // The kernel writes two lines per protocol, names first and values second, with the
            // same prefix. The colon and the space keep "UdpLite:" from matching.
            if (!lines[i].startsWith("Udp: ") || !lines[i + 1].startsWith("Udp: "))
                continue;
            const QList<QByteArray> names = lines[i].simplified().split(' ');
            const QList<QByteArray> values = lines[i + 1].simplified().split(' ');
            // Values are found by column name, so the order of the columns does not matter. Index
            // 0 is the prefix. "Udp: InDatagrams NoPorts InErrors" over "Udp: 10 0 3" gives
            // in_errors = 3.
            for (qsizetype k = 1; k < names.size() && k < values.size(); ++k) {
                if (names[k] == "InErrors")
                    d.in_errors = values[k].toLongLong();
                else if (names[k] == "RcvbufErrors")
                    d.rcvbuf = values[k].toLongLong();
                else if (names[k] == "SndbufErrors")
                    d.sndbuf = values[k].toLongLong();
            }
            break;
        }
        return d;
    }
};

// One "stats" line from the host, decoded. These are totals since the sender started; only
// differences between two of them describe a phase.
struct StreamStats {
    qint64 frames = 0, bytes = 0, congested = 0, grabs = 0, grab_us = 0;
};

// Figures of one transfer, filled by Viewer::transfer. The CPU values are seconds of CPU time and
// turn into percentages only when divided by `seconds`.
struct Run {
    double seconds = 0;
    double cpu_viewer = 0;
    double cpu_host = 0;
    double t0 = 0, t1 = 0;    // on the frames clock
    double steal_percent = 0; // of all CPUs' time, the whole machine
    UdpDrops drops;           // during the transfer
};

// The receiving end together with the child process it controls. The constructor starts the child
// and wires the signals, connect() must succeed before transfer() is called, and the destructor
// takes everything down in order. Replies from the child and signals from the link arrive only
// while an event loop runs, so each call that needs an answer goes through wait_until.
class Viewer {
public:
    Viewer(const QString& folder, const QString& frames_dir)
        : m_peer(QJsonArray{}, bench_support::loopback_options()),
          m_channel(std::make_shared<PeerFileChannel>(m_peer)),
          m_child(frames_dir.isEmpty() ? QStringList{QStringLiteral("--sender")}
                                       : QStringList{QStringLiteral("--sender"),
                                                     QStringLiteral("--frames"), frames_dir},
                  [this](const QByteArray& line) { on_child(line); }) {
        if (!m_child.started())
            fail("the sending process did not start");
        files::FileLinkOptions options;
        options.save_dir = [folder] { return folder; };
        m_link = std::make_unique<files::FileLink>(m_channel, QStringLiteral("viewer"), options);
        files::FileLink* link = m_link.get();
        // Each offer is accepted at once, as there is no user to ask.
        QObject::connect(link, &files::FileLink::offer_in, link,
                         [link](const QJsonObject& o) { link->accept(o.value("id").toInteger()); });
        // Keeps the latest snapshot per transfer id; transfer() looks for its result there.
        QObject::connect(link, &files::FileLink::changed, link,
                         [this](const QJsonObject& s) { m_last[s.value("id").toInteger()] = s; });
        m_link->set_enabled(true, true);
        QObject::connect(&m_peer, &rtc::Peer::frame_packet, &m_peer, [this](const QByteArray& p) {
            const auto tile = protocol::unpack_tile(p);
            if (!tile)
                return;
            // A picture arrives as several tiles, and only the one flagged as last completes it.
            // Counting packets would give a tile rate and not a frame rate.
            if (tile->first.flags & protocol::FLAG_LAST)
                m_frames.at.push_back(m_frames.clock.nsecsElapsed() / 1e9);
        });
        // Started before the descriptions go out, so no frame can arrive while the clock is not
        // running.
        m_frames.clock.start();
        bench_support::send_descriptions(m_peer,
                                         [this](const QByteArray& line) { m_child.send(line); });
    }
    ~Viewer() {
        // The session's order: the engine ends on the network thread before the peer goes.
        m_link.reset();
        aio::call([] {}).waitForFinished();
        m_peer.close(QStringLiteral("bench_done")); // a clean end, not a lost association
        pump_for(200);
        m_child.finish();
    }

    void connect() {
        m_peer.create_offer();
        // Both ends must be ready: the local link and the host's "ready" line. A child that exits
        // ends the wait early, which is why its state is tested once more afterwards.
        if (!wait_until([this] { return (m_link->ready() && m_host_ready) || !m_child.running(); },
                        30000) ||
            !m_child.running())
            fail("the link did not come up");
    }

    double now() const { return m_frames.clock.nsecsElapsed() / 1e9; }
    const Frames& frames() const { return m_frames; }
    qint64 child_pid() const { return m_child.pid(); }
    void stream(bool on) { m_child.send(on ? "stream on" : "stream off"); }

    StreamStats stream_stats() {
        // An older answer must go first, or the wait would succeed at once with old figures.
        m_stats.reset();
        m_child.send("stats");
        if (!wait_until([this] { return m_stats.has_value(); }, 10000))
            fail("no stream figures from the sending process");
        return *m_stats;
    }

    // Sends `source` from the host and waits for the end; returns the received file's path.
    QString transfer(const QString& source, Run& run) {
        // Results of an earlier transfer must go, since its "done" entry would otherwise end the
        // new wait immediately.
        m_last.clear();
        m_host_start.reset();
        m_host_end.reset();
        // All starting values are read before the command goes out, so that nothing the transfer
        // causes falls outside the measurement.
        const UdpDrops drops0 = UdpDrops::now();
        const bench_support::CpuTicks ticks0 = bench_support::CpuTicks::now();
        const double cpu0 = cpu_seconds();
        run.t0 = now();
        QElapsedTimer clock;
        clock.start();
        m_child.send("send " + source.toUtf8());
        // Finds the incoming transfer without knowing its id, which works because the map was just
        // cleared. Returns null until the first snapshot has arrived.
        const auto incoming = [this]() -> const QJsonObject* {
            for (const auto& [id, s] : m_last)
                if (s.value("dir").toString() == "in")
                    return &s;
            return nullptr;
        };
        if (!wait_until(
                [&] {
                    const QJsonObject* s = incoming();
                    // Three things end the wait: a final state here, a failure at the host, or the
                    // child's exit. A "done" from the host alone is not enough, because the
                    // receiver may still be busy. The limit is 30 minutes.
                    return (s && is_final(s->value("state").toString())) ||
                           (m_host_end && m_host_end->state != "done") || !m_child.running();
                },
                1800000))
            fail("the transfer did not end");
        // Taken right after the wait and before the host's report is collected, so that the second
        // wait does not add to the transfer time.
        run.seconds = clock.nsecsElapsed() / 1e9;
        run.t1 = now();
        run.cpu_viewer = cpu_seconds() - cpu0;
        run.steal_percent =
            bench_support::CpuTicks::steal_percent(ticks0, bench_support::CpuTicks::now());
        const UdpDrops drops1 = UdpDrops::now();
        run.drops = {drops1.in_errors - drops0.in_errors, drops1.rcvbuf - drops0.rcvbuf,
                     drops1.sndbuf - drops0.sndbuf};
        // The host's "end" line comes through a pipe and may arrive later than the local "done".
        if (!wait_until([this] { return m_host_start && m_host_end; }, 30000))
            fail("the sending process did not report the end");
        // Both values come from the host's own process, so the difference is its CPU time for this
        // transfer.
        run.cpu_host = m_host_end->cpu - *m_host_start;
        const QJsonObject* s = incoming();
        if (!s || s->value("state").toString() != "done")
            fail(QStringLiteral("the transfer ended as \"%1\" (%2) at the viewer, \"%3\" (%4) at "
                                "the host")
                     .arg(s ? s->value("state").toString() : QStringLiteral("none"),
                          s ? s->value("reason").toString() : QString(), m_host_end->state,
                          m_host_end->reason));
        if (m_host_end->state != "done")
            fail("the host ended as " + m_host_end->state);
        return s->value("path").toString();
    }

private:
    struct End {
        QString state;
        double cpu = 0;
        QString reason;
    };

    // Sorts the child's lines into the members that the waits above look at. Word counts are
    // checked before indexing, so a short line goes to stderr, as do unknown ones such as "grab:
    // ...".
    void on_child(const QByteArray& line) {
        if (bench_support::take_description(m_peer, line))
            return;
        const QList<QByteArray> w = line.split(' ');
        if (line == "ready") {
            m_host_ready = true;
        } else if (w[0] == "start" && w.size() >= 2) {
            m_host_start = w[1].toDouble();
        } else if (w[0] == "end" && w.size() >= 3) {
            // Everything from the fourth word on is the reason, spaces included: "end error 1.5
            // disk full" gives "disk full".
            m_host_end = End{QString::fromUtf8(w[1]), w[2].toDouble(),
                             QString::fromUtf8(line).section(' ', 3)};
        } else if (w[0] == "stats" && w.size() >= 6) {
            m_stats = StreamStats{w[1].toLongLong(), w[2].toLongLong(), w[3].toLongLong(),
                                  w[4].toLongLong(), w[5].toLongLong()};
        } else {
            std::fprintf(stderr, "sender: %s\n", line.constData());
        }
    }

    // Declared first and so destroyed last, after the channel and the link that are built on it.
    rtc::Peer m_peer;
    std::shared_ptr<PeerFileChannel> m_channel;
    std::unique_ptr<files::FileLink> m_link;
    std::map<qint64, QJsonObject> m_last;
    Frames m_frames;
    bool m_host_ready = false;
    std::optional<double> m_host_start;
    std::optional<End> m_host_end;
    std::optional<StreamStats> m_stats;
    bench_support::ChildProcess m_child; // last: its lines reach the members above
};

// 100% of CPU means one core busy for the whole transfer, so a process with several threads can
// exceed it. 1024 MiB in 4 s print as 268.4 MB/s and 256.0 MiB/s; a ratio of 0.50 means half the
// speed of sha256sum.
void print_transfer(const char* label, qint64 bytes, const Run& r, double sha256sum_mbs) {
    const double mbs = bytes / r.seconds / 1e6;
    std::printf("%s: %.2f s  %.1f MB/s  %.1f MiB/s  ratio_to_sha256sum=%.2f  "
                "cpu_viewer(receiver)=%.0f%%  cpu_host(sender)=%.0f%%  "
                "udp_drops(netns: in_errors/rcvbuf/sndbuf)=%lld/%lld/%lld  "
                "steal(all cpus)=%.1f%%\n",
                label, r.seconds, mbs, bytes / r.seconds / MIB, mbs / sha256sum_mbs,
                100 * r.cpu_viewer / r.seconds, 100 * r.cpu_host / r.seconds,
                static_cast<long long>(r.drops.in_errors), static_cast<long long>(r.drops.rcvbuf),
                static_cast<long long>(r.drops.sndbuf), r.steal_percent);
}

// Combines two sources: received frames come from the viewer's arrival times between t0 and t1,
// the host's figures from the difference between snapshots a and b. The snapshots must therefore
// be taken close to t0 and t1.
void print_stream(const char* label, const Frames& f, double t0, double t1, const StreamStats& a,
                  const StreamStats& b) {
    const double span = t1 - t0;
    const double sent_frames = double(b.frames - a.frames);
    const double grabs = double(b.grabs - a.grabs);
    std::printf("%s: %.1f s  received %.1f fps  (host sent %.1f fps, %.1f Mbit/s; %.0f "
                "congested passes; grab+encode %.1f ms avg)  longest_gap=%.0f ms  "
                "slowest_second=%s\n",
                label, span, f.count_between(t0, t1) / span, sent_frames / span,
                double(b.bytes - a.bytes) * 8 / span / 1e6, double(b.congested - a.congested),
                grabs > 0 ? double(b.grab_us - a.grab_us) / grabs / 1000 : 0.0,
                1000 * f.longest_gap(t0, t1),
                span >= 1 ? qPrintable(QString::number(f.slowest_second(t0, t1)) + " frames")
                          : "n/a");
}

// Hashes the received file with the external tool, independently of the engine's own check, and
// only after the transfer's timing has ended. Deleting it frees the space and the name for the
// next transfer of the same source.
void check_received(const QString& path, const QString& expected, const char* label) {
    const Hashed got = sha256sum(path);
    if (got.hex != expected)
        fail(QStringLiteral("%1: received sha256 %2 differs from the sent %3")
                 .arg(QLatin1String(label), got.hex, expected));
    std::printf("%s: received file's sha256 equals the sent one (%s)\n", label,
                qPrintable(expected.left(16)));
    QFile::remove(path);
}

// Runs the phases in a fixed order: source file, reference hashes, transfer alone, then stream
// before, during and after a second transfer. A failure throws, so reaching the end means that the
// digests matched.
int run_viewer(qint64 mib, const QString& frames_dir, double settle) {
    // Declared before the viewer, so the folder is removed only after the child has ended and the
    // link is closed.
    QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/vurn-bench-XXXXXX"));
    if (!tmp.isValid())
        fail("no temporary folder");
    const QString source = tmp.filePath("source.bin");
    const QString received = tmp.filePath("received");
    QDir().mkpath(received);
    const qint64 bytes = mib * MIB;
    write_source(source, mib);
    std::printf("file: %lld MiB (%lld bytes) in %s; %d cores\n", static_cast<long long>(mib),
                static_cast<long long>(bytes), qPrintable(tmp.path()),
                std::thread::hardware_concurrency());

    const Hashed reference = sha256sum(source);
    const double sha_mbs = bytes / reference.seconds / 1e6;
    std::printf("sha256sum: %.2f s  %.1f MB/s  %.1f MiB/s\n", reference.seconds, sha_mbs,
                bytes / reference.seconds / MIB);
    const Hashed engine = engine_hash(source);
    // Checked before any transfer, so that a later mismatch points to the transfer and not to the
    // hash code.
    if (engine.hex != reference.hex)
        fail("files::Sha256 and sha256sum disagree");
    std::printf("engine hash alone (32 KiB reads, files::Sha256): %.2f s  %.1f MB/s  %.1f MiB/s\n",
                engine.seconds, bytes / engine.seconds / 1e6, bytes / engine.seconds / MIB);

    Viewer viewer(received, frames_dir);
    viewer.connect();
    std::printf("link up; sending process pid %lld\n", static_cast<long long>(viewer.child_pid()));
    // Output to a pipe or file is buffered; flushing shows each phase before the next long one
    // starts.
    std::fflush(stdout);

    Run alone;
    const QString first = viewer.transfer(source, alone);
    print_transfer("transfer alone", bytes, alone, sha_mbs);
    check_received(first, reference.hex, "transfer alone");
    std::fflush(stdout);

    if (frames_dir.isEmpty()) {
        std::printf("stream: skipped (give --frames DIR or set VURN_FRAMES)\n");
        return 0;
    }
    viewer.stream(true);
    // The first grab is a whole fresh picture; measure from the steady stream on.
    pump_for(1000);
    const StreamStats s0 = viewer.stream_stats();
    const double b0 = viewer.now();
    pump_for(int(settle * 1000));
    // This snapshot closes the "before" span and also opens the "during" span, just as s2 closes
    // "during" and opens "after".
    const StreamStats s1 = viewer.stream_stats();
    const double b1 = viewer.now();
    print_stream("stream before", viewer.frames(), b0, b1, s0, s1);
    std::fflush(stdout);

    Run with;
    const QString second = viewer.transfer(source, with);
    const StreamStats s2 = viewer.stream_stats();
    print_transfer("transfer with stream", bytes, with, sha_mbs);
    print_stream("stream during", viewer.frames(), with.t0, with.t1, s1, s2);
    std::fflush(stdout);
    const double a0 = viewer.now();
    pump_for(int(settle * 1000));
    const StreamStats s3 = viewer.stream_stats();
    print_stream("stream after", viewer.frames(), a0, viewer.now(), s2, s3);
    viewer.stream(false);
    // Left until the "after" span is over, because the load of sha256sum would disturb the frame
    // rate measured there.
    check_received(second, reference.hex, "transfer with stream");
    std::fflush(stdout);
    return 0;
}

} // namespace

// One program plays both roles: the viewer starts it again with --sender. Exit codes are 0 for
// success, 1 for a failed run and 2 for bad arguments.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bench_support::loopback_only();
    appenv::init({});
    aio::start();
    const QStringList args = app.arguments();
    qint64 mib = 1024;
    double settle = 5;
    QString frames_dir = QString::fromLocal8Bit(qgetenv("VURN_FRAMES"));
    bool sender = false;
    // An option that lacks its value as the last argument matches no branch and ends in the usage
    // text.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--sender"))
            sender = true;
        else if (args[i] == QLatin1String("--mib") && i + 1 < args.size())
            mib = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--frames") && i + 1 < args.size())
            frames_dir = args[++i];
        else if (args[i] == QLatin1String("--settle") && i + 1 < args.size())
            settle = args[++i].toDouble();
        else {
            std::fprintf(stderr, "usage: bench_transfer_2proc [--mib N] [--frames DIR] "
                                 "[--settle SECONDS]\n");
            return 2;
        }
    }
    // Text that is not a number parses as 0 and is refused here too. At least one second of
    // settling gives slowest_second a whole second to judge.
    if (mib <= 0 || mib * MIB > protocol::FILE_MAX || settle < 1) {
        std::fprintf(stderr, "bench_transfer_2proc: --mib 1..2048, --settle at least 1\n");
        return 2;
    }
    try {
        // fail() throws up to this point, so the destructors have run by the time the message is
        // printed.
        return sender ? run_sender(frames_dir) : run_viewer(mib, frames_dir, settle);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_transfer_2proc%s: FAILED: %s\n", sender ? " (sender)" : "",
                     e.what());
        return 1;
    }
}
