// The rendezvous service's answers as the client reads them: the body, and the message shown
// to the user when the call failed.

#include "fuzz_qt.h"

#include "service/api.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::qt_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray raw(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString fallback = QStringLiteral("fallback");
    const QJsonObject body = api::parse_body(raw);
    const QString message = api::_message(raw, fallback);
    (void)api::_message(body, fallback);
    (void)cut_chars(message, Api::NAME_MAX_CHARS);
    return 0;
}
