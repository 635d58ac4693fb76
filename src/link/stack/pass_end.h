#pragma once
// Work left for the end of the current pass of the network thread's loop: what the layers
// produce while one batch of input is handled (datagrams, timers, queued calls) goes out
// together once the pass ends, before the loop waits again or serves anything else.

#include <functional>

namespace rtc::pass_end {

// Lower stages run first: a layer that hands bytes down registers a lower stage than the one
// that writes them to the socket.
enum Stage { Sctp = 0, Socket = 1 };

// Runs `fn` once when the pass ends; a second call for the same `owner` in the same pass keeps
// the first. Network thread only. Work scheduled while the end-of-pass work runs still runs
// in the same pass.
void schedule(const void* owner, Stage stage, std::function<void()> fn);
// Drops what `owner` registered (it is going away).
void forget(const void* owner);

} // namespace rtc::pass_end
