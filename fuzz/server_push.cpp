// Messages of the service's push socket as a connected client sends them.

#include "fuzz.h"

#include "wire.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto message = rv::read_push_message(text);
    if (!message)
        return 0;
    FUZZ_CHECK(!message->data.is_discarded());
    // The handler answers with frames built from what it read: writing them never throws.
    (void)rv::dump_out(message->data);
    (void)rv::str(message->data, "channel");
    (void)rv::str(message->data, "auth");
    return 0;
}
