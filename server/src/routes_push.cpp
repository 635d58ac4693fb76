// Push: where a device finds the push socket, and the signature that lets it on its channel.

#include "service_impl.h"

#include "crypto.h"

namespace rv {

Response Service::Impl::do_realtime(const DeviceRow& device, const Request& request) {
    std::string host = config.public_host;
    if (host.empty()) {
        host = request.host;
        // Strip a port (and keep bracketed IPv6 literals whole).
        const auto colon = host.rfind(':');
        if (colon != std::string::npos && host.find(']', colon) == std::string::npos)
            host = host.substr(0, colon);
    }
    const bool tls = !config.tls_cert.empty();
    const std::string scheme =
        config.public_scheme.empty() ? (tls ? "https" : "http") : config.public_scheme;
    const int port = config.public_port ? config.public_port : config.listen_port;
    return {200,
            {{"status", true},
             {"realtime",
              {{"host", host},
               {"port", port},
               {"scheme", scheme},
               {"key", config.push_key},
               {"channel", channel_of(device.code)}}}}};
}

Response Service::Impl::do_broadcast_auth(const DeviceRow& device, const json& body) {
    const std::string socket_id = str(body, "socket_id");
    const std::string channel = str(body, "channel_name");
    const auto dot = socket_id.find('.');
    if (socket_id.empty() || socket_id.size() > 40 || dot == std::string::npos)
        fail(422, "Неправилен socket_id.", "socket_id");
    // A device may listen only on its own channel.
    if (channel != channel_of(device.code))
        fail(403, "Нямате достъп до този канал.");
    return {200,
            {{"status", true},
             {"auth", config.push_key + ":" +
                          hmac_sha256_hex(config.push_secret, socket_id + ":" + channel)}}};
}

} // namespace rv
