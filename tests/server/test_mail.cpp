// Second-factor codes by e-mail through a mail relay (a small fake relay on loopback).

#include "service_process.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

using nlohmann::json;
using rvtest::Reply;

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Takes one conversation at a time; refuses recipients when `refuse` is set.
class FakeRelay {
public:
    // Port 0 lets the system pick a free port, and the acceptor already listens once it is built,
    // so a client may connect before the thread runs. The thread is started in the body, not in
    // the initialiser list: `m_stop`, the mutex and the vectors are declared after `m_thread` and
    // must exist before serve() touches them.
    explicit FakeRelay(bool refuse)
        : m_refuse(refuse), m_acceptor(m_io, {net::ip::make_address("127.0.0.1"), 0}) {
        m_thread = std::thread([this] { serve(); });
    }
    // The thread usually sits in a blocking accept, which setting the flag does not end, so a
    // throwaway connection wakes it. The flag has to be set first: otherwise serve() could take
    // `poke` for a client and wait for its commands, while `poke` stays open until after the join.
    ~FakeRelay() {
        m_stop = true;
        boost::system::error_code ignored;
        tcp::socket poke(m_io);
        poke.connect(m_acceptor.local_endpoint(), ignored);
        m_thread.join();
    }
    int port() const { return m_acceptor.local_endpoint().port(); }
    std::vector<std::string> messages() {
        // Returns a copy made under the lock, because the relay's thread may append at the same
        // time.
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    std::vector<std::string> recipients() {
        std::lock_guard lock(m_mutex);
        return m_recipients;
    }

private:
    // A second connection waits in the acceptor's queue until talk() returns. The flag is looked
    // at again after accept, since the connection just taken may be the destructor's.
    void serve() {
        while (!m_stop) {
            tcp::socket socket(m_io);
            boost::system::error_code ec;
            m_acceptor.accept(socket, ec);
            if (ec || m_stop)
                return;
            talk(socket, ec);
        }
    }
    // Speaks the server side of SMTP until the client sends something not listed here or the
    // connection fails. `say` and `line` both report through the caller's `ec`, which the loop
    // tests.
    void talk(tcp::socket& socket, boost::system::error_code& ec) {
        net::streambuf buffer;
        auto say = [&](const std::string& text) { net::write(socket, net::buffer(text), ec); };
        auto line = [&] {
            // read_until may fetch more than one line. `n` counts up to and including the "\r\n",
            // so "DATA\r\n" gives 6 and a text of 4 characters; whatever follows stays in `buffer`
            // for the next call.
            const std::size_t n = net::read_until(socket, buffer, "\r\n", ec);
            if (ec)
                return std::string();
            std::string text(net::buffers_begin(buffer.data()),
                             net::buffers_begin(buffer.data()) + static_cast<long>(n) - 2);
            buffer.consume(n);
            return text;
        };
        say("220 fake relay\r\n");
        while (!ec) {
            // After a failed read this is empty, matches no command and so reaches the last
            // branch, which returns.
            const std::string command = line();
            if (command.rfind("EHLO", 0) == 0) {
                // The hyphen after 250 says that another line follows, the space marks the last
                // one. No extension such as STARTTLS is offered.
                say("250-fake\r\n250 OK\r\n");
            } else if (command.rfind("MAIL FROM:", 0) == 0) {
                say("250 OK\r\n");
            } else if (command.rfind("RCPT TO:", 0) == 0) {
                {
                    std::lock_guard lock(m_mutex);
                    m_recipients.push_back(command.substr(8));
                }
                say(m_refuse ? "550 no such user\r\n" : "250 OK\r\n");
            } else if (command == "DATA") {
                say("354 go on\r\n");
                std::string message;
                // A line with a single dot ends the message. The check of `ec` is needed as well:
                // after a broken connection line() keeps returning empty text and the dot would
                // not come.
                for (std::string text = line(); !ec && text != "."; text = line())
                    message += text + "\n";
                {
                    std::lock_guard lock(m_mutex);
                    // Stored before "250 queued" for the same reason as the recipient above.
                    m_messages.push_back(message);
                }
                say("250 queued\r\n");
            } else {
                say("221 bye\r\n");
                return;
            }
        }
    }

    bool m_refuse;
    net::io_context m_io;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
    // Written by the test's thread and read by the relay's, without the mutex.
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_messages, m_recipients;
};

struct MailCase {
    const char* name;
    bool refuse;
};

class Mail : public ::testing::TestWithParam<MailCase> {};

TEST_P(Mail, EmailCodeGoesThroughTheRelay) {
    // The relay comes first because its port goes on the service's command line. It is also
    // destroyed last, so the service does not outlive it.
    FakeRelay relay(GetParam().refuse);
    rvtest::ServiceProcess service({"--smtp-host", "127.0.0.1", "--smtp-port",
                                    std::to_string(relay.port()), "--smtp-from",
                                    "noreply@example.org"});
    // The account needs its second factor switched on before the login, which then answers with a
    // challenge instead of finishing.
    service.admin({"user", "add", "carol@example.org"}, "carol password\n");
    service.admin({"user", "2fa", "carol@example.org"});
    const Reply logged =
        service.call("POST", "/api/auth/login", {},
                     {{"email", "carol@example.org"}, {"password", "carol password"}});
    // The same id ties the three calls together: login hands it out, sending the code and
    // verifying it both name it.
    const std::string challenge = logged.body["data"]["challenge_id"];
    const Reply sent =
        service.call("POST", "/api/auth/send-2fa-email-code", {}, {{"challenge_id", challenge}});
    ASSERT_EQ(relay.recipients().size(), 1u);
    EXPECT_EQ(relay.recipients()[0], "<carol@example.org>");
    // The refusal comes at the recipient, before DATA, so the relay has seen an address but no
    // message, and the service passes the failure on as 502.
    if (GetParam().refuse) {
        EXPECT_EQ(sent.status, 502);
        EXPECT_EQ(sent.body["status"], false);
        EXPECT_TRUE(relay.messages().empty());
        return;
    }
    ASSERT_EQ(sent.status, 200) << sent.body;
    ASSERT_EQ(relay.messages().size(), 1u);
    const std::string message = relay.messages()[0];
    EXPECT_NE(message.find("To: <carol@example.org>"), std::string::npos) << message;
    std::smatch match;
    // The word boundaries keep the pattern from taking six digits out of a longer number:
    // "12345678" does not match.
    ASSERT_TRUE(std::regex_search(message, match, std::regex("\\b([0-9]{6})\\b"))) << message;
    const std::string code = match[1];
    EXPECT_EQ(service.log().find(code), std::string::npos) << "the code stays out of the log";
    const Reply verified =
        service.call("POST", "/api/auth/verify-2fa", {},
                     {{"challenge_id", challenge}, {"method", "email"}, {"code", code}});
    EXPECT_EQ(verified.status, 200) << verified.body;
}

INSTANTIATE_TEST_SUITE_P(Relays, Mail,
                         ::testing::Values(MailCase{"accepting", false},
                                           MailCase{"refusing", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
