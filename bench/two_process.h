#pragma once
// Two processes joined by one peer connection on loopback: a benchmark starts itself again as a
// child, and the two talk in lines on the child's stdin and stdout, each "<word> <rest>". The
// peers' descriptions travel as "sdp <json>". Separate processes keep the two WebRTC stacks off
// one shared network thread, as between two computers.

#include "link/peer.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace bench_support {

// User plus system time of every thread of this process so far.
inline double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Time the hypervisor gave to others while this machine's CPUs wanted to run (steal), and all
// CPU time, both in ticks summed over every CPU. A benchmark that reports the share of steal over
// its run tells a slow host from a slow program.
struct CpuTicks {
    long long steal = 0, total = 0;
    static CpuTicks now() {
        CpuTicks t;
        std::FILE* f = std::fopen("/proc/stat", "r");
        if (!f)
            return t;
        long long v[10] = {};
        if (std::fscanf(f, "cpu %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1],
                        &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) >= 8) {
            t.steal = v[7];
            for (int i = 0; i < 8; ++i) // guest time is already counted in user
                t.total += v[i];
        }
        std::fclose(f);
        return t;
    }
    // Percentage of all CPU time between `a` and `b` that was stolen.
    static double steal_percent(const CpuTicks& a, const CpuTicks& b) {
        const long long total = b.total - a.total;
        return total > 0 ? 100.0 * double(b.steal - a.steal) / double(total) : 0.0;
    }
};

// Runs this thread's events until `ready` or the time-out; false on the time-out.
inline bool spin_until(const std::function<bool()>& ready, int timeout_ms = 30000) {
    QElapsedTimer clock;
    clock.start();
    while (!ready()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        ::usleep(50); // short naps: cheap on the CPU, small against a round trip
    }
    return true;
}

// No public STUN servers for this process and its children; call before appenv::init.
inline void loopback_only() {
    qputenv("QUORL_VURN_STUN", ",");
}

// Host candidates on 127.0.0.1 only.
inline rtc::PeerOptions loopback_options() {
    rtc::PeerOptions options;
    options.local_addresses = {QStringLiteral("127.0.0.1")};
    return options;
}

// Every local description of `peer` goes out through `send` as one "sdp" line.
inline void send_descriptions(rtc::Peer& peer, std::function<void(const QByteArray&)> send) {
    QObject::connect(&peer, &rtc::Peer::local_description, &peer,
                     [send = std::move(send)](const QJsonObject& d) {
                         send("sdp " + QJsonDocument(d).toJson(QJsonDocument::Compact));
                     });
}

// Hands an "sdp" line to `peer`: an offer is accepted (its answer leaves through
// send_descriptions), an answer completes the offer. False for any other line.
inline bool take_description(rtc::Peer& peer, const QByteArray& line) {
    if (!line.startsWith("sdp "))
        return false;
    const QJsonObject d = QJsonDocument::fromJson(line.mid(4)).object();
    if (d.value(QStringLiteral("type")).toString() == QLatin1String("offer"))
        peer.accept_offer(d);
    else
        peer.accept_answer(d);
    return true;
}

// The parent's end: this program again with `args`; the child's stderr is passed through.
class ChildProcess {
public:
    // `on_line` sees each line the child prints, without its line end, on this thread.
    ChildProcess(const QStringList& args, std::function<void(const QByteArray&)> on_line)
        : m_on_line(std::move(on_line)) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            while (m_process.canReadLine())
                m_on_line(m_process.readLine().trimmed());
        });
        m_process.start(QCoreApplication::applicationFilePath(), args);
        m_started = m_process.waitForStarted();
    }
    ~ChildProcess() { finish(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_started; }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    qint64 pid() const { return m_process.processId(); }
    void send(const QByteArray& line) { m_process.write(line + '\n'); }
    // Closes the child's stdin, its cue to end, and waits for it; -1 when it had to be killed.
    int finish(int timeout_ms = 10000) {
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(timeout_ms)) {
            m_process.kill();
            m_process.waitForFinished(timeout_ms);
            return -1;
        }
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

private:
    std::function<void(const QByteArray&)> m_on_line;
    QProcess m_process;
    bool m_started = false;
};

// The child's end: lines from stdin reach `on_line` on the main thread in order; the end of stdin
// quits the application. Construct after the QCoreApplication.
class ParentLines {
public:
    explicit ParentLines(std::function<void(const QByteArray&)> on_line)
        : m_reader([on_line = std::move(on_line)] {
              std::string line;
              while (std::getline(std::cin, line)) {
                  QMetaObject::invokeMethod(
                      qApp, [on_line, text = QByteArray::fromStdString(line)] { on_line(text); });
              }
              QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); });
          }) {}
    ~ParentLines() { m_reader.join(); }
    ParentLines(const ParentLines&) = delete;
    ParentLines& operator=(const ParentLines&) = delete;

    // One line to the parent; any thread.
    static void send(const QByteArray& line) {
        static std::mutex lock;
        const std::lock_guard guard(lock);
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::thread m_reader;
};

} // namespace bench_support
