// counters.cpp - counting requests and daemons without a lock, and
// bmiCopyCounters.
#include "counters.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sched.h>
#include <string_view>

#include "export.h"
#include "in_flight.h"
#include "counter_rows.h"
#include "daemon_ring.h"
#include "pool.h"
#include "pool_refresh.h"
#include "records.h"
#include "settings.h"
#include "time_budget.h"
#include "vstring_text.h"

static_assert(BMI_COUNTERS_MOST_DAEMONS == kMostDaemons, "every daemon of a pool has its row");

namespace mtacli {
namespace {

constexpr double kLatencyBounds[] = BMI_LATENCY_BOUNDS;
static_assert(std::size(kLatencyBounds) + 1 == BMI_LATENCY_BUCKETS, "one bucket past the last bound");

void add(uint64_t &figure, uint64_t amount = 1)
{
    std::atomic_ref<uint64_t>(figure).fetch_add(amount, std::memory_order_relaxed);
}

uint64_t read(const uint64_t &figure)
{
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(figure)).load(std::memory_order_relaxed);
}

int rows_of(const BmiSystem &system)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(system.counters.rows)).load(std::memory_order_acquire);
}

// The shard of the CPU the calling thread runs on: threads that run at
// once run on different CPUs, so they rarely share a shard.  No
// thread_local here: in a library the host loads with dlopen, glibc
// allocates a thread's copy on its first touch and ends the process when
// that allocation fails.  A thread moved to another CPU between taking its
// shard and adding to it only shares a line for that one addition, which
// is atomic all the same.
int my_shard()
{
    const int cpu = sched_getcpu();
    return cpu < 0 ? 0 : cpu % kCounterShards;
}

// Every daemon a message can meet has a row, unless more daemons than
// rows have come and gone behind the DNS: those few go uncounted.
DaemonCounters *row_of(const BmiSystem &system, const DaemonAddress &daemon)
{
    if (daemon.counter_row < 0 || daemon.counter_row >= BMI_COUNTERS_MOST_DAEMONS)
        return nullptr;
    return &system.counters.shards[my_shard()][daemon.counter_row];
}

uint64_t &failure_figure(DaemonCounters &row, ConnectFailure why)
{
    switch (why) {
    case ConnectFailure::refused:
        return row.connect_refused;
    case ConnectFailure::timed_out:
        return row.connect_timed_out;
    case ConnectFailure::unreachable:
        return row.connect_unreachable;
    case ConnectFailure::tls_failed:
        return row.connect_tls_failed;
    default:
        return row.connect_other;
    }
}

uint64_t &end_figure(DaemonCounters &row, const BmiMessage &message, RequestEnd how)
{
    switch (how) {
    case RequestEnd::answered:
        return verdict_is_spam(text_of(message.verdict), text_of(message.system->field)) ? row.messages_spam
                                                                                         : row.messages_clean;
    case RequestEnd::abandoned:
        return row.messages_abandoned;
    case RequestEnd::told:
        return row.messages_told;
    default:
        return row.messages_failed;
    }
}

// Adds one shard's row of a daemon into `out`, and its connects into
// `connected`.
void add_row(const DaemonCounters &row, BmiDaemonCounters &out, uint64_t &connected)
{
    out.messages_clean += read(row.messages_clean);
    out.messages_spam += read(row.messages_spam);
    out.messages_failed += read(row.messages_failed);
    out.messages_abandoned += read(row.messages_abandoned);
    out.messages_told += read(row.messages_told);
    out.connect_refused += read(row.connect_refused);
    out.connect_timed_out += read(row.connect_timed_out);
    out.connect_unreachable += read(row.connect_unreachable);
    out.connect_tls_failed += read(row.connect_tls_failed);
    out.connect_other += read(row.connect_other);
    out.failovers += read(row.failovers);
    out.marks += read(row.marks);
    out.mark_probes += read(row.mark_probes);
    out.latency_sum_nanoseconds += read(row.latency_sum_nanoseconds);
    for (int i = 0; i < BMI_LATENCY_BUCKETS; i++) {
        const uint64_t in_bucket = read(row.latency_buckets[i]);
        out.latency_buckets[i] += in_bucket;
        out.latency_count += in_bucket;
    }
    out.tls_handshakes += read(row.tls_handshakes);
    out.tls_resumptions += read(row.tls_resumptions);
    out.certificate_not_after = std::max(
        out.certificate_not_after,
        std::atomic_ref<int64_t>(const_cast<int64_t &>(row.certificate_not_after)).load(std::memory_order_relaxed));
    // Read after the ends, so that a request that ends meanwhile is at
    // worst still counted in flight.
    connected += read(row.connected);
}

// Whether the daemon of `row` is marked down now in `pool`, the set that
// messages read now; a daemon gone from it is not.
bool row_marked_down(const DaemonView &pool, int row, int64_t now_ms)
{
    for (int i = 0; i < pool.size; i++)
        if (pool.daemons[i].counter_row == row)
            return marked_down(pool.daemons[i], now_ms);
    return false;
}

// A copy that meets a row while it is given to another daemon reads it
// again; a refresh holds it for a few microseconds, so this many tries
// (yielding after the first few) end only if that thread is held up
// meanwhile, and then the row is shown with no name and no figures.
constexpr int kMostRowReads = 1000;

bool read_daemon(const BmiSystem &system, const DaemonView &pool, int row, int64_t now_ms, BmiDaemonCounters &out)
{
    const SystemCounters &counters = system.counters;
    const uint32_t generation = row_generation(counters, row);
    std::memset(&out, 0, sizeof out);
    load_row_name(counters, row, out.shown, sizeof out.shown);
    uint64_t connected = 0;
    for (int shard = 0; shard < kCounterShards; shard++)
        add_row(counters.shards[shard][row], out, connected);
    out.in_flight = connected > out.latency_count ? connected - out.latency_count : 0;
    out.marked_down = row_marked_down(pool, row, now_ms) ? 1 : 0;
    return row_unchanged_since(counters, row, generation);
}

void copy_daemon(const BmiSystem &system, const DaemonView &pool, int row, int64_t now_ms, BmiDaemonCounters &out)
{
    for (int attempt = 0; attempt < kMostRowReads; attempt++) {
        if (read_daemon(system, pool, row, now_ms, out))
            return;
        if (attempt >= 4)
            sched_yield();
    }
    std::memset(&out, 0, sizeof out);
}

} // namespace

ConnectFailure connect_failure_of(int error)
{
    switch (error) {
    case ECONNREFUSED:
    case ENOENT: // a local socket path with nothing there
        return ConnectFailure::refused;
    case EAGAIN:
    case ETIMEDOUT:
        return ConnectFailure::timed_out;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
        return ConnectFailure::unreachable;
    default:
        return ConnectFailure::other;
    }
}

int latency_bucket(int64_t nanoseconds)
{
    const double seconds = static_cast<double>(nanoseconds) / 1e9;
    int bucket = 0;
    while (bucket < BMI_LATENCY_BUCKETS - 1 && seconds > kLatencyBounds[bucket])
        bucket++;
    return bucket;
}

void count_connected(BmiMessage &message, const DaemonAddress &daemon, int64_t started_ns, bool holds_slot)
{
    // A request left open (a second bmiEndBody is refused before it gets
    // here, so only a test does this) ends before the next is counted.
    count_request_end(message, RequestEnd::abandoned);
    message.counted.slot = holds_slot ? daemon.in_flight_slot + 1 : 0;
    DaemonCounters *row = row_of(*message.system, daemon);
    if (row == nullptr)
        return;
    add(row->connected);
    message.counted.daemon = daemon.counter_row + 1;
    message.counted.started_ns = started_ns;
}

void count_request_end(BmiMessage &message, RequestEnd how)
{
    if (message.counted.slot > 0)
        give_back_in_flight_slot_at(*message.system, message.counted.slot - 1);
    message.counted.slot = 0;
    if (message.counted.daemon <= 0)
        return;
    const BmiSystem &system = *message.system;
    // The row of the thread that ends the request: a message may end on
    // another thread than it began, and the shards are only summed.
    DaemonCounters &row = system.counters.shards[my_shard()][message.counted.daemon - 1];
    message.counted.daemon = 0;
    const int64_t took = monotonic_nanoseconds() - message.counted.started_ns;
    add(end_figure(row, message, how));
    add(row.latency_sum_nanoseconds, static_cast<uint64_t>(took > 0 ? took : 0));
    // The request's last addition to the row, in release order: a row is
    // given to another daemon only once every request on it has ended
    // (counter_rows.h).
    std::atomic_ref<uint64_t>(row.latency_buckets[latency_bucket(took)]).fetch_add(1, std::memory_order_release);
}

void withdraw_request(BmiMessage &message)
{
    if (message.counted.slot > 0)
        give_back_in_flight_slot_at(*message.system, message.counted.slot - 1);
    message.counted.slot = 0;
    if (message.counted.daemon <= 0)
        return;
    // The shards are only summed, so the connect may come off another
    // shard than it went on; release order, as an end's last addition.
    DaemonCounters &row = message.system->counters.shards[my_shard()][message.counted.daemon - 1];
    message.counted.daemon = 0;
    std::atomic_ref<uint64_t>(row.connected).fetch_sub(1, std::memory_order_release);
}

int32_t detach_request_slot(BmiMessage &message)
{
    const int32_t slot = message.counted.slot - 1;
    message.counted.slot = 0;
    return slot;
}

void count_unconnected(const BmiSystem &system) { add(system.counters.messages_unconnected); }

void count_connect_failure(const BmiSystem &system, const DaemonAddress &daemon, int error, bool tls)
{
    if (DaemonCounters *row = row_of(system, daemon))
        add(failure_figure(*row, tls ? ConnectFailure::tls_failed : connect_failure_of(error)));
}

void count_failover(const BmiSystem &system, const DaemonAddress &daemon)
{
    if (DaemonCounters *row = row_of(system, daemon))
        add(row->failovers);
}

void count_mark(const BmiSystem &system, const DaemonAddress &daemon)
{
    if (DaemonCounters *row = row_of(system, daemon))
        add(row->marks);
}

void count_mark_probe(const BmiSystem &system, const DaemonAddress &daemon)
{
    if (DaemonCounters *row = row_of(system, daemon))
        add(row->mark_probes);
}

void count_tls_handshake(const BmiSystem &system, const DaemonAddress &daemon, bool resumed, int64_t not_after)
{
    DaemonCounters *found = row_of(system, daemon);
    if (found == nullptr)
        return;
    DaemonCounters &row = *found;
    add(row.tls_handshakes);
    if (resumed)
        add(row.tls_resumptions);
    if (not_after != 0)
        std::atomic_ref<int64_t>(row.certificate_not_after).store(not_after, std::memory_order_relaxed);
}

} // namespace mtacli

BMI_EXPORT BmiError bmiCopyCounters(const BmiSystem *system, BmiCounters *counters)
{
    using namespace mtacli;
    if (system == nullptr || counters == nullptr || counters->size < sizeof(BmiCounters))
        return BMI_E_BAD_ARGUMENT;
    // Version 1 is the whole record; a larger one from a newer header keeps
    // the bytes this plug-in does not know.
    counters->version = BMI_COUNTERS_VERSION;
    const int rows = rows_of(*system);
    counters->daemon_count = static_cast<uint32_t>(rows);
    counters->reserved_ = 0;
    counters->messages_unconnected = read(system->counters.messages_unconnected);
    const int64_t now_ms = monotonic_milliseconds();
    // The marks of a pool looked up again are those of its current set.
    const DaemonLease lease = current_daemons(*system);
    for (int i = 0; i < BMI_COUNTERS_MOST_DAEMONS; i++) {
        BmiDaemonCounters &out = counters->daemons[i];
        if (i < rows)
            copy_daemon(*system, lease.view(), i, now_ms, out);
        else
            std::memset(&out, 0, sizeof out);
    }
    return 0;
}
