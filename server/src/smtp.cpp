/*
 * Delivers one plain-text mail per call over a fresh blocking connection. smtp_send checks the
 * addresses and the subject before it connects, then walks the SMTP dialogue in lockstep: a
 * command goes out through say, and expect must see its code before the next one is sent. Failures
 * surface as exceptions, and the connection closes when the Conversation goes out of scope.
 */
#include "smtp.h"

#include <utility> // before Asio: its coroutine header needs std::exchange

#include <boost/asio.hpp>

#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>

namespace rv {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

class Conversation {
public:
    Conversation(const SmtpRelay& relay) : m_socket(m_io) {
        tcp::resolver resolver(m_io);
        net::connect(m_socket, resolver.resolve(relay.host, std::to_string(relay.port)));
        // A relay that stops answering must not hold a worker for long.
        timeval timeout{10, 0};
        setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }

    // Reads one reply (all its lines) and checks its code.
    void expect(int code) {
        std::string line;
        // A line such as "250-SIZE" has a dash in fourth place and keeps the loop going; "250 OK"
        // ends it, and only that last line's code is compared.
        do {
            // read_until may take in bytes past this line. Only `size` of them are consumed below,
            // so the rest waits in m_buffer for the next call.
            const std::size_t size = net::read_until(m_socket, m_buffer, "\r\n");
            line.assign(net::buffers_begin(m_buffer.data()),
                        net::buffers_begin(m_buffer.data()) + static_cast<long>(size) - 2);
            m_buffer.consume(size);
        } while (line.size() > 3 && line[3] == '-');
        if (line.size() < 3 || std::stoi(line.substr(0, 3)) != code)
            throw std::runtime_error("mail relay answered: " + line.substr(0, 200));
    }
    void say(const std::string& text) { net::write(m_socket, net::buffer(text + "\r\n")); }

private:
    // Declared before m_socket, which is built on it and must be destroyed first.
    net::io_context m_io;
    tcp::socket m_socket;
    net::streambuf m_buffer;
};

// Addresses are placed between angle brackets, where a bracket or line break would end them early.
bool clean(const std::string& text) {
    return text.find_first_of("\r\n<>") == std::string::npos;
}

} // namespace

void smtp_send(const SmtpRelay& relay, const std::string& to, const std::string& subject,
               const std::string& text) {
    if (!clean(to) || !clean(relay.from) || subject.find_first_of("\r\n") != std::string::npos)
        throw std::runtime_error("address or subject with line breaks");
    Conversation c(relay);
    c.expect(220);
    c.say("EHLO vurn-rendezvous");
    c.expect(250);
    c.say("MAIL FROM:<" + relay.from + ">");
    c.expect(250);
    c.say("RCPT TO:<" + to + ">");
    c.expect(250);
    c.say("DATA");
    c.expect(354);
    std::string body = "From: <" + relay.from + ">\r\nTo: <" + to + ">\r\nSubject: " + subject +
                       "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: 8bit\r\n\r\n";
    // Dot-stuffing: a line that begins with "." gets another one.
    for (char ch : text) {
        if (ch == '\n') {
            body += "\r\n";
            continue;
        }
        // The headers end in CRLF, so a dot opening the text is doubled too; "a\n.b" becomes a,
        // CRLF, "..b".
        if (ch == '.' && (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0))
            body += '.';
        body += ch;
    }
    // say adds the CRLF that completes the lone dot ending the message.
    c.say(body + "\r\n.");
    c.expect(250);
    c.say("QUIT");
}

} // namespace rv
