#pragma once
// A vurn-rendezvous process of its own for each test, on a free loopback port with a fresh
// database, and a small HTTP client to talk to it.

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

namespace rvtest {

struct Reply {
    int status = 0;
    nlohmann::json body;
    std::string raw;          // the body as sent
    std::string content_type; // its Content-Type header
    std::string headers;      // every header, one "Name: value" a line
};

class ServiceProcess {
public:
    // `open_files` above 0 lowers the service's descriptor limit (RLIMIT_NOFILE) to it.
    explicit ServiceProcess(std::vector<std::string> extra_args = {}, unsigned open_files = 0);
    // One more instance on the database `db` another uses too (a postgresql:// URI); the database
    // stays when it goes.
    struct Shared {
        std::string db;
    };
    ServiceProcess(Shared shared, std::vector<std::string> extra_args);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Stops the service and starts it again on the same database (on a new port).
    void restart();

    int port() const { return m_port; }
    const std::string& db() const { return m_db; }
    // The service's own folder (its log, its port files).
    const std::string& dir() const { return m_dir; }
    // The metrics port, when it was started with metrics_args().
    int metrics_port() const;
    // Options that serve the metrics on a free loopback port, read by metrics_port().
    static std::vector<std::string> metrics_args();
    std::string log() const;
    // Processor time the running service has used so far, user and system together, in seconds.
    double cpu_seconds() const;
    // Descriptors the running service holds open.
    int open_descriptors() const;
    // Whether the service has not ended (an ended one still waiting to be reaped has no descriptors
    // to count, so a count of 0 alone does not tell).
    bool running() const;

    // One request; `body` null sends none.
    Reply call(const std::string& method, const std::string& path, const std::string& token = {},
               const nlohmann::json& body = nullptr) const;
    // A raw body (for size limits and broken JSON).
    Reply call_raw(const std::string& method, const std::string& path,
                   const std::string& body) const;
    // A request written byte for byte (for headers no client library would send); status 0 when
    // the connection ends without an answer.
    Reply send_bytes(const std::string& request) const;

    // Runs an administration command against the same database; returns its standard output.
    std::string admin(const std::vector<std::string>& args, const std::string& input = {}) const;

private:
    void spawn();
    bool is_postgres() const { return m_db.rfind("postgresql://", 0) == 0; }
    void stop();

    std::vector<std::string> m_extra;
    unsigned m_open_files = 0;
    std::string m_dir;
    std::string m_db;
    bool m_owns_db = true;
    pid_t m_pid = -1;
    int m_port = 0;
};

// A plain GET of `path` on a loopback port: its status and body (for the metrics port).
Reply get_text(int port, const std::string& path);

// One request to a service on a loopback port; `body` null sends none.
Reply call_port(int port, const std::string& method, const std::string& path,
                const std::string& token = {}, const nlohmann::json& body = nullptr);

// A registered device.
struct Device {
    std::string code;
    std::string token;
};
Device register_device(const ServiceProcess& service, const std::string& name,
                       const std::string& kind = {});

} // namespace rvtest
