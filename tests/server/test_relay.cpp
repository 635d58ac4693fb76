// Relay credentials in session records, and coturn's own verdict on them: the service and the
// relay share nothing but the secret, so only coturn can tell whether the scheme matches.

#include "relay.h"
#include "service_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

using nlohmann::json;
using rvtest::Device;
using rvtest::Reply;
using rvtest::ServiceProcess;

namespace {

// One value goes to the service's secret file, to the credentials computed here and to coturn's
// configuration. They have to agree, or coturn refuses what the service hands out.
const std::string SECRET = "relay-secret-0123456789";
const std::vector<std::string> URLS = {"turn:127.0.0.1:3478?transport=udp",
                                       "turns:relay.example.org:443?transport=tcp"};

// Unix seconds, the unit of the expiry in a credential's username.
std::int64_t now_s() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

bool on_path(const char* program) {
    // The shell's own lookup, so it follows PATH just as execlp and the client's command line do
    // later.
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string temp_dir() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's. The caller has to remove the directory.
    char dir[] = "/tmp/vurn-relay-XXXXXX";
    if (!mkdtemp(dir))
        throw std::runtime_error("mkdtemp failed");
    return dir;
}

std::string write_secret(const std::string& dir) {
    const std::string path = dir + "/turn-secret";
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before its path is handed on. The credentials below are computed without the newline, so the
    // service has to leave it out as well.
    std::ofstream(path) << SECRET << "\n";
    return path;
}

bool can_bind(int type, int port) {
    // If no socket can be had, bind fails on the invalid descriptor and the port counts as taken.
    // The socket is closed without having listened, so the port is free again for coturn.
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A loopback port below the kernel's ephemeral range (where outgoing connections of tests that
// run meanwhile take theirs), free for UDP and TCP, and so is the next one (coturn's second
// listening port).
int free_port() {
    // Mixing in the process id gives test processes that start within the same second different
    // sequences of ports.
    std::srand(static_cast<unsigned>(getpid() ^ std::time(nullptr)));
    for (;;) {
        // Gives 20000 to 29999, so the port after it is 30000 at most. The loop has no limit and
        // goes on until a fitting pair turns up.
        const int port = 20000 + std::rand() % 10000;
        if (can_bind(SOCK_DGRAM, port) && can_bind(SOCK_STREAM, port) &&
            can_bind(SOCK_DGRAM, port + 1) && can_bind(SOCK_STREAM, port + 1))
            return port;
    }
}

TEST(RelayCredential, IsTheBase64HmacSha1OfExpiryAndName) {
    // Computed independently: printf %s '1700000600:42' | openssl dgst -sha1 -hmac KEY -binary
    // | base64.
    const rv::RelayCredential c = rv::relay_credential(SECRET, 1700000600, "42");
    EXPECT_EQ(c.username, "1700000600:42");
    EXPECT_EQ(c.credential, "GgGNQA0ePwEhgJyHjWRoBVrPfty=");
    // Another secret, and then an expiry one second later, must each change the result: both have
    // to go into the signature.
    EXPECT_NE(rv::relay_credential("another-secret-000000", 1700000600, "42").credential,
              c.credential);
    EXPECT_NE(rv::relay_credential(SECRET, 1700000601, "42").credential, c.credential);
}

TEST(RelayCredential, ServersListOnlyWithUrlsAndSecret) {
    // With the addresses or the secret missing the list is empty, so no client is given an entry
    // it could not use.
    EXPECT_TRUE(rv::relay_servers({}, SECRET, 600, 1000, "1").empty());
    EXPECT_TRUE(rv::relay_servers(URLS, "", 600, 1000, "1").empty());
    // A lifetime of 600 from time 1000 gives the expiry 1600, hence the username "1600:1". Both
    // addresses share one entry and one credential.
    const json list = rv::relay_servers(URLS, SECRET, 600, 1000, "1");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["urls"], URLS);
    EXPECT_EQ(list[0]["username"], "1600:1");
    EXPECT_EQ(list[0]["credential"], rv::relay_credential(SECRET, 1600, "1").credential);
}

TEST(RelayCredential, UrlsNeedTheTurnSchemeAndAHost) {
    for (const char* good :
         {"turn:rv.example.org:3478?transport=udp", "turns:rv.example.org:443", "turn:10.0.0.1"})
        EXPECT_TRUE(rv::is_relay_url(good)) << good;
    // The scheme is compared with its case, so "TURN:" fails. A port or a query does not make up
    // for a missing host: "turn::3478" and "turns:?x" are refused too.
    for (const char* bad : {"stun:rv.example.org:3478", "turn:", "turn::3478", "turns:?x",
                            "rv.example.org:3478", "TURN:rv.example.org"})
        EXPECT_FALSE(rv::is_relay_url(bad)) << bad;
}

class RelaySessions : public ::testing::Test {
protected:
    // `dir` has to stay declared before `service`, whose arguments already write the secret into
    // it. The lifetime of 120 seconds is what the expiry checks below count with.
    RelaySessions()
        : dir(temp_dir()),
          service({"--stun", "stun:stun.example.org:3478", "--turn", URLS[0], "--turn", URLS[1],
                   "--turn-secret-file", write_secret(dir), "--turn-lifetime", "120"}) {}
    ~RelaySessions() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // The host polls first, then the viewer dials the host's code. The id returned is good for
    // both parties.
    std::int64_t start_session() {
        service.call("POST", "/api/vurn/poll", host.token, {{"app_version", "0.3.2"}});
        const Reply dialled =
            service.call("POST", "/api/vurn/sessions", viewer.token, {{"code", host.code}});
        EXPECT_EQ(dialled.status, 200) << dialled.body;
        return dialled.body["session"]["id"].get<std::int64_t>();
    }
    // The token decides whose record comes back: the same id gives each party its own credential.
    json record(const Device& who, std::int64_t id) {
        return service.call("GET", "/api/vurn/sessions/" + std::to_string(id), who.token)
            .body["session"];
    }

    std::string dir;
    ServiceProcess service;
    Device viewer = rvtest::register_device(service, "Viewer PC");
    Device host = rvtest::register_device(service, "Host PC");
};

TEST_F(RelaySessions, EachPartyGetsItsOwnCredentialAndTheIceListStaysStunOnly) {
    const std::int64_t id = start_session();
    // Taken before the records are fetched, so it is a lower bound for the moment the service
    // used. At a time of 1000 the expiry must be at least 1115, which leaves five seconds of
    // slack, and it may not lie further ahead than 120 seconds from the second reading.
    const std::int64_t before = now_s();
    const json v = record(viewer, id), h = record(host, id);
    for (const json& r : {v, h}) {
        EXPECT_EQ(r["ice"], json::parse(R"([{"urls":["stun:stun.example.org:3478"]}])")) << r;
        ASSERT_TRUE(r["relay"].is_array()) << r;
        ASSERT_EQ(r["relay"].size(), 1u);
        const json& server = r["relay"][0];
        EXPECT_EQ(server["urls"], URLS);
        const std::string user = server["username"];
        // The part before the colon is the expiry, the part after it the name.
        const std::int64_t expiry = std::stoll(user.substr(0, user.find(':')));
        EXPECT_GE(expiry, before + 120 - 5);
        EXPECT_LE(expiry, now_s() + 120);
        // The password is exactly what coturn computes from the name it is given.
        EXPECT_EQ(server["credential"],
                  rv::relay_credential(SECRET, expiry, user.substr(user.find(':') + 1)).credential);
    }
    // A present-day expiry has 10 digits, so 11 characters with the colon are cut off and only the
    // names are compared. Whole usernames could differ merely because a second went by between the
    // two requests.
    EXPECT_NE(v["relay"][0]["username"].get<std::string>().substr(11),
              h["relay"][0]["username"].get<std::string>().substr(11))
        << "named after the party that asked";
}

TEST_F(RelaySessions, AnEndedSessionHandsOutNoCredential) {
    const std::int64_t id = start_session();
    // Makes sure that there was a credential to lose; without it the check at the end would also
    // pass if no record ever had one.
    ASSERT_TRUE(record(viewer, id).contains("relay"));
    service.call("POST", "/api/vurn/sessions/" + std::to_string(id) + "/signal", viewer.token,
                 {{"type", "bye"}, {"reason", "closed_by_viewer"}});
    const json after = record(viewer, id);
    EXPECT_EQ(after["status"], "ended");
    EXPECT_FALSE(after.contains("relay")) << after;
}

TEST_F(RelaySessions, ADeviceMayAskForItsOwnCredentialOutsideASession) {
    const Reply r = service.call("GET", "/api/vurn/relay", viewer.token);
    ASSERT_EQ(r.status, 200) << r.raw;
    ASSERT_EQ(r.body["relay"].size(), 1u) << r.raw;
    const std::string user = r.body["relay"][0]["username"];
    // The name is taken from the answer and not assumed, so the check holds whatever name the
    // service chooses for the device.
    EXPECT_EQ(r.body["relay"][0]["credential"],
              rv::relay_credential(SECRET, std::stoll(user.substr(0, user.find(':'))),
                                   user.substr(user.find(':') + 1))
                  .credential);
    // An unknown token and no token at all get the same answer.
    EXPECT_EQ(service.call("GET", "/api/vurn/relay", "not-a-token").status, 401);
    EXPECT_EQ(service.call("GET", "/api/vurn/relay").status, 401);
}

TEST(RelayOff, WithoutTurnOptionsTheRecordHasNoRelayField) {
    ServiceProcess service;
    const Device viewer = rvtest::register_device(service, "Viewer PC");
    const Device host = rvtest::register_device(service, "Host PC");
    service.call("POST", "/api/vurn/poll", host.token, {{"app_version", "0.3.2"}});
    const Reply dialled =
        service.call("POST", "/api/vurn/sessions", viewer.token, {{"code", host.code}});
    ASSERT_EQ(dialled.status, 200);
    // The record leaves the field out altogether, while the direct question below is still
    // answered with 200 and an empty list.
    EXPECT_FALSE(dialled.body["session"].contains("relay")) << dialled.body;
    const Reply asked = service.call("GET", "/api/vurn/relay", viewer.token);
    EXPECT_EQ(asked.status, 200);
    EXPECT_EQ(asked.body["relay"], json::array());
}

// coturn in its shared-secret mode on a loopback port, started for one test.
class Coturn {
public:
    Coturn() : m_dir(temp_dir()), m_port(free_port()) {
        const std::string conf = m_dir + "/turnserver.conf";
        // coturn listens on the port and the one after it, so its relay ports start two above:
        // 20000 gives 20002 to 20200. Log, pid file and database go into the temporary directory
        // and vanish with it. Relaying to loopback addresses has to be allowed, since the test's
        // client runs there. The file is closed before the fork, so the child finds it complete.
        std::ofstream(conf)
            << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << m_port
            << "\nmin-port=" << m_port + 2 << "\nmax-port=" << m_port + 200 << "\n"
            << "use-auth-secret\nstatic-auth-secret=" << SECRET << "\n"
            << "realm=vurn.test\nno-cli\nno-tls\nno-dtls\nno-tcp-relay\n"
            << "allow-loopback-peers\nfingerprint\nno-stdout-log\nsimple-log\nlog-file=" << m_dir
            << "/turn.log\npidfile=" << m_dir << "/turn.pid\nuserdb=" << m_dir << "/turn.db\n";
        m_pid = fork();
        // The child. execlp returns only if the program could not be started; _exit then ends the
        // copy of the test process without running its exit handlers or flushing its buffers a
        // second time.
        if (m_pid == 0) {
            // Its own words on standard output (SCTP missing here, and the like) are noise.
            std::freopen("/dev/null", "w", stdout);
            execlp("turnserver", "turnserver", "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Coturn() {
        // The guard matters: after a failed fork the id is -1, and kill(-1) would signal every
        // process this user may signal. Waiting for the end comes before the removal, so coturn no
        // longer writes into the directory.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    // Whether coturn grants an allocation (and relays a few datagrams) for this credential.
    bool allocates(const std::string& user, const std::string& password) const {
        // `timeout` keeps a client that gets no answer from hanging the test. The single quotes
        // hold only as long as neither value contains one, which is true of digits, colons and
        // base64.
        const std::string line = "timeout 15 turnutils_uclient -y -n 2 -m 1 -p " +
                                 std::to_string(m_port) + " -u '" + user + "' -w '" + password +
                                 "' 127.0.0.1 >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }
    // Waits until coturn answers at all (a valid credential allocates).
    bool ready() const {
        // Up to 50 tries with a tenth of a second between them. The credential is made afresh in
        // each round, so that a slow start can't run into its expiry and look like a refusal.
        for (int i = 0; i < 50; ++i) {
            const auto c = rv::relay_credential(SECRET, now_s() + 60, "probe");
            if (allocates(c.username, c.credential))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    std::string m_dir;
    int m_port;
    pid_t m_pid = -1;
};

TEST_F(RelaySessions, CoturnAcceptsTheServicesCredentialAndRefusesForgedOrExpiredOnes) {
    // A missing program fails the test instead of skipping it, so the comparison with coturn can't
    // drop out unnoticed.
    if (!on_path("turnserver") || !on_path("turnutils_uclient"))
        GTEST_FAIL() << "coturn is missing: scripts/setup installs it";
    Coturn coturn;
    // Has to hold before the refusals below mean anything: with no coturn listening every
    // credential would be turned down.
    ASSERT_TRUE(coturn.ready());

    const std::int64_t id = start_session();
    const json server = record(host, id)["relay"][0];
    const std::string user = server["username"], password = server["credential"];
    EXPECT_TRUE(coturn.allocates(user, password));

    const std::string name = user.substr(user.find(':') + 1);
    // Signed with the right secret and wrong only in its time, so coturn has to look at the expiry
    // itself and not just at the signature.
    const auto expired = rv::relay_credential(SECRET, now_s() - 5, name);
    const auto other_secret = rv::relay_credential("not-the-relay-secret!", now_s() + 60, name);
    // Used below with the password of the original username. The signature covers the expiry, so
    // moving it an hour ahead breaks the match.
    const std::string later = std::to_string(now_s() + 3600) + ":" + name; // stretched expiry
    // The first two are consistent pairs with a past expiry or a foreign secret; the last two keep
    // the real password and alter one half of the username.
    struct Case {
        const char* what;
        std::string user, password;
    } forged[] = {{"expired", expired.username, expired.credential},
                  {"another secret", other_secret.username, other_secret.credential},
                  {"expiry moved on", later, password},
                  {"another name", user.substr(0, user.find(':') + 1) + "999999", password}};
    for (const Case& c : forged)
        EXPECT_FALSE(coturn.allocates(c.user, c.password)) << c.what;
}

} // namespace
