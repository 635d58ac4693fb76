// Load on the rendezvous service: N simulated devices, each on its own keep-alive connection,
// polling every P seconds on loopback. Prints the latency of poll (p50, p99, max) and the
// service's CPU and resident memory over time.
//
//   bench_rendezvous [--devices 2000] [--interval 6] [--seconds 120] [--threads 4]
//                    [--signins 0] [--signin-interval 6] [--warmup 0] [--service PATH]
//                    [--db postgresql://...] [--instances 1] [--group N:INTERVAL ...]
//                    [--client-threads 4] [--service-arg ARG ...] [--ramp SECONDS]
//
// --ramp S spreads the devices' first polls over S seconds instead of over their interval (0:
// every device comes online at once, as after an outage); each then polls at its interval.
//
// --group N:INTERVAL[:close] (repeatable) replaces --devices and --interval with groups of
// devices that poll at intervals of their own (50000:20 --group 10000:6: devices with push
// connected beside those without); the latency is given per group too. A group marked ":close"
// opens a connection for each poll and closes it after the answer (its latency includes the
// connect): devices that hold no socket between polls, where the descriptor limit cannot hold
// one per device. The devices connect from 127.0.0.x
// addresses in turn, so that no source address runs out of ports, and the client raises its own
// descriptor limit (hard limit too, as root) to what the devices need, which the service it
// starts inherits. --service-arg passes one more argument to every instance. The load average
// of the machine is printed at the start and the end: on a shared machine the figures mean
// little without it.
//
// With --signins S, S more clients each sign in every --signin-interval seconds meanwhile (the
// password checks are the slow part), and the sign-in answers are counted by status: the poll
// latency then shows whether sign-ins hold up the other calls. --service runs another build of
// the service binary. With --warmup W the latency is also given without the polls of the first W
// seconds, while every device's connection is still being accepted.
//
// It starts the service itself (a fresh database in a temporary folder, rate limits off). With
// --db it runs on that database instead, which must be empty (a PostgreSQL one: start a server
// with tests/server/pg_cluster and create a database in it); with --instances N it starts N
// instances on the database, and device i registers and polls on instance i mod N, as behind a
// load balancer. CPU and memory are then given per instance, and for a PostgreSQL database the
// CPU of all postgres processes on the machine too.

#include <utility> // before Asio: its coroutine header needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Group {
    int devices = 0;
    double interval_s = 0;
    bool close = false; // a connection per poll
};

struct Options {
    int devices = 2000;
    double interval_s = 6;
    std::vector<Group> groups;
    int client_threads = 4;
    double ramp_s = -1; // below 0: each group's interval
    std::vector<std::string> service_args;
    int seconds = 120;
    int threads = 4;
    int signins = 0;
    double signin_interval_s = 6;
    int warmup_s = 0;
    std::string service = VURN_RENDEZVOUS;
    std::string db; // empty: a fresh SQLite file
    int instances = 1;
};

const char* const BENCH_EMAIL = "bench@example.org";
const char* const BENCH_PASSWORD = "bench password 42";

// One client thread's figures for one group of devices (merged at the end).
struct Stats {
    std::vector<double> latencies_ms;
    std::vector<double> steady_ms; // those sent after the warm-up
    Clock::time_point steady_from;
    long failures = 0;
    std::atomic<long> answered{0}; // read by the sampling thread meanwhile
};

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

class SimDevice : public std::enable_shared_from_this<SimDevice> {
public:
    SimDevice(net::io_context& io, tcp::endpoint endpoint, net::ip::address source,
              std::string token, Stats& stats, Clock::duration interval, bool close)
        : m_stream(io), m_timer(io), m_endpoint(endpoint), m_source(source),
          m_token(std::move(token)), m_stats(stats), m_interval(interval), m_close(close) {}

    void start(Clock::time_point first, Clock::time_point stop) {
        m_next = first;
        m_stop = stop;
        if (!m_close)
            connect();
        wait();
    }

private:
    void wait() {
        if (m_next >= m_stop)
            return;
        m_timer.expires_at(m_next);
        m_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec)
                self->poll();
        });
    }

    void poll() {
        if (!m_close)
            return send();
        m_sent = Clock::now();
        if (!open())
            return failed();
        m_stream.socket().async_connect(m_endpoint,
                                        [self = shared_from_this()](beast::error_code ec) {
                                            if (ec)
                                                return self->failed();
                                            self->send(false);
                                        });
    }

    void send(bool stamp = true) {
        m_request = {http::verb::post, "/api/vurn/poll", 11};
        m_request.set(http::field::host, "127.0.0.1");
        m_request.set(http::field::authorization, "Bearer " + m_token);
        m_request.set(http::field::content_type, "application/json");
        m_request.body() = R"({"app_version":"bench","ack":)" + std::to_string(m_ack) + "}";
        m_request.prepare_payload();
        if (stamp)
            m_sent = Clock::now();
        http::async_write(
            m_stream, m_request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec)
                    return self->failed();
                self->m_response = {};
                http::async_read(self->m_stream, self->m_buffer, self->m_response,
                                 [self](beast::error_code ec2, std::size_t) { self->done(ec2); });
            });
    }

    // A fresh socket from this device's source address, its port chosen at connect (so that
    // ports in TIME_WAIT towards another address do not count).
    bool open() {
        beast::error_code ec;
        auto& socket = m_stream.socket();
        socket.close(ec);
        socket.open(tcp::v4(), ec);
        if (ec)
            return false;
        socket.set_option(tcp::no_delay(true), ec);
        const int one = 1;
        ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        socket.bind(tcp::endpoint(m_source, 0), ec);
        return !ec;
    }

    void connect() {
        beast::error_code ec;
        if (open())
            m_stream.socket().connect(m_endpoint, ec);
    }

    void done(beast::error_code ec) {
        if (ec || m_response.result_int() != 200)
            return failed();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - m_sent).count();
        m_stats.latencies_ms.push_back(ms);
        ++m_stats.answered;
        if (m_sent >= m_stats.steady_from)
            m_stats.steady_ms.push_back(ms);
        if (m_close) {
            // This side closes first: its TIME_WAIT ports are reused on loopback.
            beast::error_code ignored;
            m_stream.socket().close(ignored);
        }
        m_next += m_interval;
        wait();
    }

    void failed() {
        ++m_stats.failures;
        m_next += m_interval;
        if (m_close) {
            beast::error_code ignored;
            m_stream.socket().close(ignored);
        } else {
            connect();
        }
        wait();
    }

    beast::tcp_stream m_stream;
    net::steady_timer m_timer;
    tcp::endpoint m_endpoint;
    net::ip::address m_source;
    std::string m_token;
    Stats& m_stats;
    Clock::duration m_interval;
    bool m_close;
    Clock::time_point m_next, m_stop, m_sent;
    std::int64_t m_ack = 0;
    http::request<http::string_body> m_request;
    http::response<http::string_body> m_response;
    beast::flat_buffer m_buffer;
};

http::response<http::string_body> post(tcp::endpoint endpoint, const std::string& target,
                                       const std::string& body) {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(endpoint);
    http::request<http::string_body> request(http::verb::post, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response;
}

// Registers devices [from, to) of `endpoint_of` on keep-alive connections, one per instance: a
// connection each would leave tens of thousands of ports of loopback waiting (TIME_WAIT).
template <typename EndpointOf>
void register_devices(int from, int to, int step, EndpointOf endpoint_of,
                      std::vector<std::string>& tokens) {
    net::io_context io;
    std::map<unsigned short, std::unique_ptr<beast::tcp_stream>> streams;
    beast::flat_buffer buffer;
    for (int i = from; i < to; i += step) {
        const tcp::endpoint endpoint = endpoint_of(i);
        auto& stream = streams[endpoint.port()];
        for (int attempt = 0;; ++attempt) {
            try {
                if (!stream) {
                    stream = std::make_unique<beast::tcp_stream>(io);
                    stream->connect(endpoint);
                }
                http::request<http::string_body> request(http::verb::post, "/api/vurn/register",
                                                         11);
                request.set(http::field::host, "127.0.0.1");
                request.set(http::field::content_type, "application/json");
                request.keep_alive(true);
                request.body() = nlohmann::json{
                    {"name", "bench " + std::to_string(i)},
                    {"machine_id",
                     "B"}}.dump();
                request.prepare_payload();
                http::write(*stream, request);
                http::response<http::string_body> response;
                http::read(*stream, buffer, response);
                tokens[static_cast<std::size_t>(i)] =
                    nlohmann::json::parse(response.body()).at("token");
                if (!response.keep_alive())
                    stream.reset();
                break;
            } catch (const std::exception& e) {
                stream.reset();
                buffer.clear();
                if (attempt >= 5)
                    throw;
            }
        }
    }
}

// Sign-in answers by status, counted by the sign-in threads.
struct SignIns {
    std::mutex mutex;
    std::map<int, long> by_status;
    long failures = 0;
};

// One client that signs in every `interval` until `stop`, on a connection of its own each time.
void sign_in_loop(tcp::endpoint endpoint, Clock::time_point first, Clock::time_point stop,
                  Clock::duration interval, SignIns& counts) {
    const std::string body =
        nlohmann::json{{"email", BENCH_EMAIL}, {"password", BENCH_PASSWORD}}.dump();
    // An answer that came late delays the next attempt instead of bunching them up.
    for (auto next = first; next < stop; next = std::max(next + interval, Clock::now())) {
        std::this_thread::sleep_until(next);
        try {
            const int status = post(endpoint, "/api/auth/login", body).result_int();
            std::lock_guard lock(counts.mutex);
            ++counts.by_status[status];
        } catch (const std::exception&) {
            std::lock_guard lock(counts.mutex);
            ++counts.failures;
        }
    }
}

// utime+stime in seconds and VmRSS in MiB of a process.
std::pair<double, double> usage(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.rfind(')') == std::string::npos)
        return {0, 0}; // gone, or no descriptor left here to read it
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    double rss = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            rss = std::stod(line.substr(6)) / 1024.0;
    return {ticks / static_cast<double>(sysconf(_SC_CLK_TCK)), rss};
}

// utime+stime in seconds of every process named "postgres" (the database server's).
double postgres_cpu() {
    double ticks = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue; // not a process
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            text.substr(open + 1, close - open - 1) != "postgres")
            continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15)
                ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double>& values, double p) {
    if (values.empty())
        return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
    return values[index];
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--devices")
            options.devices = std::stoi(argv[i + 1]);
        else if (arg == "--interval")
            options.interval_s = std::stod(argv[i + 1]);
        else if (arg == "--seconds")
            options.seconds = std::stoi(argv[i + 1]);
        else if (arg == "--threads")
            options.threads = std::stoi(argv[i + 1]);
        else if (arg == "--signins")
            options.signins = std::stoi(argv[i + 1]);
        else if (arg == "--warmup")
            options.warmup_s = std::stoi(argv[i + 1]);
        else if (arg == "--signin-interval")
            options.signin_interval_s = std::stod(argv[i + 1]);
        else if (arg == "--service")
            options.service = argv[i + 1];
        else if (arg == "--db")
            options.db = argv[i + 1];
        else if (arg == "--instances")
            options.instances = std::stoi(argv[i + 1]);
        else if (arg == "--ramp")
            options.ramp_s = std::stod(argv[i + 1]);
        else if (arg == "--client-threads")
            options.client_threads = std::max(1, std::stoi(argv[i + 1]));
        else if (arg == "--service-arg")
            options.service_args.push_back(argv[i + 1]);
        else if (arg == "--group") {
            const std::string text = argv[i + 1];
            const auto colon = text.find(':');
            if (colon == std::string::npos) {
                std::fprintf(stderr, "bench: --group takes DEVICES:INTERVAL\n");
                return 2;
            }
            const auto second = text.find(':', colon + 1);
            options.groups.push_back(
                {std::stoi(text.substr(0, colon)),
                 std::stod(text.substr(colon + 1, second == std::string::npos
                                                      ? std::string::npos
                                                      : second - colon - 1)),
                 second != std::string::npos && text.substr(second + 1) == "close"});
        }
    }
    if (options.groups.empty())
        options.groups.push_back({options.devices, options.interval_s});
    options.devices = 0;
    for (const Group& group : options.groups)
        options.devices += group.devices;
    if (options.seconds < 1 || options.devices < 1 || options.instances < 1) {
        std::fprintf(stderr, "bench: --seconds, --devices and --instances need at least 1\n");
        return 2;
    }
    // A descriptor per device here and one more in the service, which inherits this limit and
    // raises its own to the hard one.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(options.devices) * 2 + 4096;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        rlimit raised{wanted, wanted};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
        else
            std::fprintf(stderr, "bench: cannot raise the hard descriptor limit to %llu\n",
                         static_cast<unsigned long long>(wanted));
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    std::printf("descriptor limit %llu; load average at start %s\n",
                static_cast<unsigned long long>(limit.rlim_cur), load_average().c_str());
    long held = 0; // sockets held between polls
    for (const Group& group : options.groups)
        held += group.close ? 0 : group.devices;
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(held) + 2048 > limit.rlim_cur) {
        std::fprintf(stderr,
                     "bench: %ld devices holding a connection each do not fit the descriptor "
                     "limit of %llu (here and in the service); mark groups \":close\"\n",
                     held, static_cast<unsigned long long>(limit.rlim_cur));
        return 2;
    }

    char dir_template[] = "/tmp/vurn-bench-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string threads = std::to_string(options.threads);
    const std::string db = options.db.empty() ? dir + "/db" : options.db;
    const bool postgres = db.rfind("postgres", 0) == 0;
    const char* const binary = options.service.c_str();
    if (options.signins > 0) {
        const std::string add =
            "'" + options.service + "' --db '" + db + "' --quiet user add " + BENCH_EMAIL;
        FILE* admin = popen(add.c_str(), "w");
        if (!admin || std::fprintf(admin, "%s\n", BENCH_PASSWORD) < 0 || pclose(admin) != 0) {
            std::fprintf(stderr, "bench: could not add the sign-in account\n");
            return 1;
        }
    }
    // The instances share the push secret, as behind a load balancer they must.
    const std::string secret_file = dir + "/push-secret";
    std::ofstream(secret_file) << "the bench's push secret, shared\n";
    std::vector<pid_t> services;
    std::vector<tcp::endpoint> endpoints;
    for (int n = 0; n < options.instances; ++n) {
        const std::string port_file = dir + "/port" + std::to_string(n);
        const pid_t service = fork();
        if (service == 0) {
            // Every simulated device connects from loopback: no per-address share.
            std::vector<std::string> args = {binary,
                                             "--listen",
                                             "127.0.0.1:0",
                                             "--db",
                                             db,
                                             "--port-file",
                                             port_file,
                                             "--threads",
                                             threads,
                                             "--rate-public",
                                             "0",
                                             "--rate-device",
                                             "0",
                                             "--rate-login",
                                             "0",
                                             "--connections-per-address",
                                             "0",
                                             "--push-secret-file",
                                             secret_file,
                                             "--release-dir",
                                             dir,
                                             "--quiet"};
            args.insert(args.end(), options.service_args.begin(), options.service_args.end());
            std::vector<char*> argv_out;
            for (auto& arg : args)
                argv_out.push_back(arg.data());
            argv_out.push_back(nullptr);
            execv(binary, argv_out.data());
            _exit(127);
        }
        services.push_back(service);
        int port = 0;
        for (int i = 0; i < 600 && port == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream file(port_file);
            file >> port;
        }
        if (port == 0) {
            std::fprintf(stderr, "bench: the service did not start\n");
            return 1;
        }
        endpoints.emplace_back(net::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(port));
    }
    const tcp::endpoint endpoint = endpoints.front();
    const pid_t service = services.front();
    auto endpoint_of = [&](int device) {
        return endpoints[static_cast<std::size_t>(device % options.instances)];
    };

    std::printf("registering %d devices on %d instance(s)...\n", options.devices,
                options.instances);
    std::fflush(stdout);
    std::vector<std::string> tokens(static_cast<std::size_t>(options.devices));
    const auto registering = Clock::now();
    {
        constexpr int REGISTRARS = 8;
        std::vector<std::thread> registrars;
        for (int r = 0; r < REGISTRARS; ++r)
            registrars.emplace_back(
                [&, r] { register_devices(r, options.devices, REGISTRARS, endpoint_of, tokens); });
        for (auto& registrar : registrars)
            registrar.join();
    }
    // Each registration is a write transaction: the rate is the instances' write throughput.
    const double registered_s = std::chrono::duration<double>(Clock::now() - registering).count();
    std::printf("registered in %.1f s: %.0f registrations/s from 8 clients (load average %s)\n",
                registered_s, options.devices / registered_s, load_average().c_str());

    // Device i belongs to the group its index falls in, and runs on client thread i mod T.
    const int client_threads = options.client_threads;
    const std::size_t groups = options.groups.size();
    std::vector<std::unique_ptr<net::io_context>> ios;
    for (int t = 0; t < client_threads; ++t)
        ios.push_back(std::make_unique<net::io_context>(1));
    // stats[t * groups + g]
    std::vector<std::unique_ptr<Stats>> stats_of;
    for (std::size_t k = 0; k < static_cast<std::size_t>(client_threads) * groups; ++k)
        stats_of.push_back(std::make_unique<Stats>());
    const auto begin = Clock::now() + std::chrono::seconds(1);
    const auto stop = begin + std::chrono::seconds(options.seconds);
    for (auto& st : stats_of)
        st->steady_from = begin + std::chrono::seconds(options.warmup_s);
    // Enough source addresses that the ports of closed connections do not run out either.
    const int sources = std::max(16, options.devices / 20000 + 1);
    std::vector<std::shared_ptr<SimDevice>> devices;
    int index = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        const Group& group = options.groups[g];
        const auto interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(group.interval_s));
        for (int i = 0; i < group.devices; ++i, ++index) {
            const int t = index % client_threads;
            const net::ip::address source =
                net::ip::make_address_v4(0x7f000001u + static_cast<unsigned>(index % sources));
            auto device = std::make_shared<SimDevice>(
                *ios[static_cast<std::size_t>(t)], endpoint_of(index), source,
                tokens[static_cast<std::size_t>(index)],
                *stats_of[static_cast<std::size_t>(t) * groups + g], interval, group.close);
            // Spread each group's devices evenly over its interval, or over the ramp.
            const auto ramp = options.ramp_s < 0
                                  ? interval
                                  : std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options.ramp_s));
            device->start(begin + ramp * i / group.devices, stop);
            devices.push_back(device);
        }
    }
    auto answered = [&] {
        long n = 0;
        for (auto& st : stats_of)
            n += st->answered.load();
        return n;
    };

    SignIns signins;
    std::vector<std::thread> signers;
    const auto signin_interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.signin_interval_s));
    for (int i = 0; i < options.signins; ++i)
        signers.emplace_back(sign_in_loop, endpoint, begin + signin_interval * i / options.signins,
                             stop, signin_interval, std::ref(signins));

    const auto [cpu0, rss0] = usage(service);
    std::vector<double> start_cpu;
    for (const pid_t pid : services)
        start_cpu.push_back(usage(pid).first);
    const double db_cpu0 = postgres ? postgres_cpu() : 0;
    for (const Group& group : options.groups)
        std::printf("%d devices polling every %.1f s\n", group.devices, group.interval_s);
    std::printf("for %d s (service threads: %d, client threads: %d)\n", options.seconds,
                options.threads, client_threads);
    if (options.signins > 0)
        std::printf("%d clients signing in every %.1f s meanwhile\n", options.signins,
                    options.signin_interval_s);
    std::printf("%8s %10s %10s %10s\n", "t_s", "polls", "rss_mib", "cpu_%");
    std::vector<std::thread> runners;
    for (auto& io : ios)
        runners.emplace_back([&io] { io->run(); });
    double last_cpu = cpu0;
    auto last = Clock::now();
    std::vector<double> rss_samples;
    // A sample every 10 s and one at the end, so that a run shorter than 10 s has one too.
    for (int t = 10;; t += 10) {
        const int at = std::min(t, options.seconds);
        std::this_thread::sleep_until(begin + std::chrono::seconds(at));
        const auto [cpu, rss] = usage(service);
        const double wall = std::chrono::duration<double>(Clock::now() - last).count();
        last = Clock::now();
        rss_samples.push_back(rss);
        std::printf("%8d %10ld %10.1f %10.1f\n", at, answered(), rss,
                    100.0 * (cpu - last_cpu) / wall);
        std::fflush(stdout);
        last_cpu = cpu;
        if (at == options.seconds)
            break;
    }
    for (auto& runner : runners)
        runner.join();
    const std::string load_end = load_average();
    const auto [cpu1, rss1] = usage(service);
    std::vector<std::pair<double, double>> end_usage;
    for (const pid_t pid : services)
        end_usage.push_back(usage(pid));
    const double db_cpu1 = postgres ? postgres_cpu() : 0;
    for (auto& signer : signers)
        signer.join();
    // Merged over the client threads: per group, and all together.
    Stats all;
    std::vector<Stats> by_group(groups);
    for (std::size_t k = 0; k < stats_of.size(); ++k) {
        const Stats& part = *stats_of[k];
        for (Stats* into : {&all, &by_group[k % groups]}) {
            into->latencies_ms.insert(into->latencies_ms.end(), part.latencies_ms.begin(),
                                      part.latencies_ms.end());
            into->steady_ms.insert(into->steady_ms.end(), part.steady_ms.begin(),
                                   part.steady_ms.end());
            into->failures += part.failures;
        }
    }
    auto report = [&](const char* what, Stats& stats) {
        const std::size_t polls = stats.latencies_ms.size();
        const double max =
            polls ? *std::max_element(stats.latencies_ms.begin(), stats.latencies_ms.end()) : 0;
        const double p50 = percentile(stats.latencies_ms, 0.50);
        const double p99 = percentile(stats.latencies_ms, 0.99);
        std::printf("%s: polls %zu, failures %ld, %.0f polls/s; latency p50 %.2f ms, p99 %.2f ms, "
                    "max %.2f ms\n",
                    what, polls, stats.failures, static_cast<double>(polls) / options.seconds, p50,
                    p99, max);
        if (options.warmup_s > 0) {
            auto& steady = stats.steady_ms;
            const double steady_max =
                steady.empty() ? 0 : *std::max_element(steady.begin(), steady.end());
            const double steady_p50 = percentile(steady, 0.50);
            const double steady_p99 = percentile(steady, 0.99);
            std::printf("  after the first %d s (%zu polls): p50 %.2f ms, p99 %.2f ms, max %.2f "
                        "ms\n",
                        options.warmup_s, steady.size(), steady_p50, steady_p99, steady_max);
        }
    };
    std::printf("\n");
    if (groups > 1)
        for (std::size_t g = 0; g < groups; ++g) {
            char what[80];
            std::snprintf(what, sizeof what, "%d every %.1f s%s", options.groups[g].devices,
                          options.groups[g].interval_s,
                          options.groups[g].close ? ", a connection per poll" : "");
            report(what, by_group[g]);
        }
    report("all", all);
    std::printf("load average at the end %s\n", load_end.c_str());
    if (options.signins > 0) {
        std::printf("sign-ins:");
        for (const auto& [status, count] : signins.by_status)
            std::printf(" %ld answered %d,", count, status);
        std::printf(" %ld without an answer\n", signins.failures);
    }
    std::printf("service CPU: %.1f %% of one core on average; RSS %.1f MiB at start of load, "
                "%.1f MiB at the end (min %.1f, max %.1f)\n",
                100.0 * (cpu1 - cpu0) / options.seconds, rss0, rss1,
                *std::min_element(rss_samples.begin(), rss_samples.end()),
                *std::max_element(rss_samples.begin(), rss_samples.end()));
    if (options.instances > 1)
        for (std::size_t n = 0; n < services.size(); ++n)
            std::printf(
                "instance %zu: CPU %.1f %% of one core on average, RSS %.1f MiB at the end\n",
                n + 1, 100.0 * (end_usage[n].first - start_cpu[n]) / options.seconds,
                end_usage[n].second);
    if (postgres)
        std::printf("PostgreSQL (all postgres processes): CPU %.1f %% of one core on average\n",
                    100.0 * (db_cpu1 - db_cpu0) / options.seconds);
    for (const pid_t pid : services) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    return all.failures == 0 ? 0 : 1;
}
