// Load on the rendezvous service: N simulated devices, each on its own keep-alive connection,
// polling every P seconds on loopback. Prints the latency of poll (p50, p99, max) and the
// service's CPU and resident memory over time.
//
//   bench_rendezvous [--devices 2000] [--interval 6] [--seconds 120] [--threads 4]
//                    [--signins 0] [--signin-interval 6] [--warmup 0] [--service PATH]
//                    [--db postgresql://...] [--instances 1]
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
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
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

struct Options {
    int devices = 2000;
    double interval_s = 6;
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

struct Stats {
    std::vector<double> latencies_ms;
    std::vector<double> steady_ms; // those sent after the warm-up
    Clock::time_point steady_from;
    long failures = 0;
};

class SimDevice : public std::enable_shared_from_this<SimDevice> {
public:
    SimDevice(net::io_context& io, tcp::endpoint endpoint, std::string token, Stats& stats,
              Clock::duration interval)
        : m_stream(io), m_timer(io), m_endpoint(endpoint), m_token(std::move(token)),
          m_stats(stats), m_interval(interval) {}

    void start(Clock::time_point first, Clock::time_point stop) {
        m_next = first;
        m_stop = stop;
        m_stream.socket().connect(m_endpoint);
        m_stream.socket().set_option(tcp::no_delay(true));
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
        m_request = {http::verb::post, "/api/vurn/poll", 11};
        m_request.set(http::field::host, "127.0.0.1");
        m_request.set(http::field::authorization, "Bearer " + m_token);
        m_request.set(http::field::content_type, "application/json");
        m_request.body() = R"({"app_version":"bench","ack":)" + std::to_string(m_ack) + "}";
        m_request.prepare_payload();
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

    void done(beast::error_code ec) {
        if (ec || m_response.result_int() != 200)
            return failed();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - m_sent).count();
        m_stats.latencies_ms.push_back(ms);
        if (m_sent >= m_stats.steady_from)
            m_stats.steady_ms.push_back(ms);
        m_next += m_interval;
        wait();
    }

    void failed() {
        ++m_stats.failures;
        m_next += m_interval;
        beast::error_code ignored;
        m_stream.socket().close(ignored);
        m_stream.socket().connect(m_endpoint, ignored);
        wait();
    }

    beast::tcp_stream m_stream;
    net::steady_timer m_timer;
    tcp::endpoint m_endpoint;
    std::string m_token;
    Stats& m_stats;
    Clock::duration m_interval;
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

std::string call(tcp::endpoint endpoint, const std::string& target, const std::string& body) {
    return post(endpoint, target, body).body();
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
    }
    if (options.seconds < 1 || options.devices < 1 || options.instances < 1) {
        std::fprintf(stderr, "bench: --seconds, --devices and --instances need at least 1\n");
        return 2;
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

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
            execl(binary, binary, "--listen", "127.0.0.1:0", "--db", db.c_str(), "--port-file",
                  port_file.c_str(), "--threads", threads.c_str(), "--rate-public", "0",
                  "--rate-device", "0", "--rate-login", "0", "--connections-per-address", "0",
                  "--push-secret-file", secret_file.c_str(), "--release-dir", dir.c_str(),
                  "--quiet", static_cast<char*>(nullptr));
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
    std::vector<std::string> tokens;
    for (int i = 0; i < options.devices; ++i) {
        const auto reply = nlohmann::json::parse(call(
            endpoint_of(i), "/api/vurn/register",
            nlohmann::json{{"name", "bench " + std::to_string(i)}, {"machine_id", "B"}}.dump()));
        tokens.push_back(reply.at("token"));
    }

    net::io_context io;
    Stats stats;
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.interval_s));
    const auto begin = Clock::now() + std::chrono::seconds(1);
    const auto stop = begin + std::chrono::seconds(options.seconds);
    stats.steady_from = begin + std::chrono::seconds(options.warmup_s);
    std::vector<std::shared_ptr<SimDevice>> devices;
    for (int i = 0; i < options.devices; ++i) {
        auto device = std::make_shared<SimDevice>(
            io, endpoint_of(i), tokens[static_cast<std::size_t>(i)], stats, interval);
        // Spread the devices evenly over one interval.
        device->start(begin + interval * i / options.devices, stop);
        devices.push_back(device);
    }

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
    std::printf("%d devices polling every %.1f s for %d s (service threads: %d)\n", options.devices,
                options.interval_s, options.seconds, options.threads);
    if (options.signins > 0)
        std::printf("%d clients signing in every %.1f s meanwhile\n", options.signins,
                    options.signin_interval_s);
    std::printf("%8s %10s %10s %10s\n", "t_s", "polls", "rss_mib", "cpu_%");
    std::thread runner([&] { io.run(); });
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
        std::printf("%8d %10zu %10.1f %10.1f\n", at, stats.latencies_ms.size(), rss,
                    100.0 * (cpu - last_cpu) / wall);
        std::fflush(stdout);
        last_cpu = cpu;
        if (at == options.seconds)
            break;
    }
    runner.join();
    const auto [cpu1, rss1] = usage(service);
    std::vector<std::pair<double, double>> end_usage;
    for (const pid_t pid : services)
        end_usage.push_back(usage(pid));
    const double db_cpu1 = postgres ? postgres_cpu() : 0;
    for (auto& signer : signers)
        signer.join();
    const std::size_t polls = stats.latencies_ms.size();
    const double max =
        polls ? *std::max_element(stats.latencies_ms.begin(), stats.latencies_ms.end()) : 0;
    const double p50 = percentile(stats.latencies_ms, 0.50);
    const double p99 = percentile(stats.latencies_ms, 0.99);
    std::printf("\npolls %zu, failures %ld, %.0f polls/s\n", polls, stats.failures,
                static_cast<double>(polls) / options.seconds);
    std::printf("poll latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", p50, p99, max);
    if (options.warmup_s > 0) {
        auto& steady = stats.steady_ms;
        const double steady_max =
            steady.empty() ? 0 : *std::max_element(steady.begin(), steady.end());
        const double steady_p50 = percentile(steady, 0.50);
        const double steady_p99 = percentile(steady, 0.99);
        std::printf("after the first %d s (%zu polls): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                    options.warmup_s, steady.size(), steady_p50, steady_p99, steady_max);
    }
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
    return stats.failures == 0 ? 0 : 1;
}
