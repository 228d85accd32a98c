// in_flight.h - MAX_IN_FLIGHT: the most requests one daemon has open at
// once, counted without a lock.
//
// A request takes its daemon's slot when its connect starts and gives it
// back where the request ends: its connect failed, or through the
// counters' end of the request (counters.h: failure, the message freed or
// abandoned with the request open), which happens exactly once; an answer
// read gives it back once the connection is closed, after the daemon's
// close or the grace for it, since until then the daemon's child is busy.
// The counts are the system's table of slots (in_flight_slots.h), one a
// daemon, found by its shown name and given again as daemons come and go.
// A daemon without a slot (in_flight_slot_for found none free) is not
// bounded until a later refresh gives it one.
//
// A slot is taken with a compare-and-swap, so two threads never both take
// the last one; a count is never read as the truth for more than the
// order of one round (the least loaded first).
#pragma once

#include <bitset>
#include <cstdint>

#include "daemon_set.h"
#include "in_flight_slots.h"

struct BmiSystem;
struct DaemonAddress;

namespace mtacli {

// The daemons of `view` in the order a message under MAX_IN_FLIGHT tries
// them: by priority as always, then the fewest in flight first, ties in
// turn from the message's `turn` (order_in_turn).  Fills `order` with
// view.size daemons.
void least_loaded_order(const BmiSystem &system, const DaemonView &view, uint32_t turn, const DaemonAddress **order);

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
// The same by the slot's number (counted from 0), for the end of a request.
void give_back_in_flight_slot_at(const BmiSystem &system, int32_t slot);

// Slots a daemon of some set that a message may read still has.
using HeldSlots = std::bitset<kInFlightSlots>;

// The slot of the daemon shown as `shown`: the slot it had, a slot never
// named while there is one, or else the slot of a daemon gone from every
// set (not in `held`) with nothing in flight; -1 when there is none, with
// a line at every debug level (under MAX_IN_FLIGHT) for the first daemon
// that finds none.  Called only where daemons are made, never by two
// threads at once, as counter_row_for.
int32_t in_flight_slot_for(const BmiSystem &system, const char *shown, const HeldSlots &held);

} // namespace mtacli
