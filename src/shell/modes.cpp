#include "shell/startup.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "app/i18n.h"
#include "app/vault.h"
#include "link/netcheck.h"
#include "link/protocol.h"
#include "session/passwords.h"
#include "shell/selftest.h"

#include <QCoreApplication>

#include <cstring>
#include <stdexcept>

namespace startup {

namespace {

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

// "--check-network": whether a direct connection is likely from here, without any window.
int check_network(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    appenv::init(application.arguments().mid(1));
    aio::start();
    return rtc::run_network_check();
}

} // namespace

std::vector<selftest::Component> components() {
    std::vector<selftest::Component> all = selftest::app_components();
    all.push_back(
        {"vault", [] { require(vault::platform_store() != nullptr, "no secret store"); }});
    all.push_back({"i18n", [] { require(i18n::rule::setting(QString()) == "auto", "no rules"); }});
    all.push_back({"protocol", [] {
                       const QByteArray nonce = protocol::new_nonce();
                       const QByteArray key(protocol::KEY_SIZE, 'k');
                       require(protocol::verify(key, nonce, protocol::proof(key, nonce)),
                               "HMAC does not verify");
                   }});
    all.push_back(
        {"session", [] { require(!passwords::_pw_service().isEmpty(), "no password store"); }});
    return all;
}

int main(int argc, char** argv, const SupportRun& support) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--check-network") == 0)
            return check_network(argc, argv);
    return run(argc, argv, components(), support);
}

} // namespace startup
