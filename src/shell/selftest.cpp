/*
 * Runs the checks of a packaged program and turns their results into text and an exit code. run()
 * gathers its lines in memory, from the identity line through the library checks, the two fixed
 * checks and the build constants, and writes the file once at the end, so a std::exception from
 * one check does not cut the report short. import_check() prints as it goes and stops at the first
 * component that throws. A library or a component reports failure by throwing; the fixed checks
 * may also return false.
 */
#include "shell/selftest.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "app/workers.h"
#include "link/protocol.h"
#include "release/release.h"
#include "shell/single_instance.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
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
    // Building the list does no work: each lambda runs only when import_check() calls its load.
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
             // The empty user becomes "user", so the name is APP_ID followed by "-user"; no socket
             // is opened for it.
             require(!SingleInstance::channel_name(appenv::APP_ID, QString()).isEmpty(),
                     "no channel name");
         }},
    };
}

namespace {

// Sample inputs of the fixed checks.
const char SAMPLE_PASSWORD[] = "проба-1234";
const QByteArray SAMPLE_SALT = QByteArrayLiteral("quorl-selftest-salt");

bool protocol_ok() {
    // The password holds Cyrillic letters of two UTF-8 bytes each, so it must be decoded as UTF-8;
    // Latin-1 would make two characters of each letter.
    const QByteArray key = protocol::password_key(QString::fromUtf8(SAMPLE_PASSWORD), SAMPLE_SALT);
    const QByteArray nonce = protocol::new_nonce();
    // The nonce is new on each run, so this tests that proof() and verify() agree with each other,
    // not that they give a fixed value.
    return key.size() == protocol::KEY_SIZE &&
           protocol::verify(key, nonce, protocol::proof(key, nonce));
}

bool files_ok() {
    // The directory part must go and the reserved Windows device name must get a "_" in front:
    // "../CON.txt" becomes "_CON.txt".
    if (protocol::safe_name(QStringLiteral("../CON.txt")) != QLatin1String("_CON.txt"))
        return false;
    const QByteArray packet = protocol::pack_chunk(3, QByteArrayLiteral("x"));
    const auto chunk = protocol::unpack_chunk(packet);
    // The result is tested before it is dereferenced, since unpack_chunk() may return nothing;
    // then both the index 3 and the one-byte payload must come back unchanged.
    return chunk && chunk->first == 3 && chunk->second == QByteArrayView("x");
}

// The build constants as one JSON object with sorted keys, non-ASCII text kept as it is.
QString consts() {
    // Only a frozen build that updates itself must carry a usable key. The exception ends up in
    // run() as the failed "consts" line.
    if (appenv::FROZEN && release::SELF_UPDATE) {
        const auto key = release::strict_base64(release::RELEASE_PUBLIC_KEY);
        if (!key || key->size() != 32)
            throw std::runtime_error("RELEASE_PUBLIC_KEY is not a 32-byte key in Base64");
    }
    // QJsonObject keeps its keys sorted, so the order of the entries here does not affect the
    // output. The "message" entry uses fixed arguments, so it shows the format that
    // release::message() builds.
    const QJsonObject all{
        {QStringLiteral("APP_ID"), appenv::APP_ID},
        {QStringLiteral("APP_VERSION"), appenv::APP_VERSION},
        {QStringLiteral("CODE_LINUX"), appenv::CODE_LINUX},
        {QStringLiteral("CODE_WINDOWS"), appenv::CODE_WINDOWS},
        {QStringLiteral("DEFAULT_BASE_URL"), appenv::DEFAULT_BASE_URL},
        {QStringLiteral("SUPPORT_MODE"), appenv::SUPPORT_MODE},
        {QStringLiteral("RELEASE_PUBLIC_KEY"), release::RELEASE_PUBLIC_KEY},
        {QStringLiteral("PREFIX"), release::PREFIX},
        {QStringLiteral("message"),
         QString::fromUtf8(release::message(QStringLiteral("p"), QStringLiteral("1.2.3"),
                                            QStringLiteral("AB"), 7))}};
    return QString::fromUtf8(QJsonDocument(all).toJson(QJsonDocument::Compact));
}

} // namespace

int run(const QString& path) {
    return run(path, libraries());
}

int run(const QString& path, const std::vector<Library>& libraries) {
    QByteArray report;
    bool ok = true;
    auto line = [&](const QString& text) { report += text.toUtf8() + '\n'; };
    const QString mode =
        appenv::SUPPORT_MODE ? QStringLiteral("Бърза помощ (support)") : appenv::APP_CODE;
    // qVersion() names the Qt library loaded at run time, which can differ from the one the
    // program was built against.
    line(appenv::identity(false).app_name + QLatin1Char(' ') + appenv::APP_VERSION +
         QStringLiteral(" (") + mode + QStringLiteral(") Qt ") + QString::fromLatin1(qVersion()));
    if (appenv::SUPPORT_MODE) {
        const QString token = appenv::support_token();
        line(QStringLiteral("invite token from file name: ") +
             (token.isEmpty() ? QStringLiteral("-") : token));
    }
    // Each library has its own try block, so one that fails marks the whole run as failed and the
    // next ones are still checked.
    for (const Library& library : libraries) {
        const QString name = QString::fromLatin1(library.name);
        try {
            const QString version = library.check();
            line(name + QStringLiteral(": ") +
                 (version.isEmpty() ? QStringLiteral("ok") : version));
        } catch (const std::exception& e) {
            ok = false;
            line(name + QStringLiteral(": ГРЕШКА ") + QString::fromUtf8(e.what()));
        }
    }
    // An exception counts the same as a false result, and the report line gives no reason for
    // either.
    const auto check = [&](const char* name, const std::function<bool()>& passes) {
        bool passed = false;
        try {
            passed = passes();
        } catch (const std::exception&) {
        }
        // One failure sticks: a later check that passes cannot set ok back to true.
        ok = ok && passed;
        line(QString::fromLatin1(name) +
             (passed ? QStringLiteral(": ok") : QStringLiteral(": ГРЕШКА")));
    };
    check("protocol", protocol_ok);
    check("files", files_ok);
    try {
        line(QStringLiteral("consts: ") + consts());
    } catch (const std::exception& e) {
        ok = false;
        line(QStringLiteral("consts: ГРЕШКА ") + QString::fromUtf8(e.what()));
    }
    line(ok ? QStringLiteral("RESULT: OK") : QStringLiteral("RESULT: FAIL"));

    // QSaveFile writes to a temporary file and puts it in place only on commit(), so a failed
    // write leaves an earlier report at this path as it was. The exit code is then 1 even if every
    // check passed.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(report) != report.size() || !file.commit()) {
        std::fprintf(stderr, "selftest: %s: %s\n", qPrintable(path),
                     qPrintable(file.errorString()));
        return 1;
    }
    return ok ? 0 : 1;
}

int import_check(const std::vector<Component>& components) {
    for (const Component& component : components) {
        try {
            component.load();
        } catch (const std::exception& e) {
            // Standard output is buffered and stderr is not, so the "ok" lines are flushed first
            // to keep them ahead of the error when both go to one place.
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
