// in_flight.h - MAX_IN_FLIGHT: the most requests one daemon has open at
// once, counted without a lock.
//
// A request takes its daemon's slot when its connect starts and gives it
// back where the request ends: its connect failed, or through the
// counters' end of the request (counters.h: failure, the message freed or
// abandoned with the request open), which happens exactly once; an answer
// read gives it back once the connection is closed, after the daemon's
// close or the grace for it, since until then the daemon's child is busy.  The count is kept by the daemon's counter row, found by its shown
// name, so a set refreshed from the DNS keeps the counts of the daemons it
// shares with the last.  A daemon without a row (more daemons than rows
// have come and gone) is not bounded.
//
// A slot is taken with a compare-and-swap, so two threads never both take
// the last one; a count is never read as the truth for more than the
// order of one round (the least loaded first).
#pragma once

#include <cstdint>

#include "daemon_set.h"

struct BmiSystem;
struct DaemonAddress;

namespace mtacli {

// The daemons of `view` in the order a message under MAX_IN_FLIGHT tries
// them: by priority as always, then the fewest in flight first, ties in
// turn from `first` (daemon_in_turn).  Fills `order` with view.size
// daemons.
void least_loaded_order(const BmiSystem &system, const DaemonView &view, int first, const DaemonAddress **order);

// Whether MAX_IN_FLIGHT is set: the bound, the least loaded first, the
// wait and the PING probe.
bool bounds_in_flight(const BmiSystem &system);

// The requests `daemon` has open.
int32_t in_flight(const BmiSystem &system, const DaemonAddress &daemon);

// One more request for `daemon`, unless it is at MAX_IN_FLIGHT: true when
// the slot is taken (or the daemon is not bounded).
bool take_in_flight_slot(const BmiSystem &system, const DaemonAddress &daemon);
// Gives back a slot taken for `daemon`.
void give_back_in_flight_slot(const BmiSystem &system, const DaemonAddress &daemon);
// The same by counter row (counted from 0), for the end of a request.
void give_back_in_flight_row(const BmiSystem &system, int32_t row);

} // namespace mtacli
