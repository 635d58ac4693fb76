/*
 * Builds a throwaway network from three Linux network namespaces, for host, viewer and service,
 * with plain links to the service and a host–viewer link that can be slowed, thinned or cut. The
 * constructor clears what dead processes left, then make() creates the parts in order, keeping the
 * reason of a failure in m_error. Afterwards the drop functions rewrite one nftables chain per
 * side, set_bandwidth() talks to the running wirefilter, and start_relay() adds coturn. Names made
 * from m_tag tie the parts together, and the destructor stops the relay before tear_down() removes
 * the rest.
 */
#include "session/e2e/net_lab.h"

#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace e2e {

namespace {

using namespace std::chrono_literals;

// Every namespace and folder of a lab is named "vurnlab-PID-N-…", so what a dead process left
// behind can be told from what a running one uses.
const QString PREFIX = QStringLiteral("vurnlab-");
// The same name serves both sides and all labs, because nftables tables belong to one network
// namespace.
const QString TABLE = QStringLiteral("vurnlab");

// Links: host–service 10.77.1.0/24, viewer–service 10.77.2.0/24, host–viewer (faulted)
// 10.77.3.0/24. Each lab has namespaces of its own, so labs running at once do not clash.
const char* const HOST_LINK = "10.77.3.1";
const char* const VIEWER_LINK = "10.77.3.2";
// The relay: outside the private ranges, so that coturn's usual refusal of those as peers can
// stay on; each side routes it over its own service link.
const char* const RELAY = "192.0.2.77";

// The system folders are searched as well, since an ordinary PATH often lacks sbin. An empty
// result means the tool is not installed.
QString tool(const QString& name) {
    QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(
            name,
            {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin")});
    return found;
}

QString ip_tool() {
    // Looked up once per process, on the first call.
    static const QString path = tool(QStringLiteral("ip"));
    return path;
}

// Output of a command, empty when it failed.
QString output_of(const QStringList& command) {
    QProcess p;
    p.start(command.front(), command.mid(1));
    // A command that succeeds but prints nothing also gives an empty string. Callers read both as
    // "nothing there", so a namespace that is already gone simply has no processes.
    if (!p.waitForFinished(15000) || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

bool alive(pid_t pid) {
    // Signal 0 only asks whether the process exists. Any error but ESRCH, such as a missing
    // permission, still means that it does.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Ends every process inside a namespace (all of them started by a lab), then the namespace.
void remove_namespace(const QString& name) {
    // Asks afresh on each call, so the second round below reaches only those that outlived
    // SIGTERM.
    const auto pids = [&] {
        QList<pid_t> out;
        for (const QString& word :
             output_of({ip_tool(), QStringLiteral("netns"), QStringLiteral("pids"), name})
                 .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            out << static_cast<pid_t>(word.trimmed().toInt());
        return out;
    };
    for (const pid_t pid : pids())
        ::kill(pid, SIGTERM);
    testing_support::wait_for([&] { return pids().isEmpty(); }, 3s);
    for (const pid_t pid : pids())
        ::kill(pid, SIGKILL);
    // Deleting a namespace removes only its name while a process still lives in it, so the
    // deletion comes after the last one has gone or the 3 s have passed.
    testing_support::wait_for([&] { return pids().isEmpty(); }, 3s);
    output_of({ip_tool(), QStringLiteral("netns"), QStringLiteral("del"), name});
}

// The pid in "vurnlab-PID-…", or 0.
pid_t owner(const QString& name) {
    // "vurnlab-4711-2-h" gives 4711. A name without digits and a dash after the prefix gives 0,
    // which keeps foreign namespaces from being touched.
    static const QRegularExpression pattern(QStringLiteral("^vurnlab-(\\d+)-"));
    const QRegularExpressionMatch m = pattern.match(name);
    return m.hasMatch() ? static_cast<pid_t>(m.captured(1).toInt()) : 0;
}

// What labs of processes that no longer run left behind.
void remove_leftovers() {
    for (const QString& line :
         output_of({ip_tool(), QStringLiteral("netns"), QStringLiteral("list")})
             .split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // A line may carry an id after the name, as in "name (id: 3)", so only the first word
        // counts.
        const QString name = line.section(QLatin1Char(' '), 0, 0);
        const pid_t pid = owner(name);
        // The test for a positive pid comes first because kill() takes 0 as the caller's whole
        // process group. This process's own pid is left out, since another of its labs may be in
        // use.
        if (pid > 0 && pid != getpid() && !alive(pid))
            remove_namespace(name);
    }
    // Folders are looked through separately, because one can remain after its namespaces are gone.
    QDir temp(QDir::tempPath());
    for (const QString& entry : temp.entryList({PREFIX + QStringLiteral("*")}, QDir::Dirs)) {
        const pid_t pid = owner(entry);
        if (pid > 0 && pid != getpid() && !alive(pid))
            QDir(temp.filePath(entry)).removeRecursively();
    }
}

} // namespace

// An empty string means that a lab can be made. tear_down() asks again, so the answer also decides
// whether there is anything to remove.
std::string NetLab::unusable() {
    if (geteuid() != 0)
        return "network namespaces need root; run as root (CI does), or set "
               "VURN_SKIP_NETNS=1 to skip these tests on purpose";
    for (const char* name : {"ip", "nft", "vde_switch", "wirefilter"})
        if (tool(QString::fromLatin1(name)).isEmpty())
            return std::string(name) +
                   " is missing: scripts/setup installs iproute2, nftables and vde2";
    return {};
}

NetLab::NetLab(const Shape& shape) {
    static std::atomic<int> made{0};
    // The counter keeps labs of one process apart: the second lab of process 4711 is
    // "vurnlab-4711-2", and its namespaces add "-h", "-v" and "-s".
    m_tag = QStringLiteral("%1%2-%3").arg(PREFIX).arg(getpid()).arg(++made);
    m_error = unusable();
    if (!m_error.empty())
        return;
    remove_leftovers();
    // A failure halfway leaves the parts already made in place; the destructor removes them.
    m_ok = make(shape);
}

NetLab::~NetLab() {
    // The relay goes first: it runs in the service's namespace and keeps its log and database in
    // the lab's folder. It gets 3 s to stop by itself before it is killed.
    if (m_relay) {
        m_relay->terminate();
        if (!m_relay->waitForFinished(3000))
            m_relay->kill();
        m_relay->waitForFinished(3000);
    }
    tear_down();
}

QString NetLab::ns(Side side) const {
    switch (side) {
    case Side::Host:
        return m_tag + QStringLiteral("-h");
    case Side::Viewer:
        return m_tag + QStringLiteral("-v");
    case Side::Service:
        break;
    }
    return m_tag + QStringLiteral("-s");
}

// Put in front of a command, this runs it inside the side's namespace.
QStringList NetLab::runner(Side side) const {
    return {ip_tool(), QStringLiteral("netns"), QStringLiteral("exec"), ns(side)};
}

// Meant for host and viewer only; the service has no end on this link and would get the viewer's
// address.
QString NetLab::link_address(Side side) {
    return QString::fromLatin1(side == Side::Host ? HOST_LINK : VIEWER_LINK);
}

QString NetLab::relay_address() {
    return QString::fromLatin1(RELAY);
}

// The service's end of the link is number 1 in its subnet and the side's own end, below, is number
// 2. make() builds the same numbers from its table, so the two must change together.
QString NetLab::service_address(Side side) {
    return side == Side::Host ? QStringLiteral("10.77.1.1") : QStringLiteral("10.77.2.1");
}

QString NetLab::own_service_address(Side side) {
    return side == Side::Host ? QStringLiteral("10.77.1.2") : QStringLiteral("10.77.2.2");
}

// Blocks for up to 15 s. A failure overwrites m_error with the command and its output; a success
// leaves m_error as it was.
bool NetLab::run(const QStringList& command) {
    QProcess p;
    // Merged so that the tool's complaint, usually on standard error, ends up in the message.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(command.front(), command.mid(1));
    const bool finished = p.waitForFinished(15000);
    if (finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
        return true;
    m_error = (command.join(QLatin1Char(' ')) + QStringLiteral(": ") +
               (finished ? QString::fromUtf8(p.readAll()).trimmed() : QStringLiteral("no end")))
                  .toStdString();
    return false;
}

bool NetLab::in(Side side, const QStringList& command) {
    QStringList line = runner(side);
    // The program is resolved to a full path here, so it is found even when PATH has no sbin
    // folder.
    line << tool(command.front()) << command.mid(1);
    return run(line);
}

// The order counts: addresses need the namespaces, routes need links that are up, and wirefilter
// needs both switches. The first failure ends it with m_error set.
bool NetLab::make(const Shape& shape) {
    const QString ip = ip_tool();
    const Side all[] = {Side::Host, Side::Viewer, Side::Service};
    for (const Side s : all) {
        // A new namespace starts with its loopback down. Programs inside need it, and the relay's
        // address is put on it later.
        if (!run({ip, QStringLiteral("netns"), QStringLiteral("add"), ns(s)}) ||
            !in(s, {QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                    QStringLiteral("dev"), QStringLiteral("lo"), QStringLiteral("up")}))
            return false;
    }
    // The clean links to the service; the service's namespace routes nothing between them.
    if (!in(Side::Service, {QStringLiteral("sysctl"), QStringLiteral("-qw"),
                            QStringLiteral("net.ipv4.ip_forward=0")}))
        return false;
    const struct {
        Side side;
        const char* own;     // this side's end of its service link
        const char* service; // the service's end
        int subnet;
    } links[] = {{Side::Host, "svc", "host", 1}, {Side::Viewer, "svc", "viewer", 2}};
    // Both ends are created directly in their namespaces, so host and viewer can each call theirs
    // "svc" without a clash.
    for (const auto& l : links) {
        const QString own = QString::fromLatin1(l.own);
        const QString far = QString::fromLatin1(l.service);
        if (!run({ip, QStringLiteral("link"), QStringLiteral("add"), own, QStringLiteral("netns"),
                  ns(l.side), QStringLiteral("type"), QStringLiteral("veth"),
                  QStringLiteral("peer"), QStringLiteral("name"), far, QStringLiteral("netns"),
                  ns(Side::Service)}))
            return false;
        // Subnet 1 gives the side the address ending in 1.2 and the service the one ending in 1.1,
        // both with a 24-bit mask.
        const QString net = QStringLiteral("10.77.%1.").arg(l.subnet);
        for (const auto& [side, dev, addr] :
             {std::tuple{l.side, own, net + QStringLiteral("2/24")},
              std::tuple{Side::Service, far, net + QStringLiteral("1/24")}}) {
            if (!in(side, {QStringLiteral("ip"), QStringLiteral("addr"), QStringLiteral("add"),
                           addr, QStringLiteral("dev"), dev}) ||
                !in(side, {QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                           QStringLiteral("dev"), dev, QStringLiteral("up")}))
                return false;
        }
    }

    // The relay's address in the service's namespace, reached from each side over its service
    // link. Answers go back to whichever address asked, the faulted link's too (the sockets of
    // ICE are bound there); the namespace still forwards nothing.
    if (!in(Side::Service,
            {QStringLiteral("ip"), QStringLiteral("addr"), QStringLiteral("add"),
             relay_address() + QStringLiteral("/32"), QStringLiteral("dev"), QStringLiteral("lo")}))
        return false;
    // Two routes per side: one leads to the relay through the service's end, the other leads
    // answers for the side's faulted-link address back over the service link. Without the second
    // the service would have no way to that address.
    for (const auto& l : links) {
        const QString net = QStringLiteral("10.77.%1.").arg(l.subnet);
        if (!in(l.side, {QStringLiteral("ip"), QStringLiteral("route"), QStringLiteral("add"),
                         relay_address() + QStringLiteral("/32"), QStringLiteral("via"),
                         net + QStringLiteral("1")}) ||
            !in(Side::Service, {QStringLiteral("ip"), QStringLiteral("route"),
                                QStringLiteral("add"), link_address(l.side) + QStringLiteral("/32"),
                                QStringLiteral("via"), net + QStringLiteral("2")}))
            return false;
    }

    // The faulted link: a virtual switch with a tap in each side, joined by a wire filter.
    m_socket_dir = QDir(QDir::tempPath()).filePath(m_tag);
    // The folder carries the lab's tag, so remove_leftovers() can find it if this process dies.
    if (!QDir().mkpath(m_socket_dir)) {
        m_error = "cannot make " + m_socket_dir.toStdString();
        return false;
    }
    const QDir dir(m_socket_dir);
    // Each switch goes into the background, which lets run() see the command end. It stays in its
    // side's namespace, where remove_namespace() finds and stops it.
    for (const Side s : {Side::Host, Side::Viewer}) {
        const QString name = s == Side::Host ? QStringLiteral("h") : QStringLiteral("v");
        if (!in(s, {QStringLiteral("vde_switch"), QStringLiteral("-s"), dir.filePath(name),
                    QStringLiteral("-t"), QStringLiteral("peer"), QStringLiteral("-d"),
                    QStringLiteral("-p"), dir.filePath(name + QStringLiteral(".pid"))}))
            return false;
        // Since the switch is already in the background, its tap may appear a little later. The
        // output stays empty until the interface exists.
        const bool tap = testing_support::wait_for(
            [&] {
                return !output_of(runner(s) + QStringList{ip, QStringLiteral("link"),
                                                          QStringLiteral("show"),
                                                          QStringLiteral("peer")})
                            .isEmpty();
            },
            5s);
        if (!tap) {
            m_error = "vde_switch made no tap in " + ns(s).toStdString();
            return false;
        }
        // Both taps share one subnet, so the sides reach each other directly through the switches
        // and not through the service.
        if (!in(s, {QStringLiteral("ip"), QStringLiteral("addr"), QStringLiteral("add"),
                    link_address(s) + QStringLiteral("/24"), QStringLiteral("dev"),
                    QStringLiteral("peer")}) ||
            !in(s, {QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                    QStringLiteral("dev"), QStringLiteral("peer"), QStringLiteral("up")}))
            return false;
        // Loss and cuts drop what arrives, silently, as a bad network does (a drop on the way
        // out would tell the sender).
        if (!in(s, {QStringLiteral("nft"), QStringLiteral("add"), QStringLiteral("table"),
                    QStringLiteral("inet"), TABLE}) ||
            !in(s, {QStringLiteral("nft"), QStringLiteral("add"), QStringLiteral("chain"),
                    QStringLiteral("inet"), TABLE, QStringLiteral("in"),
                    QStringLiteral("{ type filter hook input priority 0; }")}))
            return false;
    }
    QStringList wire{QStringLiteral("wirefilter"), QStringLiteral("-v"),
                     dir.filePath(QStringLiteral("h")) + QLatin1Char(':') +
                         dir.filePath(QStringLiteral("v"))};
    // A delay of 50 with a jitter of 10 becomes "50+10". Jitter without a delay has no effect.
    if (shape.delay_ms > 0)
        wire << QStringLiteral("-d")
             << (shape.jitter_ms > 0
                     ? QStringLiteral("%1+%2").arg(shape.delay_ms).arg(shape.jitter_ms)
                     : QString::number(shape.delay_ms));
    // Zero leaves the option out, so no limit is set.
    if (shape.bytes_per_s > 0)
        wire << QStringLiteral("-b") << QString::number(shape.bytes_per_s);
    // Its management socket changes the bandwidth at run time.
    wire << QStringLiteral("-M") << dir.filePath(QStringLiteral("wire.ctl"));
    wire << QStringLiteral("--daemon") << QStringLiteral("--pidfile")
         << dir.filePath(QStringLiteral("wire.pid"));
    // One process joins both switches from the host's side: their sockets are files, which a
    // network namespace does not separate.
    return in(Side::Host, wire);
}

// Replaces whatever rule was in force, so effects do not add up and the last call counts; an empty
// tail clears the link. Rules match the other side's faulted-link address, so traffic with the
// service goes on. The host is changed first, and a failure at the viewer leaves the two
// different.
bool NetLab::filter(const QString& rule_tail) {
    for (const Side s : {Side::Host, Side::Viewer}) {
        const Side other = s == Side::Host ? Side::Viewer : Side::Host;
        if (!in(s, {QStringLiteral("nft"), QStringLiteral("flush"), QStringLiteral("chain"),
                    QStringLiteral("inet"), TABLE, QStringLiteral("in")}))
            return false;
        // The tail is cut at its spaces into separate arguments. No shell is involved, so the "<"
        // in a loss rule reaches nft as it is.
        if (!rule_tail.isEmpty() &&
            !in(s, QStringList{QStringLiteral("nft"), QStringLiteral("add"), QStringLiteral("rule"),
                               QStringLiteral("inet"), TABLE, QStringLiteral("in"),
                               QStringLiteral("ip"), QStringLiteral("saddr"), link_address(other)} +
                       rule_tail.split(QLatin1Char(' '))))
            return false;
    }
    return true;
}

// Needs a running wirefilter, hence a lab that was made. Unlike the commands above, a failure here
// only returns false and sets no m_error.
bool NetLab::set_bandwidth(int bytes_per_s) {
    const QByteArray path = QFile::encodeName(QDir(m_socket_dir).filePath("wire.ctl"));
    // Closed on exec, so programs started meanwhile do not inherit the connection.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as the field is refused too, because one byte must remain for the closing
    // zero. The structure starts zeroed, so copying the path alone leaves it terminated.
    if (static_cast<std::size_t>(path.size()) >= sizeof addr.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // The answer ends with "1000 Success" (or an error code) after the banner and prompt.
    const auto read_until = [&](const char* what) {
        std::string got;
        char buffer[512];
        pollfd p{fd, POLLIN, 0};
        // The 2 s apply to each wait for more data, not to the whole answer. On silence or a
        // closed connection the text so far is returned, so the caller has to check it.
        while (got.find(what) == std::string::npos && ::poll(&p, 1, 2000) > 0) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    };
    if (ok) {
        // Takes the banner and prompt off first, so that the search below sees only the answer to
        // this command.
        read_until("$ ");
        const std::string command = "bandwidth " + std::to_string(bytes_per_s) + "\n";
        // A partly written command counts as a failure.
        ok = ::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
        ok = ok && read_until("Success").find("1000 Success") != std::string::npos;
    }
    ::close(fd);
    return ok;
}

// The share applies to each direction, as both sides filter what arrives. With 30 the random
// number from 0 to 99 drops 0 to 29, so about 70 of 100 packets pass one way and 49 of 100 round
// trips succeed.
bool NetLab::set_loss(int percent) {
    if (percent <= 0)
        return filter({});
    if (percent >= 100)
        return filter(QStringLiteral("drop"));
    return filter(QStringLiteral("numgen random mod 100 < %1 drop").arg(percent));
}

// The offset is in bits from the start of the UDP header: 96 bits are 12 bytes, 8 of header and 4
// of payload. Other UDP on the link still passes.
bool NetLab::drop_stun() {
    // The UDP payload's bytes 4 to 7 hold STUN's magic cookie.
    return filter(QStringLiteral("meta l4proto udp @th,96,32 0x2112a442 drop"));
}

// Only UDP on the faulted link; TCP there and everything over the service links stay up.
bool NetLab::drop_udp() {
    return filter(QStringLiteral("meta l4proto udp drop"));
}

// Names no sender, so UDP over the service links is dropped as well, and with it the relay's.
// Loopback is spared for programs that talk to themselves. It uses the same chain as filter(), so
// a later set_loss() undoes it.
bool NetLab::drop_all_udp() {
    for (const Side s : {Side::Host, Side::Viewer}) {
        if (!in(s, {QStringLiteral("nft"), QStringLiteral("flush"), QStringLiteral("chain"),
                    QStringLiteral("inet"), TABLE, QStringLiteral("in")}) ||
            !in(s, {QStringLiteral("nft"), QStringLiteral("add"), QStringLiteral("rule"),
                    QStringLiteral("inet"), TABLE, QStringLiteral("in"), QStringLiteral("iifname"),
                    QStringLiteral("!="), QStringLiteral("lo"), QStringLiteral("meta"),
                    QStringLiteral("l4proto"), QStringLiteral("udp"), QStringLiteral("drop")}))
            return false;
    }
    return true;
}

// Adds to the rule just set instead of flushing it. As the chain sees incoming packets, the
// relay's plain port is matched as the source; TCP from its TLS port still gets through.
bool NetLab::only_relay_tls() {
    if (!drop_all_udp())
        return false;
    for (const Side s : {Side::Host, Side::Viewer})
        if (!in(s, {QStringLiteral("nft"), QStringLiteral("add"), QStringLiteral("rule"),
                    QStringLiteral("inet"), TABLE, QStringLiteral("in"), QStringLiteral("ip"),
                    QStringLiteral("saddr"), relay_address(), QStringLiteral("tcp"),
                    QStringLiteral("sport"), QString::number(RELAY_PORT), QStringLiteral("drop")}))
            return false;
    return true;
}

// Needs a lab that was made, for its folder and the service's namespace. Returns only when the
// relay listens or m_error says why not.
bool NetLab::start_relay(const QString& secret, int clock_ahead_s, int user_quota) {
    const QString turnserver = tool(QStringLiteral("turnserver"));
    if (turnserver.isEmpty()) {
        m_error = "turnserver is missing: scripts/setup installs coturn";
        return false;
    }
    // libfaketime preloaded into coturn itself: its `faketime` wrapper would stay between this
    // process and coturn and not pass the stop on.
    QString fake_clock;
    if (clock_ahead_s != 0) {
        // Debian keeps it under the architecture's library folder.
        const QString lib = QStringLiteral("faketime/libfaketimeMT.so.1");
        // The folder's name depends on the machine, so each one under /usr/lib is tried; if
        // several match, the last is used.
        for (const QFileInfo& dir : QDir(QStringLiteral("/usr/lib")).entryInfoList(QDir::Dirs))
            if (QFileInfo::exists(QDir(dir.filePath()).filePath(lib)))
                fake_clock = QDir(dir.filePath()).filePath(lib);
        if (fake_clock.isEmpty()) {
            m_error = "libfaketime is missing: scripts/setup installs faketime";
            return false;
        }
    }
    const QDir dir(m_socket_dir);
    // A certificate of its own for TLS: the programs check the relay by its credential, and
    // the session by the fingerprints inside DTLS, not by the relay's certificate.
    if (!run({tool(QStringLiteral("openssl")), QStringLiteral("req"), QStringLiteral("-x509"),
              QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
              QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
              QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
              QStringLiteral("/CN=relay.vurn.test"), QStringLiteral("-keyout"),
              dir.filePath(QStringLiteral("turn-key.pem")), QStringLiteral("-out"),
              dir.filePath(QStringLiteral("turn-cert.pem"))}))
        return false;
    QFile conf(dir.filePath(QStringLiteral("turnserver.conf")));
    if (!conf.open(QIODevice::WriteOnly)) {
        m_error = "cannot write " + conf.fileName().toStdString();
        return false;
    }
    // What the README advises an operator, with the lab's addresses.
    conf.write(QStringLiteral("listening-ip=%1\nrelay-ip=%1\nlistening-port=%2\n"
                              "tls-listening-port=%8\ncert=%6\npkey=%7\n"
                              "min-port=49152\nmax-port=65535\n"
                              "use-auth-secret\nstatic-auth-secret=%3\nrealm=vurn.test\n"
                              "verbose\nfingerprint\nno-cli\nno-dtls\nno-multicast-peers\n"
                              "denied-peer-ip=0.0.0.0-0.255.255.255\n"
                              "denied-peer-ip=10.0.0.0-10.255.255.255\n"
                              "denied-peer-ip=100.64.0.0-100.127.255.255\n"
                              "denied-peer-ip=127.0.0.0-127.255.255.255\n"
                              "denied-peer-ip=169.254.0.0-169.254.255.255\n"
                              "denied-peer-ip=172.16.0.0-172.31.255.255\n"
                              "denied-peer-ip=192.168.0.0-192.168.255.255\n"
                              "no-stdout-log\nsimple-log\nlog-file=%4\npidfile=%5\nuserdb=%9\n")
                   .arg(relay_address())
                   .arg(RELAY_PORT)
                   .arg(secret, dir.filePath(QStringLiteral("turn.log")),
                        dir.filePath(QStringLiteral("turn.pid")),
                        dir.filePath(QStringLiteral("turn-cert.pem")),
                        dir.filePath(QStringLiteral("turn-key.pem")))
                   .arg(RELAY_TLS_PORT)
                   .arg(dir.filePath(QStringLiteral("turn.db")))
                   .toUtf8());
    // Zero or less writes no line, which leaves coturn's own default.
    if (user_quota > 0)
        conf.write(QStringLiteral("user-quota=%1\n").arg(user_quota).toUtf8());
    // Closed before the start so that coturn reads the complete file.
    conf.close();
    m_relay = std::make_unique<QProcess>();
    m_relay->setProcessChannelMode(QProcess::MergedChannels);
    // "ip netns exec" replaces itself with the program, so terminate() in the destructor reaches
    // coturn itself.
    const QStringList line =
        runner(Side::Service) + QStringList{turnserver, QStringLiteral("-c"), conf.fileName()};
    if (!fake_clock.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_PRELOAD"), fake_clock);
        // A positive number needs its sign added, a negative one brings its own: 3600 becomes
        // "+3600s" and -60 becomes "-60s".
        env.insert(QStringLiteral("FAKETIME"),
                   QStringLiteral("%1%2s").arg(clock_ahead_s > 0 ? "+" : "").arg(clock_ahead_s));
        m_relay->setProcessEnvironment(env);
    }
    m_relay->start(line.front(), line.mid(1));
    // This shows only that the process was launched; coturn can still stop over its settings,
    // which the wait below would reveal.
    if (!m_relay->waitForStarted(5000)) {
        m_error = "turnserver did not start";
        return false;
    }
    // Up once it listens on its TCP port.
    const bool up = testing_support::wait_for(
        [&] {
            // The header is switched off and addresses are numeric, so the relay's address appears
            // only when a socket really listens on it.
            return output_of(runner(Side::Service) +
                             QStringList{tool(QStringLiteral("ss")), QStringLiteral("-Hltn"),
                                         QStringLiteral("sport = :%1").arg(RELAY_PORT)})
                .contains(relay_address());
        },
        10s);
    if (!up)
        m_error = "coturn never listened: " + relay_log().toStdString();
    return up;
}

QString NetLab::relay_log() const {
    QFile f(QDir(m_socket_dir).filePath(QStringLiteral("turn.log")));
    QString out = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    // Adds what the process printed itself, such as an error before the log file was opened.
    // Reading takes that part away, so a later call returns only what came since.
    if (m_relay)
        out += QString::fromUtf8(m_relay->readAll());
    return out;
}

// Both directions go silent while the interfaces stay up, so programs notice only by missing
// answers. set_loss(0) restores the link.
bool NetLab::cut() {
    return set_loss(100);
}

void NetLab::tear_down() {
    if (m_tag.isEmpty() || !unusable().empty())
        return;
    // make() may have stopped early, so only namespaces that exist are removed.
    const QStringList present =
        output_of({ip_tool(), QStringLiteral("netns"), QStringLiteral("list")})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const Side s : {Side::Host, Side::Viewer, Side::Service})
        for (const QString& line : present)
            if (line.section(QLatin1Char(' '), 0, 0) == ns(s))
                remove_namespace(ns(s));
    // Last, because the switches and wirefilter use their sockets and pid files here until their
    // namespaces are cleared.
    if (!m_socket_dir.isEmpty())
        QDir(m_socket_dir).removeRecursively();
}

} // namespace e2e
