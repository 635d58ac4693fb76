/*
 * Runs throwaway PostgreSQL servers for tests and hands out a new database for each request. One
 * constructor creates a server in a temporary folder and records its port there; the other reads
 * that port back and attaches to a running server it does not own. The first call of run_postgres
 * chooses between them, and the process keeps that server. Tests take a database with
 * test_database and give it back with release_test_database, which also accept plain file paths
 * when PostgreSQL is not in use.
 */
#include "pg_server.h"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace rvtest {

namespace fs = std::filesystem;

namespace {

const char* const DEFAULT_BIN = "/usr/lib/postgresql/15/bin";

// initdb and the server refuse to run as root, so run and the constructor switch to the postgres
// user in that case.
bool as_root() {
    return ::geteuid() == 0;
}

// Runs a program (as the postgres user when we are root); its exit status.
int run(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> full;
    if (as_root())
        full = {"/usr/sbin/runuser", "-u", "postgres", "--"};
    full.insert(full.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        if (!log.empty() && std::freopen(log.c_str(), "a", stdout))
            dup2(fileno(stdout), 2);
        // These pointers lead into the strings of full, which has to stay alive and unchanged
        // until execv.
        std::vector<char*> argv;
        for (auto& arg : full)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached just when execv fails. Plain exit would run the parent's static destructors in
        // the child, and the one for the server held by run_postgres could stop it.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is still zero here, so the kernel picks a free one and getsockname reads it back.
    // The socket is then closed so that the server can bind the port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string bin_folder() {
    const char* given = std::getenv("VURN_PG_BIN");
    const std::string bin = given && *given ? given : DEFAULT_BIN;
    for (const char* program : {"initdb", "pg_ctl", "postgres"})
        if (!fs::exists(fs::path(bin) / program))
            throw std::runtime_error(
                "PostgreSQL is not installed: " + (fs::path(bin) / program).string() +
                " is missing (scripts/setup installs the postgresql package)");
    return bin;
}

PGconn* connect(const std::string& uri) {
    PGconn* conn = PQconnectdb(uri.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before PQfinish frees it.
        const std::string error = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("cannot connect to the test database: " + error);
    }
    return conn;
}

} // namespace

PgServer::PgServer() : m_bin(bin_folder()) {
    char dir_template[] = "/tmp/vurn-pg-XXXXXX";
    if (!mkdtemp(dir_template))
        throw std::runtime_error("mkdtemp failed");
    m_dir = dir_template;
    if (as_root()) {
        const passwd* user = ::getpwnam("postgres");
        if (!user)
            throw std::runtime_error("running as root, and there is no postgres user to run "
                                     "PostgreSQL as (the postgresql package creates it)");
        if (::chown(m_dir.c_str(), user->pw_uid, user->pw_gid) != 0)
            throw std::runtime_error("cannot hand " + m_dir + " to the postgres user");
    }
    const std::string data = m_dir + "/data";
    const std::string log = m_dir + "/log";
    if (run({m_bin + "/initdb", "-D", data, "-U", "vurn", "--auth=trust", "--no-sync", "-E", "UTF8",
             "--locale=C"},
            log) != 0)
        throw std::runtime_error("initdb failed: " + read_text(log));
    // A port may be taken between choosing and binding it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = free_port();
        // The server listens on loopback alone, since its trust setting asks for no password, and
        // puts its socket into its own folder. Syncing to disk is off because the data need not
        // survive a crash.
        const std::string options = "-h 127.0.0.1 -p " + std::to_string(m_port) + " -k " + m_dir +
                                    " -c fsync=off -c synchronous_commit=off "
                                    "-c full_page_writes=off -c max_connections=300";
        if (run({m_bin + "/pg_ctl", "-D", data, "-l", m_dir + "/server.log", "-o", options, "-w",
                 "-t", "60", "start"},
                log) == 0) {
            // The other constructor reads this file, which is how a second process finds the
            // server.
            std::ofstream(m_dir + "/port") << m_port << "\n";
            return;
        }
    }
    throw std::runtime_error("PostgreSQL did not start: " + read_text(m_dir + "/server.log"));
}

// Not owned, so the destructor leaves the server running for others. m_bin stays empty until stop
// needs it.
PgServer::PgServer(const std::string& folder) : m_dir(folder), m_owned(false) {
    std::ifstream file(folder + "/port");
    if (!(file >> m_port))
        throw std::runtime_error("no PostgreSQL server in " + folder);
}

void PgServer::stop() {
    if (m_bin.empty())
        m_bin = bin_folder();
    run({m_bin + "/pg_ctl", "-D", m_dir + "/data", "-m", "fast", "-w", "stop"}, m_dir + "/log");
}

PgServer::~PgServer() {
    if (!m_owned)
        return;
    stop();
    std::error_code ec;
    fs::remove_all(m_dir, ec);
}

std::string PgServer::uri(const std::string& name) const {
    return "postgresql://vurn@127.0.0.1:" + std::to_string(m_port) + "/" + name;
}

std::string PgServer::create_database() {
    // The process id separates test programs that share a server, the counter the calls within
    // one: process 4711 gets t4711_0, then t4711_1.
    static std::atomic<int> counter{0};
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about "t" + std::string.
    std::string name = "t";
    name += std::to_string(::getpid());
    name += '_';
    name += std::to_string(counter.fetch_add(1));
    query("postgres", "CREATE DATABASE " + name);
    return uri(name);
}

void PgServer::drop_database(const std::string& uri) {
    const std::string name = uri.substr(uri.rfind('/') + 1);
    // FORCE ends sessions still open on the database, which would otherwise block the drop. IF
    // EXISTS lets a second drop pass.
    query("postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

std::string PgServer::query(const std::string& name, const std::string& sql) const {
    PGconn* conn = connect(uri(name));
    PGresult* result = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const std::string error = PQresultErrorMessage(result);
        PQclear(result);
        PQfinish(conn);
        throw std::runtime_error("query failed: " + error);
    }
    std::string out;
    // Two rows of two columns come out as 1|a and 2|b, each ended by a line feed. NULL looks like
    // an empty text.
    for (int row = 0; row < PQntuples(result); ++row) {
        for (int col = 0; col < PQnfields(result); ++col)
            out.append(col ? "|" : "").append(PQgetvalue(result, row, col));
        out += "\n";
    }
    PQclear(result);
    PQfinish(conn);
    return out;
}

bool testing_postgres() {
    const char* store = std::getenv("VURN_TEST_STORE");
    const char* shared = std::getenv("VURN_TEST_PG_FOLDER_FILE");
    return (store && std::string(store) == "postgresql") || (shared && *shared);
}

PgServer& run_postgres() {
    static std::mutex mutex;
    static std::unique_ptr<PgServer> server;
    std::lock_guard lock(mutex);
    if (!server) {
        // The file naming the folder of the server CTest's fixture started for the whole run.
        const char* shared = std::getenv("VURN_TEST_PG_FOLDER_FILE");
        std::string folder;
        // If the file is missing or empty, folder stays empty and this process starts a server of
        // its own.
        if (shared && *shared)
            std::ifstream(shared) >> folder;
        server =
            !folder.empty() ? std::make_unique<PgServer>(folder) : std::make_unique<PgServer>();
    }
    return *server;
}

std::string test_database(const std::string& dir) {
    return testing_postgres() ? run_postgres().create_database() : dir + "/service.db";
}

void release_test_database(const std::string& db) {
    // The prefix tells a database address from a file path, so a path is left alone and starts no
    // server.
    if (db.rfind("postgresql://", 0) == 0)
        run_postgres().drop_database(db);
}

} // namespace rvtest
