// The PostgreSQL server a CTest run's database variant of the service tests share:
//   pg_cluster start FOLDER_FILE   starts one, writes its folder to FOLDER_FILE
//   pg_cluster stop FOLDER_FILE    stops it and removes its folder

#include "pg_server.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pg_cluster start|stop FOLDER_FILE\n");
        return 2;
    }
    const std::string what = argv[1];
    const std::string file = argv[2];
    try {
        if (what == "start") {
            rvtest::PgServer server;
            server.keep();
            std::ofstream(file) << server.folder() << "\n";
            std::printf("PostgreSQL on port %d in %s\n", server.port(), server.folder().c_str());
            return 0;
        }
        std::ifstream in(file);
        std::string folder;
        if (!(in >> folder))
            return 0; // never started
        {
            rvtest::PgServer server(folder);
            server.stop();
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        std::filesystem::remove(file, ec);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pg_cluster: %s\n", e.what());
        return 1;
    }
}
