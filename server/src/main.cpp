// vurn-rendezvous: the rendezvous service, and its administration commands.

#include "admin.h"
#include "crypto.h"
#include "log.h"
#include "options.h"
#include "server.h"
#include "service.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Serves until the server is stopped.
void serve(rv::Service& service, const rv::Config& config) {
    raise_open_files();
    rv::Server server(service, service.config());
    const std::uint16_t port = server.start();
    service.set_listen_port(port);
    if (!config.port_file.empty()) {
        const std::string partial = config.port_file + ".part";
        std::ofstream(partial) << port << "\n";
        std::rename(partial.c_str(), config.port_file.c_str());
    }
    rv::log(rv::Level::info, "listening",
            {{"host", config.listen_host}, {"port", std::to_string(port)}});
    server.run();
    rv::log(rv::Level::info, "stopped");
}

} // namespace

int main(int argc, char** argv) {
    if (!rv::crypto_init()) {
        std::fprintf(stderr, "vurn-rendezvous: no random source\n");
        return 1;
    }
    const rv::Options options = rv::parse_options(argc, argv);
    if (options.help) {
        std::cout << rv::USAGE;
        return 0;
    }
    try {
        rv::Service service(options.config, rv::open_sqlite_store(options.config.db_path));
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
