// pool.h - a pool of daemons: HOST as a list, spreading and failover.
//
// build_pool() reads HOST as a list (host_list.h) where a single HOST is
// read, and resolves every entry once:
// every address of a name, IPv6 and IPv4, in the resolver's order, up to
// kMostDaemons in all.  An entry that cannot be read or resolved fails the
// start as a single HOST that does not resolve does (2, "Cannot find
// address for SpamAssassin socks host", and a line naming the entry at
// every debug level); so does a local socket entry with SOCKS_HOST set,
// since a SOCKS server cannot reach a socket on this machine.
//
// At connect time each message starts at the next daemon in turn and goes
// once round the pool; a daemon whose connect failed is skipped by every
// message for HOST_RETRY seconds, unless every daemon is skipped, when all
// are tried.  The turn and the marks are the one mutable part of a system,
// kept with atomics and no lock.
#pragma once

#include <cstdint>

#include "bmi_spamassassin.h"
#include "records.h"

namespace mtacli {

// Where HOST is read: every entry read and resolved, PORT still to come.
// 0, or the code of a failed start with its text stored.
BmiError build_pool(BmiSystem &system);
// Once every setting is read: PORT for the entries without a port of their
// own, and SOCKS_HOST's rules (no local socket; one try per entry).
BmiError finish_pool(BmiSystem &system);

// Milliseconds on the monotonic clock.
int64_t monotonic_milliseconds();

// The daemon the next message starts at.
int first_daemon(const BmiSystem &system);

// Whether every message skips `daemon` at `now`.
bool marked_down(const DaemonAddress &daemon, int64_t now);
// Whether every daemon of the pool is marked down at `now`.
bool all_marked_down(const BmiSystem &system, int64_t now);
// A connect to `daemon` failed at `now`: skip it for HOST_RETRY seconds.
void mark_down(const BmiSystem &system, const DaemonAddress &daemon, int64_t now);

} // namespace mtacli
