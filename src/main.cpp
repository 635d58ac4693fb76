#include "app/i18n.h"
#include "app/startup.h"
#include "app/vault.h"
#include "link/protocol.h"
#include "session/passwords.h"

#include <stdexcept>

namespace {

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

// Every part of the program, loaded once by the import check.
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
    all.push_back({"session", [] { require(!_pw_service().isEmpty(), "no password store"); }});
    return all;
}

} // namespace

int main(int argc, char** argv) {
    return startup::run(argc, argv, components());
}
