// How fast the program comes up for a computer that is already registered: from the process's
// start to its main window on screen showing the stored code (median of 10 starts), and what it
// holds in memory when it waits idle in the background. Runs the real program against a private
// rendezvous service on a private X server. Build without sanitizers for the figures.
//
//     bench_startup [--starts N]

#include "host/private_x.h"
#include "session/e2e/headless_process.h"

#include "support/rendezvous.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A top-level window of this title that the X server shows.
bool window_shown(xcb_connection_t* c, const char* title) {
    // Only the first screen is searched, and on it only the direct children of the root. A window
    // manager that puts windows into frames of its own would hide the title from this search.
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
    if (!tree)
        return false;
    bool found = false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        xcb_get_window_attributes_reply_t* attrs =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        // The window may have gone since the tree was read; the reply is then null, counts as not
        // viewable, and free accepts it.
        const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attrs);
        if (!viewable)
            continue;
        xcb_get_property_reply_t* name =
            xcb_get_property_reply(c,
                                   xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                                   nullptr);
        if (name) {
            const int length = xcb_get_property_value_length(name);
            // The property has no closing zero, so the lengths are compared before the bytes. A
            // title that merely starts with the wanted text does not match.
            found = length == static_cast<int>(std::strlen(title)) &&
                    std::memcmp(xcb_get_property_value(name), title, length) == 0;
            free(name);
        }
    }
    free(tree);
    return found;
}

// Reads the resident size from Linux's /proc. A line such as VmRSS: 61440 kB gives 61440 / 1024 =
// 60 MiB. A process that has gone gives 0.
double rss_mib(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// Sorts its own copy. For an even count it takes the upper of the two middle values: the sixth
// smallest of ten.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // The option is raised to at least one start, because the minimum and maximum at the end need
    // a value to point to.
    int starts = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--starts") == 0)
            starts = std::max(1, std::atoi(argv[i + 1]));

    testing_support::PrivateX x(1280, 800);
    testing_support::Rendezvous service(QStringLiteral(VURN_RENDEZVOUS));
    if (!x.ok() || !service.running()) {
        std::fprintf(stderr, "bench_startup: no X server or no service\n");
        return 1;
    }
    xcb_connection_t* conn = xcb_connect(x.display().toUtf8().constData(), nullptr);
    QTemporaryDir tmp;
    QProcessEnvironment env = e2e::client_env(service.base_url(), x.display());
    // A configuration directory of its own makes the first run start unregistered, and the later
    // runs share it and so find the stored code.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp.path());
    const QString settings = QDir(tmp.path()).filePath(QStringLiteral("Quorl/QuorlVurn.conf"));
    const QString log = QDir(tmp.path()).filePath(QStringLiteral("quorl-vurn/vurn.log"));

    // Output goes to the null device, so the loop below learns from the log file that the code is
    // ready.
    const auto run = [&](const QStringList& args, QProcess& p) {
        p.setProcessEnvironment(env);
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(QStringLiteral(VURN_BINARY), args);
        p.waitForStarted(10000);
    };
    // Asks first and kills after 5 s. The last wait gives a killed process time to go before its
    // QProcess is destroyed.
    const auto stop = [](QProcess& p) {
        p.terminate();
        if (!p.waitForFinished(5000))
            p.kill();
        p.waitForFinished(5000);
    };

    // Registered once; every start below loads that identity.
    QString code;
    {
        QProcess first;
        run({QStringLiteral("--background")}, first);
        testing_support::wait_for(
            [&] {
                // A new QSettings on each poll picks up what the other process has written. If 20
                // s pass, the code stays empty and the check below ends the run.
                code = QSettings(settings, QSettings::IniFormat).value("device_code").toString();
                return !code.isEmpty();
            },
            20s);
        QThread::msleep(500); // the token lands in the secret store after the code
        stop(first);
    }
    if (code.isEmpty()) {
        std::fprintf(stderr, "bench_startup: the program did not register\n");
        return 1;
    }
    // Must match the program's log text byte for byte in UTF-8; a change of that message needs the
    // same change here.
    const QByteArray ready_line = "Кодът на този компютър: " + code.toUtf8();

    std::vector<double> shown_ms, ready_ms, both_ms;
    for (int i = 0; i < starts; ++i) {
        // The line left by the previous start would otherwise count as ready at once.
        QFile::remove(log);
        QProcess p;
        QElapsedTimer clock;
        clock.start();
        run({}, p);
        double shown = -1, ready = -1;
        // Each time is taken once, at the first pass that sees its condition, and -1 means not
        // yet. A figure can be late by about one pass, the 500 µs sleep plus the checks.
        while (clock.elapsed() < 15000 && (shown < 0 || ready < 0)) {
            if (shown < 0 && window_shown(conn, "Quorl Vurn"))
                shown = clock.nsecsElapsed() / 1e6;
            if (ready < 0) {
                QFile f(log);
                if (f.open(QIODevice::ReadOnly) && f.readAll().contains(ready_line))
                    ready = clock.nsecsElapsed() / 1e6;
            }
            QThread::usleep(500);
        }
        stop(p);
        if (shown < 0 || ready < 0) {
            std::fprintf(stderr, "bench_startup: start %d did not show the window with the code\n",
                         i + 1);
            return 1;
        }
        shown_ms.push_back(shown);
        ready_ms.push_back(ready);
        // Taken per start: 210 ms for the window and 180 ms for the code count as 210. The median
        // of these can differ from the larger of the two medians.
        both_ms.push_back(std::max(shown, ready));
    }

    // Idle in the background: a few seconds after it is up, polling.
    QProcess idle;
    run({QStringLiteral("--background")}, idle);
    QThread::sleep(5);
    // Read before the stop, while the process still has its entry in /proc.
    const double rss = rss_mib(idle.processId());
    stop(idle);
    xcb_disconnect(conn);

    std::printf("starts: %d (registered device, no tray host)\n", starts);
    std::printf("window shown:               median %7.1f ms  (min %.1f, max %.1f)\n",
                median(shown_ms), *std::min_element(shown_ms.begin(), shown_ms.end()),
                *std::max_element(shown_ms.begin(), shown_ms.end()));
    std::printf("stored code ready:          median %7.1f ms\n", median(ready_ms));
    std::printf("window shown with the code: median %7.1f ms  (target <= 400)\n", median(both_ms));
    std::printf("idle in the background:     RSS %.1f MiB  (target <= 60)\n", rss);
    return 0;
}
