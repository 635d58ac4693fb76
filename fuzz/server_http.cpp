// HTTP requests to the rendezvous service: the connection's parser, then the router and its
// handlers. One service for the whole run, with two registered devices; in an input, "@A@" and
// "@B@" stand for their tokens and "@CA@" and "@CB@" for their codes, so that the fuzzer reaches
// the calls behind authentication. An input may hold several requests, one after the other.

#include "fuzz.h"

#include "log.h"
#include "request.h"
#include "service.h"
#include "store.h"
#include "wire.h"

#include <boost/beast/core/flat_buffer.hpp>

#include <cstdio>
#include <future>
#include <memory>
#include <string>

namespace {

struct Fixture {
    rv::Config config;
    std::unique_ptr<rv::Service> service;
    std::string token_a, token_b, code_a, code_b;
};

Fixture* fixture = nullptr;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

// The answer, also for a sign-in, which the service answers from its hash thread.
static rv::Response answer_of(const rv::Request& request) {
    std::promise<rv::Response> done;
    std::future<rv::Response> answer = done.get_future();
    fixture->service->handle(request, [&done](rv::Response r) { done.set_value(std::move(r)); });
    return answer.get();
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rv::set_log_level(rv::Level::error);
    fixture = new Fixture;
    // No rate limits: the fuzzer calls far more often than any caller may.
    fixture->config.rate_public_per_min = 0;
    fixture->config.rate_device_per_min = 0;
    fixture->config.rate_user_per_min = 0;
    fixture->config.rate_login_per_min = 0;
    fixture->config.push_secret = "fuzz";
    fixture->service =
        std::make_unique<rv::Service>(fixture->config, rv::open_sqlite_store(":memory:"));
    for (auto [token, code] : {std::pair{&fixture->token_a, &fixture->code_a},
                               std::pair{&fixture->token_b, &fixture->code_b}}) {
        rv::Request request;
        request.method = "POST";
        request.path = "/api/vurn/register";
        request.body = R"({"name":"fuzz"})";
        request.peer_address = "127.0.0.1";
        const rv::Response answer = answer_of(request);
        if (answer.status != 200) {
            std::fprintf(stderr, "cannot register: %s\n", rv::dump_out(answer.body).c_str());
            std::abort();
        }
        *token = answer.body["token"];
        *code = answer.body["code"];
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = replaced(text, "@A@", fixture->token_a);
    text = replaced(text, "@B@", fixture->token_b);
    text = replaced(text, "@CA@", fixture->code_a);
    text = replaced(text, "@CB@", fixture->code_b);
    std::string_view rest(text);
    for (int n = 0; n < 8 && !rest.empty(); ++n) {
        rv::HttpParser parser;
        rv::bound(parser, fixture->config);
        parser.eager(true);
        boost::beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        if (!ec && !parser.is_done()) {
            parser.put_eof(ec);
        }
        if (ec || !parser.is_done())
            return 0;
        rest.remove_prefix(std::min(used, rest.size()));
        rv::HttpRequest request = parser.release();
        const rv::Response answer = answer_of(rv::request_of(request, "127.0.0.1"));
        // A failure inside the service is a fault: outside input gets a 4xx answer.
        FUZZ_CHECK(answer.status != 500);
        FUZZ_CHECK(answer.body.is_object());
        (void)rv::dump_out(answer.body);
    }
    return 0;
}
