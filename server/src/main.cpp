// vurn-rendezvous: the rendezvous service, and its administration commands.

#include "admin.h"
#include "crypto.h"
#include "log.h"
#include "options.h"
#include "server.h"
#include "service.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// Serves until the server is stopped.
void serve(rv::Service& service, const rv::Config& config) {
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
