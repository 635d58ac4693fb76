// JSON and text as the rendezvous service reads them from outside.

#include "fuzz.h"

#include "wire.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json value = rv::parse_outside(text);
    (void)rv::valid_utf8(text);
    if (!value.is_discarded()) {
        // What was read can be written, and reads back as the same value.
        const std::string out = rv::dump_out(value);
        FUZZ_CHECK(rv::valid_utf8(out));
        const nlohmann::json again = rv::parse_outside(out);
        FUZZ_CHECK(!again.is_discarded());
        if (rv::valid_utf8(text))
            FUZZ_CHECK(again == value);
        (void)rv::str(value, "name");
    }
    return 0;
}
