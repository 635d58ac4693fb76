#pragma once
// Work left for the end of the current turn of the network thread's loop: what the layers
// produce while one batch of input is handled (datagrams, timers, queued calls) goes out
// together once the turn ends, before the loop waits again or serves anything else.

#include <functional>

namespace rtc::turn {

// Lower stages run first: a layer that hands bytes down registers a lower stage than the one
// that writes them to the socket.
enum Stage { Sctp = 0, Socket = 1 };

// Runs `fn` once when the turn ends; a second call for the same `owner` in the same turn keeps
// the first. Network thread only. Work registered while the end-of-turn work runs still runs
// in the same turn.
void at_end(const void* owner, Stage stage, std::function<void()> fn);
// Drops what `owner` registered (it is going away).
void forget(const void* owner);

} // namespace rtc::turn
