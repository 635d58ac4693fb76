// Tile packets as the viewer reads them off the frame channel.

#include "fuzz_qt.h"

#include "link/protocol.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::qt_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray packet(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto tile = protocol::unpack_tile(packet);
    FUZZ_CHECK(tile.has_value() ==
               (size >= std::size_t(protocol::HEADER_SIZE) && packet.startsWith(protocol::MAGIC)));
    if (!tile)
        return 0;
    // The header holds every bit of the packet: writing it again gives the same bytes.
    const protocol::TileHeader& h = tile->first;
    FUZZ_CHECK(protocol::pack_tile(h.frame, h.mon_w, h.mon_h, h.x, h.y, h.w, h.h, h.fmt, h.flags,
                                   tile->second) == packet);
    return 0;
}
