// An offered update as the program checks it: the record the service gives (any JSON the input
// makes), the signature and version texts in it, and the whole check against a small file beside
// it. Nothing the input makes may pass: the record is signed by nobody holding the key.

#include "fuzz_qt.h"

#include "release/release.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <stdexcept>

namespace {

// A key of its own: whatever key a build carries, a forged record must fail against it.
const QString KEY = QStringLiteral("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
const QString PRODUCT = QStringLiteral("quorl_vurn_linux");
const QString BASE = QStringLiteral("https://rv.example.org");

QTemporaryDir* folder = nullptr;
QString offered;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::qt_init();
    folder = new QTemporaryDir;
    offered = folder->filePath(QStringLiteral("vurn.new"));
    QFile file(offered);
    if (!file.open(QIODevice::WriteOnly) || file.write("a newer build\n") < 0)
        throw std::runtime_error("cannot write the offered file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray raw(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = QString::fromUtf8(raw);

    // Strict Base64 takes only whole groups of its alphabet, and gives the bytes that encode to a
    // text of the same length. (Unused bits of the last group are not checked, as the usual
    // decoders do not.)
    if (const auto decoded = release::strict_base64(text)) {
        const QString again = QString::fromLatin1(decoded->toBase64());
        FUZZ_CHECK(again.size() == text.size());
        FUZZ_CHECK(again.chopped(std::min<qsizetype>(again.size(), 3)) ==
                   text.chopped(std::min<qsizetype>(text.size(), 3)));
        FUZZ_CHECK(release::strict_base64(again) == decoded);
    }
    FUZZ_CHECK(!release::verify_message(raw, text, KEY));

    // Version order is strict: never newer than itself, never both ways.
    const QString current = QStringLiteral("1.2.3");
    FUZZ_CHECK(!release::is_newer(text, text));
    FUZZ_CHECK(!(release::is_newer(text, current) && release::is_newer(current, text)));
    (void)release::url_allowed(text, BASE);

    const QJsonObject record = QJsonDocument::fromJson(raw).object();
    for (const auto& path : {std::optional<QString>(), std::optional<QString>(offered)}) {
        try {
            const release::Verdict verdict =
                release::check_update(PRODUCT, current, record, path, BASE, KEY);
            FUZZ_CHECK(verdict.reason != QLatin1String("ok"));
            FUZZ_CHECK(verdict.ok == (verdict.reason == QLatin1String("pre")));
        } catch (const std::runtime_error&) {
            // a "size" that is no whole number: an error the installer reports, not a verdict
        }
    }
    return 0;
}
