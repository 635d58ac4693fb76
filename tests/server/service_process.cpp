/*
 * Runs the service binary as a child process in a temporary folder and talks to it over loopback
 * HTTP, its command line and its log. The constructors make the folder, settle the database and
 * end in spawn(), which forks, executes the binary and polls the port file until m_port is known;
 * requests depend on that port. A request opens its own connection and becomes a Reply. admin()
 * runs the same binary again on the same database. m_pid is the shared state: stop() ends and
 * reaps that child, restart() follows it with spawn(), and the destructor stops the service before
 * releasing the database and folder.
 */
#include "service_process.h"

#include "pg_server.h"
#include "records.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace rvtest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Seeds for the service's fuzz targets (VURN_RECORD_CORPUS): each request as it went on the wire,
// a bearer token standing as "@A@" (the fuzz target puts one of its own devices' tokens there),
// and each body alone.
void record_request(const http::request<http::string_body>& request) {
    if (!fuzzing::recording())
        return;
    // Beast's stream operator writes the message in wire form, start line, headers and body.
    // prepare_payload() must have run before this, or the seed would lack its Content-Length.
    std::ostringstream wire;
    wire << request;
    std::string text = wire.str();
    const std::string bearer = "Bearer ";
    const auto at = text.find(bearer);
    if (at != std::string::npos) {
        // The token ends where its header line does: "Authorization: Bearer abc\r\n" is stored as
        // "Authorization: Bearer @A@\r\n", and the rest of the request keeps its bytes.
        const auto end = text.find("\r\n", at);
        text.replace(at + bearer.size(), end - at - bearer.size(), "@A@");
    }
    fuzzing::record("server_http", text);
    if (!request.body().empty())
        fuzzing::record("server_json", request.body());
}

// The pointers lead into the strings of `args`, so that vector must outlive the result and stay
// unchanged until execv(). The closing nullptr is how execv() finds the end of the list.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& arg : args)
        out.push_back(arg.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

// m_owns_db keeps its default of true, so the destructor releases the database made here. The
// folder has to exist first: test_database() and spawn() both build on m_dir.
ServiceProcess::ServiceProcess(std::vector<std::string> extra_args, unsigned open_files)
    : m_extra(std::move(extra_args)), m_open_files(open_files) {
    // A writable array, because mkdtemp() replaces the X's in place with the name it chose.
    char dir_template[] = "/tmp/vurn-rendezvous-test-XXXXXX";
    if (!mkdtemp(dir_template))
        throw std::runtime_error("mkdtemp failed");
    m_dir = dir_template;
    m_db = test_database(m_dir);
    spawn();
}

// The folder, with its log and port file, is still this instance's own; the database alone is
// shared, and m_owns_db false keeps the destructor from dropping it. m_open_files stays 0, so the
// descriptor limit is inherited.
ServiceProcess::ServiceProcess(Shared shared, std::vector<std::string> extra_args)
    : m_extra(std::move(extra_args)), m_db(std::move(shared.db)), m_owns_db(false) {
    char dir_template[] = "/tmp/vurn-rendezvous-test-XXXXXX";
    if (!mkdtemp(dir_template))
        throw std::runtime_error("mkdtemp failed");
    m_dir = dir_template;
    spawn();
}

std::vector<std::string> ServiceProcess::metrics_args() {
    // The folder is only known once constructed: "@DIR@" stands for it.
    return {"--metrics", "127.0.0.1:0", "--metrics-port-file", "@DIR@/metrics-port"};
}

// Reads the file anew at each call, so it follows a restart. A missing file or one without a
// number, as when metrics_args() were not passed, throws.
int ServiceProcess::metrics_port() const {
    std::ifstream file(m_dir + "/metrics-port");
    int port = 0;
    if (!(file >> port))
        throw std::runtime_error("the service serves no metrics");
    return port;
}

// Fills status, raw and content_type; Reply::body stays null since the text is not parsed as JSON.
// An HTTP error status is returned like any other, while a failed connection or read throws.
Reply get_text(int port, const std::string& path) {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(60));
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(port)));
    http::request<http::empty_body> request(http::verb::get, path, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    Reply reply;
    reply.status = static_cast<int>(response.result_int());
    reply.raw = response.body();
    reply.content_type = std::string(response[http::field::content_type]);
    return reply;
}

void ServiceProcess::spawn() {
    const std::string port_file = m_dir + "/port";
    // A port file left by the previous run would end the wait below at once with the old port, so
    // it goes before the fork.
    std::remove(port_file.c_str());
    m_port = 0;
    std::vector<std::string> args = {VURN_RENDEZVOUS, "--listen", "127.0.0.1:0", "--db", m_db,
                                     "--port-file",   port_file,  "--threads",   "2"};
    // admin() passes the same folder, so that the service and its administration commands agree on
    // where releases are.
    if (is_postgres())
        args.insert(args.end(), {"--release-dir", m_dir + "/releases"});
    // Works on a copy, so m_extra keeps its "@DIR@" and a restart expands it again. With the
    // folder /tmp/x, "@DIR@/metrics-port" becomes "/tmp/x/metrics-port"; 5 is the marker's length,
    // and one marker per argument is replaced.
    for (std::string arg : m_extra) {
        if (const auto at = arg.find("@DIR@"); at != std::string::npos)
            arg.replace(at, 5, m_dir);
        args.push_back(std::move(arg));
    }
    const std::string log_path = m_dir + "/log";
    m_pid = fork();
    if (m_pid == 0) {
        // Appending keeps the output of earlier runs, so log() still shows what was written before
        // a restart.
        std::freopen(log_path.c_str(), "a", stderr);
        if (m_open_files > 0) {
            // Set in the child, so the test process keeps its own limit; it survives execv().
            // Lowering the hard limit too keeps an unprivileged service from raising it again.
            const rlimit limit{m_open_files, m_open_files};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        auto argv = argv_of(args);
        execv(argv[0], argv.data());
        // Reached when execv() fails. _exit() skips the exit handlers and stdio buffers copied
        // from the test process, and the wait loop then reports an early exit.
        _exit(127);
    }
    // Generous: a loaded CI machine with sanitizers starts slowly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(port_file);
        // A file that is absent, or created but still empty, fails the read and the loop tries
        // again.
        if (file >> m_port && m_port > 0)
            return;
        int status = 0;
        // WNOHANG returns 0 while the child runs. A match means it has been reaped here, so m_pid
        // is cleared to keep stop() from signalling a number the system may reuse.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("the service exited at start: " + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the service did not start: " + log());
}

// Does nothing without a child, so calling it twice is harmless. The check also matters because
// kill() with -1 would signal every process the user may signal.
void ServiceProcess::stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

// stop() waits for the old process to end, so two instances never overlap on this folder and
// database.
void ServiceProcess::restart() {
    stop();
    spawn();
}

// The service must be gone before its database is dropped. The catch keeps an exception from
// leaving the destructor, which would end the whole test program.
ServiceProcess::~ServiceProcess() {
    stop();
    try {
        if (m_owns_db)
            release_test_database(m_db);
    } catch (const std::exception&) {
        // The server goes at the end of the run, and its databases with it.
    }
    std::system(("rm -rf '" + m_dir + "'").c_str());
}

std::string ServiceProcess::log() const {
    std::ifstream file(m_dir + "/log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

double ServiceProcess::cpu_seconds() const {
    std::ifstream file("/proc/" + std::to_string(m_pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces; the fields after it do not. utime and stime are
    // fields 14 and 15, the 12th and 13th after the name.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        throw std::runtime_error("no /proc stat for the service");
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Skips fields 3 to 13, eleven in all, leaving the stream at field 14.
    for (int i = 0; i < 11; ++i)
        fields >> field;
    double user = 0, system = 0;
    if (!(fields >> user >> system))
        throw std::runtime_error("unreadable /proc stat for the service");
    // The fields count clock ticks: with 100 ticks a second, 150 user and 50 system give 2.0
    // seconds.
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Each entry of the process's fd folder is one open descriptor. The iterator throws if the process
// no longer exists.
int ServiceProcess::open_descriptors() const {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd"))
        ++count;
    return count;
}

bool ServiceProcess::running() const {
    if (m_pid <= 0)
        return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended service to stop() to reap.
    if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    // With WNOHANG, waitid() also succeeds when nothing has ended, and then leaves si_pid at 0;
    // `info` is zeroed beforehand for that reason.
    return info.si_pid == 0;
}

Reply ServiceProcess::call_raw(const std::string& method, const std::string& path,
                               const std::string& body) const {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(60));
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(m_port)));
    http::request<http::string_body> request(http::string_to_verb(method), path, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(m_port));
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    // Sets Content-Length from the body, so it comes after the body is assigned and before the
    // request is recorded.
    request.prepare_payload();
    record_request(request);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code ec;
    http::read(stream, buffer, response, ec);
    if (ec)
        throw std::runtime_error("no answer: " + ec.message());
    Reply reply;
    reply.status = static_cast<int>(response.result_int());
    // With exceptions off, an answer that is not JSON gives a discarded value instead of throwing;
    // `raw` still holds its text.
    reply.body = nlohmann::json::parse(response.body(), nullptr, false);
    reply.raw = response.body();
    reply.content_type = std::string(response[http::field::content_type]);
    for (const auto& field : response)
        reply.headers +=
            std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
    return reply;
}

Reply ServiceProcess::send_bytes(const std::string& request) const {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(60));
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(m_port)));
    // Recorded exactly as given, unlike record_request(), which swaps the bearer token for a
    // marker.
    fuzzing::record("server_http", request);
    net::write(stream, net::buffer(request));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code ec;
    http::read(stream, buffer, response, ec);
    Reply reply;
    if (ec)
        return reply;
    reply.status = static_cast<int>(response.result_int());
    reply.body = nlohmann::json::parse(response.body(), nullptr, false);
    reply.raw = response.body();
    reply.content_type = std::string(response[http::field::content_type]);
    for (const auto& field : response)
        reply.headers +=
            std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
    return reply;
}

Reply ServiceProcess::call(const std::string& method, const std::string& path,
                           const std::string& token, const nlohmann::json& body) const {
    return call_port(m_port, method, path, token, body);
}

Reply call_port(int port, const std::string& method, const std::string& path,
                const std::string& token, const nlohmann::json& body) {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(60));
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(port)));
    http::request<http::string_body> request(http::string_to_verb(method), path, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::accept, "application/json");
    // An empty token leaves out the Authorization header altogether, which is how tests make
    // anonymous calls.
    if (!token.empty())
        request.set(http::field::authorization, "Bearer " + token);
    // Null and an empty object differ: null sends neither body nor Content-Type, while
    // json::object() sends "{}".
    if (!body.is_null()) {
        request.set(http::field::content_type, "application/json");
        request.body() = body.dump();
    }
    request.prepare_payload();
    record_request(request);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    Reply reply;
    reply.status = static_cast<int>(response.result_int());
    reply.body = nlohmann::json::parse(response.body(), nullptr, false);
    reply.raw = response.body();
    reply.content_type = std::string(response[http::field::content_type]);
    for (const auto& field : response)
        reply.headers +=
            std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
    return reply;
}

// Standard input and output go through two pipes; standard error stays that of the test. The call
// blocks until the command ends and throws unless it exits with 0.
std::string ServiceProcess::admin(const std::vector<std::string>& words,
                                  const std::string& input) const {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {VURN_RENDEZVOUS, "--db", m_db, "--quiet"};
    if (is_postgres())
        args.insert(args.end(), {"--release-dir", m_dir + "/releases"});
    args.insert(args.end(), words.begin(), words.end());
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child must drop its copy of the input's write end, or it would never see the end of
        // its own standard input.
        close(in[1]);
        close(out[0]);
        auto argv = argv_of(args);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Likewise the parent drops the output's write end: while any copy is open, the read loop
    // below gets no end of file.
    close(in[0]);
    close(out[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0)
        throw std::runtime_error("write failed");
    // Closing tells the command that its input is complete.
    close(in[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("admin command failed: " + text);
    return text;
}

// The machine id follows from the name, "PC" giving "TEST-PC", so devices with different names
// count as different machines. An empty `kind` is left out of the request.
Device register_device(const ServiceProcess& service, const std::string& name,
                       const std::string& kind) {
    nlohmann::json body = {{"name", name},
                           {"platform", "linux"},
                           {"machine_id", "TEST-" + name},
                           {"app_version", "0.3.2"}};
    if (!kind.empty())
        body["kind"] = kind;
    const Reply reply = service.call("POST", "/api/vurn/register", {}, body);
    if (reply.status != 200)
        throw std::runtime_error("register failed: " + reply.body.dump());
    return {reply.body.at("code").get<std::string>(), reply.body.at("token").get<std::string>()};
}

} // namespace rvtest
