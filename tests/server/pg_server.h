#pragma once
// A real PostgreSQL server for the tests: initdb into a temporary folder, listening on a free
// loopback port and a socket in that folder, stopped and removed with the object. PostgreSQL will
// not run as root: then the server runs as the "postgres" user the Debian package creates.

#include <string>

namespace rvtest {

class PgServer {
public:
    // Starts a server of its own; throws std::runtime_error saying what is missing when the
    // PostgreSQL binaries are not installed.
    PgServer();
    // Attaches to the one `folder` holds (started by another PgServer that kept it).
    explicit PgServer(const std::string& folder);
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // Leaves the server running when this object goes (for the shared server of a test run).
    void keep() { m_owned = false; }
    void stop();

    int port() const { return m_port; }
    const std::string& folder() const { return m_dir; }
    // A connection URI for database `name`.
    std::string uri(const std::string& name) const;
    // Creates a database of its own for one service; its URI.
    std::string create_database();
    void drop_database(const std::string& uri);
    // Runs SQL on database `name` (autocommit); the rows, one a line, fields separated by '|'.
    std::string query(const std::string& name, const std::string& sql) const;

private:
    std::string m_bin;
    std::string m_dir;
    int m_port = 0;
    bool m_owned = true;
};

// Where the service tests keep their data: a file in `dir`, or (VURN_TEST_STORE=postgresql, or
// VURN_TEST_PG_FOLDER_FILE set) a
// fresh database on the run's PostgreSQL server (the one whose folder VURN_TEST_PG_FOLDER_FILE
// names, else one started for this process).
bool testing_postgres();
std::string test_database(const std::string& dir);
// Drops a database test_database() made; nothing for a file.
void release_test_database(const std::string& db);
// The run's server (testing_postgres() only).
PgServer& run_postgres();

} // namespace rvtest
