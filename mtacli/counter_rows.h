// counter_rows.h - which daemon each row of a system's counters counts
// for, and a row given to a new daemon once every row is taken.
//
// A daemon finds its row by its shown name, so that it keeps the row when
// the DNS brings a new set.  A farm behind DNS brings new addresses for as
// long as it runs (a Kubernetes rollout gives every pod a new one), so once
// all BMI_COUNTERS_MOST_DAEMONS rows are taken, a new daemon is given the
// row of one that is in no set a message may read (`held`) and has no
// request open; the row's figures start again from 0 under the new name.
// Nothing can count on such a row meanwhile: a message adds to a row only
// while it leases a set that holds its daemon (the connect and what is
// counted with it), or for a request it has open, whose end is the last
// addition, made with release order.
//
// Copies run on any thread while a row is given again: each row has a
// generation, odd while it changes, and a copy reads a row again until it
// has seen it whole (a sequence lock; the names and figures are read and
// written through atomics).  Rows are given only where daemons are made
// (the start-up, and the one message that refreshes the pool), never by
// two threads at once.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

#include "bmi_spamassassin.h"

struct BmiSystem;

namespace mtacli {

struct SystemCounters;

// Rows a daemon of some set that a message may read still has.
using HeldRows = std::bitset<BMI_COUNTERS_MOST_DAEMONS>;

// The counters' row of the daemon shown as `shown`: the row it had, or a
// new one while rows are free; else, with `held` (a refresh), the row of
// a daemon gone from every set with no request open, given to this one
// with a line in the log at every debug level.  -1 when there is none: the
// first daemon that finds none is named in the log at every debug level,
// and it goes uncounted (MAX_IN_FLIGHT still bounds it, in_flight_slots.h).
int32_t counter_row_for(const BmiSystem &system, const char *shown, const HeldRows *held = nullptr);

// A row's generation before a copy reads it: odd while the row changes.
uint32_t row_generation(const SystemCounters &counters, int row);
// Whether the row stayed whole since `before` (even, and unchanged).
bool row_unchanged_since(const SystemCounters &counters, int row, uint32_t before);
// The row's daemon as shown, NUL-terminated in `out` of `size` bytes.
void load_row_name(const SystemCounters &counters, int row, char *out, std::size_t size);

} // namespace mtacli
