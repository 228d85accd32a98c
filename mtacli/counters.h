// counters.h - what a system counts of its requests and daemons, for
// bmiCopyCounters.
//
// Every figure is a plain 64-bit field of the system record touched only
// through std::atomic_ref with relaxed order, as the pool's marks are: a
// message adds to its own daemon's row and nothing else, so counting takes
// no lock and no message ever waits for another or for a copy.
//
// Threads that add to one daemon's figures at once would pass its cache
// lines from core to core with every addition, so each daemon has
// kCounterShards rows and a thread adds to the one of the CPU it runs on;
// a copy sums the shards.  A
// row is four cache lines long and a shard's rows lie together, so two
// threads share lines only when they share a shard (the system record
// comes from calloc, aligned to 16 bytes, so neighbouring shards may share
// the one line between them).  Relaxed order is enough: no
// figure guards another, and a copy is a set of figures read one by one.
//
// A request is counted from its connect to its end: count_connected when
// the connect (and TLS handshake) succeeded, then exactly one
// count_request_end (answered, failed, abandoned or told), which
// count_request_end makes sure of by clearing the message's note of the
// request.  A request that reaches no daemon ends in
// count_unconnected.
#pragma once

#include <cstdint>

#include "bmi_spamassassin.h"

struct BmiSystem;
struct BmiMessage;
struct DaemonAddress;

namespace mtacli {

// One daemon's figures, in the order of BmiDaemonCounters.
struct DaemonCounters {
    uint64_t messages_clean;
    uint64_t messages_spam;
    uint64_t messages_failed;
    uint64_t messages_abandoned;
    uint64_t messages_told;
    uint64_t connect_refused;
    uint64_t connect_timed_out;
    uint64_t connect_unreachable;
    uint64_t connect_tls_failed;
    uint64_t connect_other;
    uint64_t failovers;
    uint64_t marks;
    uint64_t mark_probes;
    // Requests connected: in flight is these less those ended, and the
    // latency's count is the sum of its buckets, so that a request costs
    // four atomic additions, not six.
    uint64_t connected;
    uint64_t latency_sum_nanoseconds;
    uint64_t latency_buckets[BMI_LATENCY_BUCKETS];
    uint64_t tls_handshakes;
    uint64_t tls_resumptions;
    int64_t certificate_not_after;
    uint64_t unused_; // keeps the row at whole cache lines
};

static_assert(sizeof(DaemonCounters) % 64 == 0, "rows of whole cache lines");

inline constexpr int kCounterShards = 16;

struct SystemCounters {
    uint64_t messages_unconnected;
    DaemonCounters shards[kCounterShards][BMI_COUNTERS_MOST_DAEMONS];
    // The daemon each row counts for, by its shown name, and the row's
    // generation (counter_rows.h): written by the start-up or by the one
    // message that refreshes the pool, a new row before `rows` (atomic)
    // publishes it, and read by copies through atomics.
    char row_names[BMI_COUNTERS_MOST_DAEMONS][sizeof(BmiDaemonCounters::shown)];
    uint32_t row_generations[BMI_COUNTERS_MOST_DAEMONS];
    int32_t rows;
    bool rows_full_logged; // the last daemon without a row has been named in the log
};

// The request a message has open, for its end: the counter row of the
// daemon it reached, counted from 1 so that a zeroed message has none
// open, when its connect began, and the daemon's MAX_IN_FLIGHT slot it
// holds (in_flight_slots.h), also counted from 1, which its end gives
// back.  A daemon without a row may still have a slot.
struct CountedRequest {
    int32_t daemon;
    int64_t started_ns;
    int32_t slot;
};

enum class RequestEnd { answered, failed, abandoned, told };

enum class ConnectFailure { refused, timed_out, unreachable, tls_failed, other };

// The reason of a failed connect by its errno.
ConnectFailure connect_failure_of(int error);

// The message connected to `daemon` after a connect phase that began at
// `started_ns` (monotonic_nanoseconds), holding the daemon's MAX_IN_FLIGHT
// slot (`holds_slot`) or not.
void count_connected(BmiMessage &message, const DaemonAddress &daemon, int64_t started_ns, bool holds_slot = false);
// The message's open request ended, and gives back its slot; nothing when
// it has none.  An answered one is clean or spam by its verdict line.
void count_request_end(BmiMessage &message, RequestEnd how);
// The message's open request is let go before anything was sent on it (a
// message of several groups that waits for slots with none held,
// verdict_requests.h): its slot goes back and its connect is taken off
// the counts, as if it had not been made.
void withdraw_request(BmiMessage &message);
// Takes the MAX_IN_FLIGHT slot off the message's open request, for a caller
// that counts the request's end before the daemon has let go of the
// connection and gives the slot back itself (give_back_in_flight_slot_at)
// once it has: the slot, or -1 when it holds none.
int32_t detach_request_slot(BmiMessage &message);
// No daemon of the pool could be connected.
void count_unconnected(const BmiSystem &system);
// A connect to `daemon` failed with errno `error`, or its TLS handshake
// did (`tls`).
void count_connect_failure(const BmiSystem &system, const DaemonAddress &daemon, int error, bool tls);
// After a failed connect to `daemon` the message goes on to the next.
void count_failover(const BmiSystem &system, const DaemonAddress &daemon);
// `daemon` was marked down; a due mark was taken by a probe.
void count_mark(const BmiSystem &system, const DaemonAddress &daemon);
void count_mark_probe(const BmiSystem &system, const DaemonAddress &daemon);
// A TLS handshake with `daemon` succeeded: whether it resumed a session,
// and its certificate's notAfter.
void count_tls_handshake(const BmiSystem &system, const DaemonAddress &daemon, bool resumed, int64_t not_after);

// The bucket of BMI_LATENCY_BOUNDS a latency falls in.
int latency_bucket(int64_t nanoseconds);

} // namespace mtacli
