#pragma once
// Hooks into the direct-link stack for tests and benchmarks: loss on the wire, the way
// datagrams reach the socket, counters of what was sent and of what is still alive. The program
// itself never calls them. Network thread only unless said otherwise.

#include "link/stack/ice.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace rtc {

// Datagrams for which the filter returns true are dropped on send; an empty filter drops none.
using DatagramFilter = std::function<bool(const char* data, std::size_t size)>;
void set_datagram_filter(DatagramFilter filter);

// The path that transports selecting a pair from now on start with (Auto by default).
void set_send_path(SendPath path);

// What one transport has handed to its socket so far.
struct SendStats {
    SendPath path = SendPath::Single; // in use now
    std::int64_t datagrams = 0;       // handed to the socket
    std::int64_t calls = 0;           // system or libnice calls that carried them
    std::int64_t largest = 0;         // longest datagram
};
SendStats send_stats(const IceTransport& transport);

// From now on the SCTP socket option of this name ("SCTP_NODELAY", "SO_SNDBUF", ...; the
// socket's mode is "non-blocking") is refused when a transport starts; empty: none.
void refuse_sctp_option(std::string name);

// The next `count` messages that any peer hands to its "frame" channel are refused there, as a
// channel that does not accept a message would refuse it. Any thread.
void refuse_frame_sends(int count);

// Teardown checks: agents not yet released by libnice (any thread), SCTP associations alive,
// and peer connections still holding network resources (any thread).
int ice_live_agents();
int sctp_live_associations();
int live_connections();

// Whether we compute SCTP checksums ourselves (the CPU has a crc32 instruction), and the
// checksum of a packet with its checksum field counted as zero, in the field's byte order.
bool sctp_own_checksum();
std::uint32_t sctp_packet_checksum(const void* packet, std::size_t length);

} // namespace rtc
