// The service over TLS: HTTPS calls and the push socket over WSS on the same port.

#include "service_process.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

using nlohmann::json;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;

// A self-signed certificate for 127.0.0.1 in a temporary folder.
struct Certificate {
    // Runs the openssl tool to write a fresh key and certificate, and throws when it fails, so no
    // test goes on without them.
    Certificate() {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char dir_template[] = "/tmp/vurn-tls-XXXXXX";
        dir = mkdtemp(dir_template);
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        // `-nodes` leaves the key unencrypted, so it can be loaded without a passphrase. The
        // single quotes keep each path one shell word.
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key + "' -out '" + cert + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("openssl could not make a certificate");
    }
    ~Certificate() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir, cert, key;
};

// Member order matters here: the certificate files exist before the service starts with their
// paths, and since members are destroyed in reverse, they are deleted only after the service
// object is gone.
class Tls : public ::testing::Test {
protected:
    Tls() : service({"--tls-cert", certificate.cert, "--tls-key", certificate.key}) {
        // The certificate is self-signed, so it has to be its own trust anchor; without this line
        // `verify_peer` would fail each handshake.
        context.load_verify_file(certificate.cert);
        context.set_verify_mode(ssl::verify_peer);
    }

    // Makes one blocking request on a connection of its own and returns the parsed body. A null
    // `body` sends none, an empty `token` sends no Authorization header, and a reply that is not
    // JSON throws.
    json call(const std::string& method, const std::string& path, const std::string& token,
              const json& body, int* status = nullptr) {
        net::io_context io;
        beast::ssl_stream<beast::tcp_stream> stream(io, context);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
        beast::get_lowest_layer(stream).connect(endpoint());
        stream.handshake(ssl::stream_base::client);
        http::request<http::string_body> request(http::string_to_verb(method), path, 11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(service.port()));
        if (!token.empty())
            request.set(http::field::authorization, "Bearer " + token);
        if (!body.is_null())
            request.body() = body.dump();
        // Sets Content-Length from the body, so it must come after the body is filled in.
        request.prepare_payload();
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        // Stored before the parse, so the caller has the status even when the body then throws.
        if (status)
            *status = static_cast<int>(response.result_int());
        return json::parse(response.body());
    }
    net::ip::tcp::endpoint endpoint() const {
        return {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(service.port())};
    }

    Certificate certificate;
    rvtest::ServiceProcess service;
    ssl::context context{ssl::context::tls_client};
};

TEST_F(Tls, CallsAndThePushSocketRunOverTls) {
    int status = 0;
    const json registered = call("POST", "/api/vurn/register", {}, {{"name", "Secure"}}, &status);
    ASSERT_EQ(status, 200) << registered;
    const std::string token = registered["token"];
    const json realtime = call("GET", "/api/vurn/realtime", token, nullptr)["realtime"];
    EXPECT_EQ(realtime["scheme"], "https");
    EXPECT_EQ(realtime["port"], service.port());

    net::io_context io;
    // Three layers, opened from the inside out: the TCP connection, then the TLS handshake on
    // `next_layer()`, then the WebSocket upgrade.
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, context);
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(60));
    beast::get_lowest_layer(ws).connect(endpoint());
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake("127.0.0.1", "/app/" + realtime["key"].get<std::string>() + "?protocol=7");
    beast::flat_buffer buffer;
    // The client has sent no message yet: the service must speak first once the socket is open.
    ws.read(buffer);
    const json hello = json::parse(beast::buffers_to_string(buffer.data()));
    EXPECT_EQ(hello["event"], "pusher:connection_established");
}

// The call must end in an exception; a reply of whatever status, even an error, fails the test.
TEST_F(Tls, PlainHttpOnTheTlsPortGetsNoAnswer) {
    EXPECT_THROW(service.call("POST", "/api/vurn/register", {}, {{"name", "x"}}), std::exception);
}

} // namespace
