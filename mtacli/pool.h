// pool.h - the daemons HOST names: built once at start-up, then spread
// over and failed over by every message.
//
// Every HOST is a pool.  A single name or IPv4 address (the form that is
// not a list, host_list.h) is a pool of one, read by its first character:
// a name is looked up for its first IPv4 address, a literal read as one
// ("[192.0.2.7]" with its brackets blanked), and a text that starts like
// an address but is none ("3mail.example") goes to the resolver as a
// name.  Its log lines are "Host %s specified" or "IP address %s
// specified", and its connect line names no daemon.
//
// A list is read whole before anything is looked up: an entry that cannot
// be read (an empty one, a bad port, a bracket not closed, a path too long
// for a socket) fails the start without a query.  Then every entry is
// resolved once, every address of a name, IPv6 and IPv4, in the
// resolver's order, up to kMostDaemons in all.  An entry that cannot be
// read or resolved fails the start as a single HOST that does not resolve
// does (2, "Cannot find address for SpamAssassin socks host", and a line
// naming the entry at every debug level); so does a local socket entry
// with SOCKS_HOST set, since a SOCKS server cannot reach a socket on this
// machine.
//
// An SRV entry ("_spamd._tcp.example.org") is looked up once every
// setting is read, and such an entry, or HOST_REFRESH=1 with a name, has
// the pool looked up again while mail flows (pool_refresh.h); a message
// then reads the set it leases from there rather than `pool`.
//
// At connect time each message starts at the next daemon in turn and goes
// once round the pool.  A daemon whose connect failed is marked down and
// skipped by every message for HOST_RETRY seconds, unless every daemon is
// skipped, when all are tried.  When a mark is due, the first message
// that meets it takes the probe: it marks the daemon down again for
// HOST_RETRY and connects, and the others go on skipping it, so a daemon
// that does not answer costs one connect per HOST_RETRY, not one per
// thread.  A successful connect clears the daemon's mark.  With
// MAX_IN_FLIGHT set the probe is a PING on a connection of its own
// (ping_probe.h) and only its PONG clears the mark, so no live message
// goes to a daemon that is marked; the least loaded daemon comes first
// (in_flight.h, submit.cpp).  The turn and
// the marks are the one mutable part of a system, kept with atomics and
// no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include <string_view>

#include "bmi_spamassassin.h"
#include "daemon_set.h"
#include "records.h"

namespace mtacli {

// Where HOST is read (its text in system.daemon, NUL-terminated): every
// entry read and resolved, PORT still to come.  0, or the code of a
// failed start with its text stored.
BmiError build_pool(BmiSystem &system);
// Once every setting is read: PORT for the entries without a port of their
// own, and SOCKS_HOST's rules (no local socket; one try per entry).
BmiError finish_pool(BmiSystem &system);

// An entry of HOST that cannot be used: the line naming it, written
// whatever the debug level, and 2 with its text stored.
BmiError host_entry_not_found(std::string_view text, int res_errno);

// Milliseconds on the monotonic clock.
int64_t monotonic_milliseconds();

// The next message's turn, which picks where it starts in each priority
// of `view` (daemon_set.h).
uint32_t next_turn(const BmiSystem &system, const DaemonView &view);

// The daemon's mark (down_until_ms), through its atomic: other threads'
// messages write it.
std::atomic_ref<int64_t> mark_of(const DaemonAddress &daemon);

// Whether every message skips `daemon` at `now`.
bool marked_down(const DaemonAddress &daemon, int64_t now);
// Whether every daemon of `view` is marked down at `now`.
bool all_marked_down(const DaemonView &view, int64_t now);
// Whether a message may connect to `daemon` at `now`: true when it is not
// marked, and when its mark is due and this call took the probe (marking
// it down for HOST_RETRY, so that others skip it meanwhile); false while
// it is marked down, or when another message took the probe first.
bool take_connect_turn(const BmiSystem &system, const DaemonAddress &daemon, int64_t now);
// The same, saying which: a daemon not marked, a due mark whose probe this
// call took, or one to skip.
enum class ConnectTurn { unmarked, probe, skip };
ConnectTurn claim_connect_turn(const BmiSystem &system, const DaemonAddress &daemon, int64_t now);
// A connect to `daemon` failed at `now`: skip it for HOST_RETRY seconds.
void mark_down(const BmiSystem &system, const DaemonAddress &daemon, int64_t now);
// A connect to `daemon` succeeded: no message skips it any longer.
void mark_up(const DaemonAddress &daemon);

} // namespace mtacli
