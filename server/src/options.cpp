/*
 * Turns the command line into an Options value in one left-to-right pass, and ends the program on
 * any misuse. parse_options matches each argument against a chain of names; a matching option
 * pulls its value from the next argument, and number and list values pass through small converters
 * before they land in the Config. Arguments that are no option are collected in order as the words
 * of an administration command. Errors from the converters and from the pass itself meet in
 * usage_error, which does not return, so a returned Options has passed the checks made here. Rules
 * that tie two options together are tested after the loop, since options may come in any order.
 */
#include "options.h"

#include "log.h"
#include "relay.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace rv {

// Printed verbatim by usage_error. The defaults named in the text are plain words, not taken from
// Config or from the code below, so a changed default or a new option has to be edited here as
// well. The raw string ends at the first closing parenthesis followed directly by a double quote,
// so the text must not contain that pair.
const char* const USAGE = R"(Usage:
  vurn-rendezvous [options]                          serve
  vurn-rendezvous [--db PATH] user add EMAIL [--name NAME]   (password on standard input)
  vurn-rendezvous [--db PATH] user 2fa EMAIL          turn on the second factor
  vurn-rendezvous [--db PATH] invite create --staff NAME [--org ORG] [--message TEXT]
  vurn-rendezvous [--db PATH] release publish PRODUCT VERSION FILE --signature SIG [--file-name NAME]
                                                     offer FILE to PRODUCT's programs
  vurn-rendezvous [--db PATH] device list

Options:
  --listen HOST:PORT      address to listen on (default 127.0.0.1:8000; port 0 picks a free one)
  --db PATH|URI           database file (default vurn-rendezvous.db), or a PostgreSQL database
                          shared by several instances (postgresql://USER@HOST:PORT/NAME?...)
  --metrics [HOST:]PORT   serve Prometheus metrics on /metrics there (host default 127.0.0.1)
  --metrics-port-file PATH  write the bound metrics port there (for --metrics 0)
    --tls-cert PATH --tls-key PATH  serve HTTPS and WSS with this PEM chain and key
  --release-dir PATH      folder of published release files (default: beside the database)
  --web-dir PATH          the built web viewer, served under /web/ (default: "web" beside this
                          program, else ../share/quorl-vurn/web from it; "" serves none)
  --port-file PATH        write the bound port there once listening
  --threads N             worker threads (default 4)
  --db-threads N          threads that answer requests beside the network threads, since
                          each may wait on the database (default 16 on PostgreSQL, 0 on
                          SQLite: there the network threads answer themselves)
  --db-queue N            requests waiting for them; more are answered 503 (default 20000)
  --hash-threads N        threads for password checks (default 2; each hash takes 64 MiB)
  --hash-queue N          sign-ins waiting for them; more are answered 429 (default 32)
  --public-host HOST      host announced for the push socket (default: the request's Host)
  --public-port PORT      port announced for the push socket (default: the listening port)
  --public-scheme S       "https" or "http" announced for the push socket
  --stun URL[,URL...]     STUN servers handed to the devices
  --turn URL              a relay for sessions without a direct path ("turn:HOST:PORT?transport=udp",
                          "turns:HOST:443?transport=tcp"); repeatable
  --turn-secret-file PATH file holding the relay's shared secret (coturn's static-auth-secret)
  --turn-lifetime S       how long a relay credential is valid (default 600)
  --push-key KEY          push application key (default "vurn")
  --push-secret-file PATH file holding the push signing secret (default: random per start)
  --push-activity-timeout S  push sockets silent this long are pinged, then dropped (default 30)
  --trust-proxy LIST      proxy addresses (comma-separated, or "loopback") whose X-Forwarded-For
                          names the client's address for the limits; others' header is ignored
  --rate-public N         calls a minute per address without authentication (default 30)
  --rate-login N          sign-in attempts a minute per address and per account (default 10)
  --rate-device N         calls a minute per device (default 600)
  --rate-user N           calls a minute per account (default 300)
  --rate-web N            web viewer files a minute per address (default 120)
  --online-s S            a device is online this long after its last poll (default 30)
  --last-seen-batch-s S   last-seen times are written to the database this often (default 5)
  --peer-gone-s S         open sessions fail after a party is silent this long (default 45)
  --pending-s S           unanswered dials fail after this long (default 120)
  --session-signals N     signals one session may store (default 50; 0: no cap)
  --session-signal-bytes N  payload bytes one session may store (default 524288; 0: no cap)
  --poll-signal-bytes N   signal payload bytes in one poll answer (default 1048576; 0: no cap)
  --connections-per-address N  open connections one address may hold (default 256; 0: no cap)
  --smtp-host HOST        mail relay for second-factor codes (plain SMTP, no login)
  --smtp-port PORT        its port (default 25)
  --smtp-from ADDRESS     sender address (default noreply@localhost)
  --dev-codes             write generated e-mail codes to the log (development only)
  --quiet                 log warnings and errors only
)";

namespace {

// Reads a whole, non-negative int or ends the program, so callers never see a negative value and
// need no error path. 0 passes; a caller for which 0 makes no sense raises it itself.
int to_int(const std::string& text, const std::string& option) {
    try {
        std::size_t used = 0;
        const int value = std::stoi(text, &used);
        // stoi stops at the first character that is no digit and reports how far it got: for "30s"
        // it returns 30 with `used` at 2, while the text has 3 characters, so the value is refused
        // instead of being cut to 30.
        if (used != text.size() || value < 0)
            throw std::invalid_argument(text);
        return value;
    } catch (const std::exception&) {
        // One message for every failure: the throw above, text without a number, and a number too
        // large for int, which stoi reports as out_of_range. No return follows because usage_error
        // is declared noreturn.
        usage_error("bad number for " + option + ": " + text);
    }
}

// Cuts the text at each separator and drops empty pieces, so "a,,b," gives "a" and "b", and an
// empty text gives an empty list. Pieces are not trimmed.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        // find returns npos after the last separator; min turns that into the end of the text, so
        // the last piece is cut like the others. For "a,b" the pieces end at 1 and 3, then start
        // becomes 4, past the size of 3, and the loop stops.
        const auto end = std::min(text.find(separator, start), text.size());
        if (end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

} // namespace

// std::exit does not unwind the stack: locals of the callers, such as a half-filled Options, are
// not destroyed.
[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "vurn-rendezvous: " << message << "\n\n" << USAGE;
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options options;
    Config& config = options.config;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and moves `i` onto it, so the loop's own ++i then
        // steps past both. It must therefore be called exactly once per option. The argument is
        // taken as it stands, even when empty or starting with "--".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_error(arg + " needs a value");
            return argv[++i];
        };
        // Returns at once, so the pair checks after the loop are skipped too: help is shown even
        // beside an incomplete set of options.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        } else if (arg == "--listen") {
            const std::string listen = value();
            // The last colon separates the port, since an IPv6 host has colons of its own:
            // "[::1]:8000" splits into "[::1]" and "8000", and the brackets are then taken off to
            // leave "::1".
            const auto colon = listen.rfind(':');
            if (colon == std::string::npos)
                usage_error("--listen needs HOST:PORT");
            config.listen_host = listen.substr(0, colon);
            if (config.listen_host.size() > 2 && config.listen_host.front() == '[')
                config.listen_host = config.listen_host.substr(1, config.listen_host.size() - 2);
            const int port = to_int(listen.substr(colon + 1), arg);
            // Tested before the cast: 65536 would wrap to 0 in 16 bits, and 0 is a valid request
            // for any free port.
            if (port > 65535)
                usage_error("bad port in --listen");
            config.listen_port = static_cast<std::uint16_t>(port);
        } else if (arg == "--tls-cert") {
            config.tls_cert = value();
        } else if (arg == "--tls-key") {
            config.tls_key = value();
        } else if (arg == "--db") {
            config.db_path = value();
        } else if (arg == "--metrics") {
            const std::string where = value();
            const auto colon = where.rfind(':');
            // The host is optional. "9100" has no colon and ":9100" has it at position 0; both
            // leave metrics_host as it was and set only the port.
            if (colon != std::string::npos && colon > 0) {
                config.metrics_host = where.substr(0, colon);
                if (config.metrics_host.size() > 2 && config.metrics_host.front() == '[')
                    config.metrics_host =
                        config.metrics_host.substr(1, config.metrics_host.size() - 2);
            }
            const int port =
                to_int(colon == std::string::npos ? where : where.substr(colon + 1), arg);
            if (port > 65535)
                usage_error("bad port in --metrics");
            config.metrics_port = static_cast<std::uint16_t>(port);
            // A flag of its own, because port 0 is a valid choice and cannot stand for "no
            // metrics".
            config.metrics = true;
        } else if (arg == "--metrics-port-file") {
            config.metrics_port_file = value();
        } else if (arg == "--web-dir") {
            config.web_dir = value();
            // Tells an explicit empty folder, which serves no viewer, from an option that was not
            // given.
            options.web_dir_given = true;
        } else if (arg == "--release-dir") {
            config.release_dir = value();
        } else if (arg == "--signature") {
            options.signature = value();
        } else if (arg == "--file-name") {
            options.file_name = value();
        } else if (arg == "--port-file") {
            config.port_file = value();
        } else if (arg == "--threads") {
            // 0 is raised to 1 rather than refused; the same holds for the other settings below
            // that use max with 1.
            config.threads = std::max(1, to_int(value(), arg));
        } else if (arg == "--db-threads") {
            config.db_threads = std::max(0, to_int(value(), arg));
        } else if (arg == "--db-queue") {
            config.db_queue = std::max(1, to_int(value(), arg));
        } else if (arg == "--hash-threads") {
            config.hash_threads = std::max(1, to_int(value(), arg));
        } else if (arg == "--hash-queue") {
            config.hash_queue = std::max(1, to_int(value(), arg));
        } else if (arg == "--public-host") {
            config.public_host = value();
        } else if (arg == "--public-port") {
            config.public_port = to_int(value(), arg);
        } else if (arg == "--public-scheme") {
            config.public_scheme = value();
            if (config.public_scheme != "https" && config.public_scheme != "http")
                usage_error("--public-scheme is https or http");
        } else if (arg == "--stun") {
            // A repeated --stun replaces the earlier list, while each --turn below adds one URL to
            // its list.
            config.stun = split(value(), ',');
        } else if (arg == "--turn") {
            const std::string url = value();
            if (!is_relay_url(url))
                usage_error("--turn needs a turn: or turns: URL with a host: " + url);
            config.turn.push_back(url);
        } else if (arg == "--turn-secret-file") {
            std::ifstream file(value());
            // Only the first line is the secret, without its newline; the length is counted in
            // bytes, and any spaces in the line belong to it.
            std::getline(file, config.turn_secret);
            if (config.turn_secret.size() < 16)
                usage_error("the relay secret file must hold at least 16 characters");
        } else if (arg == "--turn-lifetime") {
            config.turn_lifetime_s = std::max(1, to_int(value(), arg));
        } else if (arg == "--push-key") {
            config.push_key = value();
        } else if (arg == "--push-secret-file") {
            std::ifstream file(value());
            std::getline(file, config.push_secret);
            if (config.push_secret.size() < 16)
                usage_error("the push secret file must hold at least 16 characters");
        } else if (arg == "--push-activity-timeout") {
            config.push_activity_timeout_s = std::max(1, to_int(value(), arg));
        } else if (arg == "--trust-proxy") {
            try {
                // The constructor throws on the first entry that is neither an address nor
                // "loopback", and its message becomes the usage error. Entries reach it untrimmed,
                // so a space after a comma makes the next entry invalid.
                config.trust_proxy = TrustedProxies(split(value(), ','));
            } catch (const std::invalid_argument& e) {
                usage_error("--trust-proxy: " + std::string(e.what()));
            }
        } else if (arg == "--rate-public") {
            // 0 is kept for the rates: RateLimiter::allow lets every call through when its limit
            // is 0.
            config.rate_public_per_min = to_int(value(), arg);
        } else if (arg == "--rate-login") {
            config.rate_login_per_min = to_int(value(), arg);
        } else if (arg == "--rate-device") {
            config.rate_device_per_min = to_int(value(), arg);
        } else if (arg == "--rate-user") {
            config.rate_user_per_min = to_int(value(), arg);
        } else if (arg == "--rate-web") {
            config.rate_web_per_min = to_int(value(), arg);
        } else if (arg == "--online-s") {
            config.online_s = to_int(value(), arg);
        } else if (arg == "--last-seen-batch-s") {
            config.last_seen_batch_s = std::max(1, to_int(value(), arg));
        } else if (arg == "--peer-gone-s") {
            config.peer_gone_s = to_int(value(), arg);
        } else if (arg == "--pending-s") {
            config.pending_s = to_int(value(), arg);
        } else if (arg == "--session-signals") {
            config.session_signals = to_int(value(), arg);
        } else if (arg == "--session-signal-bytes") {
            // The cast cannot turn a negative number into a huge size, since to_int refuses those;
            // the largest value accepted is that of an int.
            config.session_signal_bytes = static_cast<std::size_t>(to_int(value(), arg));
        } else if (arg == "--poll-signal-bytes") {
            config.poll_signal_bytes = static_cast<std::size_t>(to_int(value(), arg));
        } else if (arg == "--connections-per-address") {
            config.connections_per_address = to_int(value(), arg);
        } else if (arg == "--smtp-host") {
            config.smtp_host = value();
        } else if (arg == "--smtp-port") {
            config.smtp_port = to_int(value(), arg);
        } else if (arg == "--smtp-from") {
            config.smtp_from = value();
        } else if (arg == "--dev-codes") {
            config.dev_codes = true;
        } else if (arg == "--quiet") {
            // Takes effect right here, not through the returned options, so it is already set
            // while later arguments are read.
            set_log_level(Level::warning);
        } else if (arg == "--name") {
            options.name = value();
        } else if (arg == "--staff") {
            options.staff = value();
        } else if (arg == "--org") {
            options.org = value();
        } else if (arg == "--message") {
            // rfind with position 0 can match only at the start, which makes it a prefix test. It
            // has to stay behind all known names. An argument with a single dash, other than -h,
            // falls through to the words.
            options.message = value();
        } else if (arg.rfind("--", 0) == 0) {
            usage_error("unknown option " + arg);
        } else {
            options.words.push_back(arg);
        }
    }
    // True when exactly one of the two is empty. An option given an empty value counts as not
    // given here.
    if (config.tls_cert.empty() != config.tls_key.empty())
        usage_error("--tls-cert and --tls-key go together");
    // Relay URLs without a secret, or a secret without URLs, stop the start; neither or both pass.
    if (config.turn.empty() != config.turn_secret.empty())
        usage_error("--turn and --turn-secret-file go together");
    return options;
}

} // namespace rv
