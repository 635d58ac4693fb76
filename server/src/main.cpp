// vurn-rendezvous: the rendezvous service, and its administration commands.

#include "admin.h"
#include "crypto.h"
#include "log.h"
#include "options.h"
#include "server.h"
#include "service.h"
#include "store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/resource.h>

namespace {

// Every device keeps a connection open, and the usual soft limit of 1024 descriptors would cap
// them there: take all the hard limit allows, and say so when that is less than wanted.
void raise_open_files() {
    constexpr rlim_t WANTED = 65536;
    constexpr rlim_t CEILING = 1 << 20; // for an unlimited hard limit
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? CEILING : limit.rlim_max;
    std::string error;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        rlimit raised = limit;
        raised.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
        else
            error = std::strerror(errno);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < WANTED) {
        // Past the limit new connections wait in the listen queue (the server pauses accepting).
        rv::log(rv::Level::warning, "open_files_limited",
                {{"limit", std::to_string(limit.rlim_cur)},
                 {"wanted", std::to_string(WANTED)},
                 {"hard_limit", std::to_string(limit.rlim_max)},
                 {"reason", error.empty() ? "hard limit" : error}});
    }
}

void write_port(const std::string& file, std::uint16_t port) {
    if (file.empty())
        return;
    const std::string partial = file + ".part";
    std::ofstream(partial) << port << "\n";
    std::rename(partial.c_str(), file.c_str());
}

// Serves until the server is stopped.
void serve(rv::Service& service, const rv::Config& config) {
    raise_open_files();
    // A subscription one instance signed would be refused by the others.
    if (rv::is_postgres_uri(config.db_path) && config.push_secret.empty())
        rv::log(rv::Level::warning, "push_secret_not_shared",
                {{"fix", "give every instance on the database the same --push-secret-file"}});
    rv::Server server(service, service.config());
    const std::uint16_t port = server.start();
    service.set_listen_port(port);
    if (config.metrics) {
        const std::uint16_t metrics_port = server.start_metrics();
        rv::log(rv::Level::info, "metrics_listening",
                {{"host", config.metrics_host}, {"port", std::to_string(metrics_port)}});
        write_port(config.metrics_port_file, metrics_port);
    }
    write_port(config.port_file, port);
    rv::log(rv::Level::info, "listening",
            {{"host", config.listen_host}, {"port", std::to_string(port)}});
    server.run();
    rv::log(rv::Level::info, "stopped");
}

// The built web viewer: "web" beside the program in a build, ../share/quorl-vurn/web when
// installed; none when neither holds its page.
std::string default_web_dir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    for (const fs::path& dir : {self.parent_path() / "web",
                                self.parent_path().parent_path() / "share" / "quorl-vurn" / "web"})
        if (fs::is_regular_file(dir / "index.html", ec))
            return dir.string();
    return {};
}

} // namespace

int main(int argc, char** argv) {
    if (!rv::crypto_init()) {
        std::fprintf(stderr, "vurn-rendezvous: no random source\n");
        return 1;
    }
    rv::Options options = rv::parse_options(argc, argv);
    if (!options.web_dir_given)
        options.config.web_dir = default_web_dir();
    if (options.help) {
        std::cout << rv::USAGE;
        return 0;
    }
    try {
        rv::Service service(options.config, rv::open_store(options.config.db_path));
        if (options.words.empty())
            serve(service, options.config);
        else
            rv::run_admin(service, options);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vurn-rendezvous: %s\n", e.what());
        return 1;
    }
}
