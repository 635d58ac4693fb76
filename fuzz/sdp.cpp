// Session descriptions and candidate lines as they arrive from the other side (or a browser).

#include "fuzz_qt.h"

#include "link/stack/sdp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::qt_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QString error;
    const auto description = rtc::sdp::parse(text, &error);
    FUZZ_CHECK(description.has_value() == error.isEmpty());
    if (description) {
        // What we accepted we can write, and read back as the same description.
        const auto again = rtc::sdp::parse(rtc::sdp::write(*description));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->ufrag == description->ufrag && again->pwd == description->pwd);
        FUZZ_CHECK(again->fingerprint == description->fingerprint);
        FUZZ_CHECK(again->setup == description->setup);
        FUZZ_CHECK(again->sctp_port == description->sctp_port);
        FUZZ_CHECK(again->max_message_size == description->max_message_size);
    }
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (const auto candidate = rtc::sdp::parse_candidate(line.trimmed())) {
            FUZZ_CHECK(candidate->port > 0 && candidate->port <= 65535);
            FUZZ_CHECK(!candidate->address.isEmpty() && !candidate->foundation.isEmpty());
        }
    }
    return 0;
}
