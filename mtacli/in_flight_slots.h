// in_flight_slots.h - the table of MAX_IN_FLIGHT counts a system keeps,
// one slot a daemon (in_flight.h).
//
// A daemon finds its slot by its shown name, so that a set refreshed from
// the DNS keeps the counts of the daemons it shares with the last.  A farm
// behind DNS brings new addresses for as long as it runs (a Kubernetes
// rollout gives every pod a new one), so slots are given again: once every
// slot has been named, a new daemon takes the slot of one that no set a
// message may read holds and that has nothing in flight.  kInFlightSlots is
// every daemon the ring's sets can hold at once (daemon_ring.h), so only
// requests still open on daemons already gone from every set can leave a
// newcomer without one.
//
// The counts are touched by every thread through std::atomic_ref; the
// names and `named` only where daemons are made (the start-up, and the
// one message that refreshes the pool), never by two threads at once.
#pragma once

#include <cstdint>

namespace mtacli {

inline constexpr int kInFlightSlots = 128;

// A daemon's requests open under MAX_IN_FLIGHT, alone on its cache line:
// every connect of every thread reads and swaps it.
struct InFlightCount {
    int32_t count;
    char unused_[60];
};

static_assert(sizeof(InFlightCount) == 64, "one cache line");

struct InFlightSlots {
    InFlightCount counts[kInFlightSlots];
    char names[kInFlightSlots][128]; // the shown name of each slot's daemon
    int32_t named;                   // slots given a name so far
    bool none_free_logged;           // the last daemon that found none was named in the log
};

} // namespace mtacli
