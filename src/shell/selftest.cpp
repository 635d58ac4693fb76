#include "shell/selftest.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "app/workers.h"
#include "shell/single_instance.h"

#include <QFile>
#include <QSaveFile>

#include <cstdio>
#include <functional>
#include <stdexcept>

namespace selftest {

namespace {

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

} // namespace

// Each entry touches its component's code and the libraries behind it, without a display.
std::vector<Component> app_components() {
    return {
        {"appenv", [] { require(!appenv::rule::base_url(QString()).isEmpty(), "no base URL"); }},
        {"aio",
         [] {
             aio::start(); // throws when the thread would not run a GLib main context
             aio::stop();
         }},
        {"workers",
         [] {
             require(workers::detail::Relay::staticMetaObject.className() != nullptr, "no relay");
         }},
        {"single_instance",
         [] {
             require(!SingleInstance::channel_name(appenv::APP_ID, QString()).isEmpty(),
                     "no channel name");
         }},
    };
}

int run(const QString& path) {
    QByteArray report;
    auto line = [&](const QString& text) { report += text.toUtf8() + '\n'; };
    const QString mode =
        appenv::SUPPORT_MODE ? QStringLiteral("Бърза помощ (support)") : appenv::APP_CODE;
    line(appenv::identity(false).app_name + QLatin1Char(' ') + appenv::APP_VERSION +
         QStringLiteral(" (") + mode + QStringLiteral(") Qt ") + QString::fromLatin1(qVersion()));
    if (appenv::SUPPORT_MODE) {
        const QString token = appenv::support_token();
        line(QStringLiteral("invite token from file name: ") +
             (token.isEmpty() ? QStringLiteral("-") : token));
    }
    // The library, protocol and file checks come with those components; until then the report
    // must never read as a pass.
    line(QStringLiteral("checks: ГРЕШКА проверките на библиотеките не са вградени"));
    line(QStringLiteral("RESULT: FAIL"));

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(report) != report.size() || !file.commit()) {
        std::fprintf(stderr, "selftest: %s: %s\n", qPrintable(path),
                     qPrintable(file.errorString()));
        return 1;
    }
    return 1;
}

int import_check(const std::vector<Component>& components) {
    for (const Component& component : components) {
        try {
            component.load();
        } catch (const std::exception& e) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s: %s\n", component.name, e.what());
            return 1;
        }
        std::printf("%s: ok\n", component.name);
    }
    std::fflush(stdout);
    return 0;
}

} // namespace selftest
