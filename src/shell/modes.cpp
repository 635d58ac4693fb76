/*
 * Chooses between the network check and the normal run, and builds the list of component checks
 * handed to that run. main() looks at the raw arguments first, so the network check gets its own
 * QCoreApplication and never reaches run(). The checks added here fail by throwing through
 * require(), while the relay lookup turns its errors into an empty list.
 */
#include "shell/startup.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "app/i18n.h"
#include "app/vault.h"
#include "host/capture.h"
#include "host/clipboard.h"
#include "link/netcheck.h"
#include "link/peer.h"
#include "link/protocol.h"
#include "release/release.h"
#include "service/account.h"
#include "service/api.h"
#include "service/device.h"
#include "session/passwords.h"
#include "shell/selftest.h"
#include "transfer/naming.h"
#include "ui/about_dialog.h"
#include "ui/files/transfer_list.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"
#include "ui/viewer/viewer_window.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <cstring>
#include <stdexcept>

namespace startup {

namespace {

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

// The service's relays with a credential of this computer, when it has a code, the relay is not
// turned off and the service answers; nothing otherwise (the check then says nothing of a relay).
QList<rtc::RelayServer> service_relays() {
    if (!appenv::relay_enabled())
        return {};
    const QString code = appenv::settings()->value(QStringLiteral("device_code")).toString();
    if (code.isEmpty())
        return {};
    try {
        Api api(appenv::base_url());
        // The token is looked up by the app id joined to the service address, together with the
        // device code, so changing the address changes the entry that is read.
        api.set_device_token(vault::get(appenv::APP_ID + QLatin1Char('@') + api.base_url(), code));
        return rtc::relay_servers(api.relay());
    } catch (const std::exception&) {
        // A failure in the vault, the request or the parsing ends here, so the network check still
        // runs, just without a relay.
        return {};
    }
}

// "--check-network": whether a direct connection is likely from here, and whether the service's
// relay answers, without any window.
int check_network(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // Must come before service_relays(), which reads the settings, the relay switch and the base
    // address from appenv. mid(1) drops the program name.
    appenv::init(application.arguments().mid(1));
    aio::start();
    return rtc::run_network_check(service_relays());
}

} // namespace

std::vector<selftest::Component> components() {
    std::vector<selftest::Component> all = selftest::app_components();
    all.push_back(
        {"vault", [] { require(vault::platform_store() != nullptr, "no secret store"); }});
    all.push_back({"i18n", [] { require(i18n::rule::setting(QString()) == "auto", "no rules"); }});
    // A round trip with a fresh nonce and a fixed key of KEY_SIZE bytes: proof() and verify() must
    // agree with each other.
    all.push_back({"protocol", [] {
                       const QByteArray nonce = protocol::new_nonce();
                       const QByteArray key(protocol::KEY_SIZE, 'k');
                       require(protocol::verify(key, nonce, protocol::proof(key, nonce)),
                               "HMAC does not verify");
                   }});
    all.push_back(
        {"session", [] { require(!passwords::_pw_service().isEmpty(), "no password store"); }});
    // The rest of the program, each by code that runs without a display or the network.
    all.push_back({"rtc", [] {
                       // The empty array stands for a service that named no servers, so a
                       // non-empty result has to come from the built-in defaults.
                       require(!rtc::ice_servers(QJsonArray()).isEmpty(), "no default STUN list");
                   }});
    // Reading staticMetaObject needs the class's meta-object linked in but creates no instance, so
    // neither a service client nor a window is required. The account, clipboard and window checks
    // below work the same way.
    all.push_back(
        {"device", [] { require(Device::staticMetaObject.methodCount() > 0, "Device"); }});
    all.push_back(
        {"account", [] { require(Account::staticMetaObject.methodCount() > 0, "Account"); }});
    all.push_back({"capture", [] {
                       // Comparing the returned name catches a lookup that falls back to another
                       // preset.
                       require(QString::fromLatin1(capture::preset(QStringLiteral("fast")).name) ==
                                   QLatin1String("fast"),
                               "no quality presets");
                   }});
    all.push_back(
        {"clipboard", [] { require(ClipSync::staticMetaObject.methodCount() > 0, "ClipSync"); }});
    all.push_back({"files", [] { require(!files::human_size(1024).isEmpty(), "no size texts"); }});
    all.push_back(
        {"ui_main", [] { require(MainWindow::staticMetaObject.methodCount() > 0, "MainWindow"); }});
    all.push_back({"ui_viewer", [] {
                       require(viewer::ViewerWindow::staticMetaObject.methodCount() > 0,
                               "ViewerWindow");
                   }});
    all.push_back({"ui_dialogs", [] {
                       require(SettingsDialog::staticMetaObject.methodCount() > 0 &&
                                   AboutDialog::staticMetaObject.methodCount() > 0,
                               "dialogs");
                   }});
    all.push_back({"ui_files", [] {
                       require(TransferList::staticMetaObject.methodCount() > 0, "TransferList");
                   }});
    all.push_back({"release", [] {
                       // Parts must compare as numbers: 10 is above 9, while plain text order
                       // would put "0.3.10" before "0.3.9".
                       require(release::is_newer(QStringLiteral("0.3.10"), QStringLiteral("0.3.9")),
                               "version order");
                   }});
    return all;
}

int main(int argc, char** argv, const SupportRun& support) {
    // Runs before any Qt application object exists, since a process may have only one and the
    // check wants the kind without a GUI. The option counts at any position after the program
    // name, but only as an exact match.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--check-network") == 0)
            return check_network(argc, argv);
    return run(argc, argv, components(), support);
}

} // namespace startup
