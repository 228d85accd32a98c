// counter_rows.cpp - naming the counters' rows, and giving one again.
#include "counter_rows.h"

#include <atomic>
#include <cstring>

#include "counters.h"
#include "records.h"

namespace mtacli {
namespace {

constexpr std::size_t kNameSize = sizeof(SystemCounters::row_names[0]);

std::atomic_ref<uint32_t> generation_of(const SystemCounters &counters, int row)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(counters.row_generations[row]));
}

// Byte by byte through atomics, since a copy may read the name meanwhile.
void store_row_name(SystemCounters &counters, int row, const char *shown)
{
    const std::size_t length = strnlen(shown, kNameSize - 1);
    for (std::size_t i = 0; i < kNameSize; i++)
        std::atomic_ref<char>(counters.row_names[row][i])
            .store(i < length ? shown[i] : '\0', std::memory_order_relaxed);
}

// Only the thread that names rows calls this, so it reads the names as
// they are: no other thread writes them.
bool row_named(const SystemCounters &counters, int row, const char *shown)
{
    return std::strncmp(counters.row_names[row], shown, kNameSize) == 0;
}

uint64_t acquired(const uint64_t &figure)
{
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(figure)).load(std::memory_order_acquire);
}

// Whether a request is open on the row: connected and not yet ended.  The
// ends are read first, each the last addition of its request (release
// order), so that a request that ends meanwhile reads as still open.
bool request_open_on(const SystemCounters &counters, int row)
{
    uint64_t ended = 0;
    for (int shard = 0; shard < kCounterShards; shard++)
        for (const uint64_t &bucket : counters.shards[shard][row].latency_buckets)
            ended += acquired(bucket);
    uint64_t connected = 0;
    for (int shard = 0; shard < kCounterShards; shard++)
        connected += acquired(counters.shards[shard][row].connected);
    return connected != ended;
}

void clear(uint64_t &figure) { std::atomic_ref<uint64_t>(figure).store(0, std::memory_order_relaxed); }

void clear_row(DaemonCounters &row)
{
    for (uint64_t *figure : {&row.messages_clean, &row.messages_spam, &row.messages_failed, &row.messages_abandoned,
                             &row.messages_told, &row.connect_refused, &row.connect_timed_out, &row.connect_unreachable,
                             &row.connect_tls_failed, &row.connect_other, &row.failovers, &row.marks, &row.mark_probes,
                             &row.connected, &row.latency_sum_nanoseconds, &row.tls_handshakes, &row.tls_resumptions})
        clear(*figure);
    for (uint64_t &bucket : row.latency_buckets)
        clear(bucket);
    std::atomic_ref<int64_t>(row.certificate_not_after).store(0, std::memory_order_relaxed);
}

// Gives `row` to the daemon shown as `shown`, its figures from 0, inside
// the row's generation: odd before the first change, even after the last.
void give_row(SystemCounters &counters, int row, const char *shown)
{
    const std::atomic_ref<uint32_t> generation(counters.row_generations[row]);
    const uint32_t before = generation.load(std::memory_order_relaxed);
    generation.store(before + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int shard = 0; shard < kCounterShards; shard++)
        clear_row(counters.shards[shard][row]);
    store_row_name(counters, row, shown);
    generation.store(before + 2, std::memory_order_release);
}

int32_t row_given_again(SystemCounters &counters, const char *shown, const HeldRows &held)
{
    for (int row = 0; row < BMI_COUNTERS_MOST_DAEMONS; row++) {
        if (held[static_cast<std::size_t>(row)] || request_open_on(counters, row))
            continue;
        char gone[kNameSize];
        std::memcpy(gone, counters.row_names[row], kNameSize);
        gone[kNameSize - 1] = '\0';
        give_row(counters, row, shown);
        counters.rows_full_logged = false;
        debug_write_line("Counter row of spamd server %s, gone from the pool, now counts spamd server %s\n", gone,
                         shown);
        return row;
    }
    return -1;
}

} // namespace

int32_t counter_row_for(const BmiSystem &system, const char *shown, const HeldRows *held)
{
    SystemCounters &counters = system.counters;
    const int rows = std::atomic_ref<int32_t>(counters.rows).load(std::memory_order_relaxed);
    for (int row = 0; row < rows; row++)
        if (row_named(counters, row, shown))
            return row;
    if (rows < BMI_COUNTERS_MOST_DAEMONS) {
        store_row_name(counters, rows, shown);
        std::atomic_ref<int32_t>(counters.rows).store(rows + 1, std::memory_order_release);
        return rows;
    }
    if (held != nullptr)
        if (const int32_t row = row_given_again(counters, shown, *held); row >= 0)
            return row;
    if (!counters.rows_full_logged)
        debug_write_line("Every one of the %d counter rows is taken: spamd server %s is not counted\n",
                         BMI_COUNTERS_MOST_DAEMONS, shown);
    counters.rows_full_logged = true;
    return -1;
}

uint32_t row_generation(const SystemCounters &counters, int row)
{
    return generation_of(counters, row).load(std::memory_order_acquire);
}

bool row_unchanged_since(const SystemCounters &counters, int row, uint32_t before)
{
    std::atomic_thread_fence(std::memory_order_acquire);
    return before % 2 == 0 && generation_of(counters, row).load(std::memory_order_relaxed) == before;
}

void load_row_name(const SystemCounters &counters, int row, char *out, std::size_t size)
{
    const std::size_t length = size < kNameSize ? size : kNameSize;
    for (std::size_t i = 0; i < length; i++)
        out[i] = std::atomic_ref<char>(const_cast<char &>(counters.row_names[row][i])).load(std::memory_order_relaxed);
    out[length - 1] = '\0';
}

} // namespace mtacli
