// The SCTP checksum we compute with the CPU's crc32 instruction, against outside values.

#include "app/aio.h"
#include "link/testing.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// CRC32c bit by bit (Castagnoli, reflected polynomial 0x82F63B78): slow and independent.
std::uint32_t reference_crc32c(const std::vector<unsigned char>& bytes) {
    std::uint32_t crc = 0xffffffffU;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc >> 1) ^ (0x82F63B78U & (0U - (crc & 1U)));
    }
    return ~crc;
}

std::vector<unsigned char> field_bytes(std::uint32_t field) {
    std::vector<unsigned char> out(4);
    std::memcpy(out.data(), &field, 4);
    return out;
}

TEST(SctpChecksum, MatchesPublishedAndIndependentValues) {
    // The stack is set up on the network thread, like every use of it.
    if (!aio::call([] { return rtc::sctp_own_checksum(); }).result())
        GTEST_SKIP() << "this CPU has no crc32 instruction; usrsctp checks packets itself";
    // RFC 3720 B.4: 32 bytes of zeroes give the bytes aa 36 91 8a.
    const std::vector<unsigned char> zeros(32, 0);
    EXPECT_EQ(field_bytes(rtc::sctp_packet_checksum(zeros.data(), zeros.size())),
              (std::vector<unsigned char>{0xaa, 0x36, 0x91, 0x8a}));

    QRandomGenerator random(7);
    for (std::size_t size : {12u, 13u, 20u, 28u, 1200u, 1201u}) {
        std::vector<unsigned char> packet(size);
        for (auto& b : packet)
            b = static_cast<unsigned char>(random.bounded(256));
        std::vector<unsigned char> zeroed = packet;
        std::fill(zeroed.begin() + 8, zeroed.begin() + 12, 0);
        const std::uint32_t crc = reference_crc32c(zeroed);
        // The field carries the CRC least significant byte first.
        EXPECT_EQ(field_bytes(rtc::sctp_packet_checksum(packet.data(), packet.size())),
                  (std::vector<unsigned char>{static_cast<unsigned char>(crc),
                                              static_cast<unsigned char>(crc >> 8),
                                              static_cast<unsigned char>(crc >> 16),
                                              static_cast<unsigned char>(crc >> 24)}))
            << "size " << size;
        // The field itself does not count; every other byte does.
        std::vector<unsigned char> other_field = packet;
        other_field[9] ^= 0x5a;
        EXPECT_EQ(rtc::sctp_packet_checksum(other_field.data(), size),
                  rtc::sctp_packet_checksum(packet.data(), size));
        for (std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{12}, size - 1}) {
            if (at >= size || (at >= 8 && at < 12))
                continue;
            std::vector<unsigned char> flipped = packet;
            flipped[at] ^= 0x01;
            EXPECT_NE(rtc::sctp_packet_checksum(flipped.data(), size),
                      rtc::sctp_packet_checksum(packet.data(), size))
                << "size " << size << ", byte " << at;
        }
    }
}

} // namespace
