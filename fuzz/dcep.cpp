// Messages on a data channel's control id (DCEP): OPEN and ACK from the other side.

#include "fuzz_qt.h"

#include "link/stack/dcep.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::qt_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray message(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto open = rtc::dcep::parse_open(message);
    if (open) {
        // An OPEN we read is exactly the OPEN we would write for it.
        FUZZ_CHECK(rtc::dcep::encode_open(*open) == message);
        FUZZ_CHECK(!rtc::dcep::is_ack(message));
    }
    FUZZ_CHECK(rtc::dcep::is_ack(message) == (message == rtc::dcep::encode_ack()));
    if (size >= 4) {
        const std::uint32_t ppid = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                   (std::uint32_t{data[2]} << 8) | data[3];
        const auto kind = rtc::dcep::payload(ppid);
        FUZZ_CHECK(!kind || ppid != rtc::dcep::PPID_CONTROL);
    }
    return 0;
}
