#pragma once
// How an HTTP request becomes the service's Request: the bounds its parser reads with and the
// fields taken from it. Shared by the connection and the fuzz target of the router.

#include "service.h"

#include <boost/beast/http.hpp>

#include <string>

namespace rv {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

inline void bound(HttpParser& parser, const Config& config) {
    parser.body_limit(config.body_limit);
    parser.header_limit(16 * 1024);
}

// Moves the body out of `request`.
inline Request request_of(HttpRequest& request, const std::string& peer_address) {
    namespace http = boost::beast::http;
    Request call;
    call.method = std::string(request.method_string());
    const std::string target(request.target());
    call.path = target.substr(0, target.find('?'));
    call.authorization = std::string(request[http::field::authorization]);
    call.body = std::move(request.body());
    call.peer_address = peer_address;
    call.host = std::string(request[http::field::host]);
    return call;
}

} // namespace rv
