// in_flight.cpp - the counts of MAX_IN_FLIGHT, by counter row.
#include "in_flight.h"

#include <algorithm>
#include <atomic>

#include "records.h"

namespace mtacli {
namespace {

int32_t *count_of(const BmiSystem &system, int32_t row)
{
    if (row < 0 || row >= BMI_COUNTERS_MOST_DAEMONS)
        return nullptr;
    return &system.counters.in_flight[row].count;
}

} // namespace

void least_loaded_order(const BmiSystem &system, const DaemonView &view, int first, const DaemonAddress **order)
{
    struct Place {
        const DaemonAddress *daemon;
        int32_t load;
    };
    Place places[kMostDaemons];
    const int size = std::min<int>(view.size, kMostDaemons);
    for (int i = 0; i < size; i++) {
        const DaemonAddress &daemon = daemon_in_turn(view, first, i);
        places[i] = {&daemon, in_flight(system, daemon)};
    }
    const auto before = [](const Place &a, const Place &b) {
        if (a.daemon->priority != b.daemon->priority)
            return a.daemon->priority < b.daemon->priority;
        return a.load < b.load;
    };
    // An insertion sort: stable, so equal loads keep the turn, and free of
    // the buffer std::stable_sort would allocate.  Each count is read once,
    // so the sort sees one picture however the counts move meanwhile.
    for (int i = 1; i < size; i++) {
        const Place moving = places[i];
        int j = i;
        for (; j > 0 && before(moving, places[j - 1]); j--)
            places[j] = places[j - 1];
        places[j] = moving;
    }
    for (int i = 0; i < size; i++)
        order[i] = places[i].daemon;
}

bool bounds_in_flight(const BmiSystem &system) { return system.max_in_flight > 0; }

int32_t in_flight(const BmiSystem &system, const DaemonAddress &daemon)
{
    int32_t *count = count_of(system, daemon.counter_row);
    return count == nullptr ? 0 : std::atomic_ref<int32_t>(*count).load(std::memory_order_relaxed);
}

bool take_in_flight_slot(const BmiSystem &system, const DaemonAddress &daemon)
{
    int32_t *count = count_of(system, daemon.counter_row);
    if (count == nullptr)
        return true;
    const std::atomic_ref<int32_t> slots(*count);
    int32_t taken = slots.load(std::memory_order_relaxed);
    // A failed exchange has read the count anew.
    while (taken < system.max_in_flight)
        if (slots.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed))
            return true;
    return false;
}

void give_back_in_flight_slot(const BmiSystem &system, const DaemonAddress &daemon)
{
    give_back_in_flight_row(system, daemon.counter_row);
}

void give_back_in_flight_row(const BmiSystem &system, int32_t row)
{
    if (int32_t *count = count_of(system, row))
        std::atomic_ref<int32_t>(*count).fetch_sub(1, std::memory_order_relaxed);
}

} // namespace mtacli
