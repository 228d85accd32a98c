// pool_refresh.h - the daemons of a pool looked up again while mail flows.
//
// Which entries: every SRV entry of HOST ("_spamd._tcp.example.org",
// host_list.h), and with HOST_REFRESH=1 every host name too.  Address
// literals and local sockets stay as they are.  Without such an entry
// nothing here is made, and a pool is resolved once at start, as always.
//
// When: an entry's records are asked for again once the shortest TTL of
// the set has run out, and after a connect to a daemon of the pool failed
// (a farm that removed the daemon); never sooner than kLeastRefreshGapMs
// after the last refresh began, so a dead farm costs one look-up per gap,
// not one per message.  A refresh that failed is tried again after
// kRetryAfterFailureMs.
//
// Who: no thread of our own.  The first message whose connect finds the
// refresh due and wins the "refreshing" flag makes the look-ups itself,
// within what is left of its connect budget (half of it, at most
// kMostLookupMs), and then connects with the new set; the messages that
// meet the flag meanwhile go on with the last good set.
//
// What stays: an entry whose look-up fails keeps its daemons of the last
// good set, with a line naming it at every debug level; so does the whole
// pool when no slot of the ring is free (daemon_ring.h).  A new set keeps
// the health marks of the daemons it shares with the old one.  The start
// makes the first look-ups through the DNS as well (names were resolved
// by the system's resolver just before, as always, and keep that answer
// when the DNS does not give one); an SRV entry with no answer fails the
// start as a HOST that does not resolve does.
#pragma once

#include <atomic>
#include <cstdint>

#include "bmi_spamassassin.h"
#include "daemon_ring.h"
#include "mtahost.h"
#include "records.h"

namespace mtacli {

inline constexpr int64_t kLeastRefreshGapMs = 2'000;
inline constexpr int64_t kRetryAfterFailureMs = 5'000;
inline constexpr int64_t kMostLookupMs = 2'000;
// Bounds the look-ups of the start, where no message waits.
inline constexpr int64_t kStartLookupMs = 5'000;

// The look-ups a refresh makes; the DNS (zel_dns_*) but in tests.
struct DaemonResolver {
    int (*stream)(const char *servers, const char *name, uint16_t port, zel_dns_daemon *daemons, int most,
                  uint32_t *ttl, zel_deadline deadline, int *res_errno);
    int (*srv)(const char *servers, const char *name, zel_dns_daemon *daemons, int most, uint32_t *ttl,
               zel_deadline deadline, int *res_errno);
};

// For tests: every refresh asks `resolver` (null: the DNS again).
void use_resolver_for_tests(const DaemonResolver *resolver);

// When a refresh is wanted, on a clock of milliseconds.
struct RefreshClock {
    int64_t due_ms;        // the shortest TTL of the set runs out
    int64_t last_start_ms; // the last refresh began
    bool connect_failed;   // a connect failed since then
};
bool refresh_wanted(const RefreshClock &clock, int64_t now_ms);

// What refresh needs between messages: the ring, and the clock with its
// flag, touched by every thread through atomics.
struct PoolRefresh {
    DaemonRing ring;
    std::atomic<int64_t> due_ms{0};
    std::atomic<int64_t> last_start_ms{0};
    std::atomic<bool> connect_failed{false};
    std::atomic<bool> running{false};
};

// Once every setting is read and the pool is finished: makes
// system.refresh when HOST has an entry to look up again and makes the
// first look-ups.  0, or the code of a failed start with its text stored.
BmiError start_pool_refresh(BmiSystem &system);
// Releases what start_pool_refresh made; null is fine.
void free_pool_refresh(PoolRefresh *refresh);

// The set messages read now, as it is: no refresh is made.
DaemonLease current_daemons(const BmiSystem &system);

// The set one message's connect reads, refreshed first when a refresh is
// due and this message wins it, within what is left of `phase_end`.
DaemonLease lease_daemons(const BmiSystem &system, zel_deadline phase_end);

// The daemons of the set messages read now (the start's pool, or the
// current set of a pool looked up again) that are not marked down; all of
// them when every one is, since a message then tries each.
int32_t daemons_taking_mail(const BmiSystem &system);

// A connect of the pool failed: the next refresh may come early.
void note_connect_failure(const BmiSystem &system);

// One refresh, made by the message that won the flag: a new set into a
// free slot of the ring, published when it differs.  `now_ms` is the
// monotonic clock's, `by` bounds the look-ups.
void refresh_pool(const BmiSystem &system, int64_t now_ms, zel_deadline by);

} // namespace mtacli
