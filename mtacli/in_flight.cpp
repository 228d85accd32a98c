// in_flight.cpp - the counts of MAX_IN_FLIGHT, by counter row.
#include "in_flight.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "daemon_ring.h"
#include "records.h"

namespace mtacli {
namespace {

static_assert(kInFlightSlots >= kDaemonSetSlots * kMostDaemons, "a slot for every daemon the sets hold at once");

int32_t *count_of(const BmiSystem &system, int32_t slot)
{
    if (slot < 0 || slot >= kInFlightSlots)
        return nullptr;
    return &system.in_flight.counts[slot].count;
}

std::atomic_ref<int32_t> count_at(const BmiSystem &system, int32_t slot)
{
    return std::atomic_ref<int32_t>(system.in_flight.counts[slot].count);
}

void name_slot(InFlightSlots &slots, int32_t slot, const char *shown)
{
    std::strncpy(slots.names[slot], shown, sizeof slots.names[slot] - 1);
    slots.names[slot][sizeof slots.names[slot] - 1] = '\0';
}

} // namespace

void least_loaded_order(const BmiSystem &system, const DaemonView &view, uint32_t turn, const DaemonAddress **order)
{
    struct Place {
        const DaemonAddress *daemon;
        int32_t load;
    };
    Place places[kMostDaemons];
    const int size = std::min<int>(view.size, kMostDaemons);
    order_in_turn(view, turn, order);
    for (int i = 0; i < size; i++)
        places[i] = {order[i], in_flight(system, *order[i])};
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
    int32_t *count = count_of(system, daemon.in_flight_slot);
    return count == nullptr ? 0 : std::atomic_ref<int32_t>(*count).load(std::memory_order_relaxed);
}

bool take_in_flight_slot(const BmiSystem &system, const DaemonAddress &daemon)
{
    int32_t *count = count_of(system, daemon.in_flight_slot);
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
    give_back_in_flight_slot_at(system, daemon.in_flight_slot);
}

void give_back_in_flight_slot_at(const BmiSystem &system, int32_t slot)
{
    if (int32_t *count = count_of(system, slot))
        std::atomic_ref<int32_t>(*count).fetch_sub(1, std::memory_order_relaxed);
}

int32_t in_flight_slot_for(const BmiSystem &system, const char *shown, const HeldSlots &held)
{
    InFlightSlots &slots = system.in_flight;
    for (int32_t slot = 0; slot < slots.named; slot++)
        if (std::strncmp(slots.names[slot], shown, sizeof slots.names[slot]) == 0)
            return slot;
    if (slots.named < kInFlightSlots) {
        name_slot(slots, slots.named, shown);
        return slots.named++;
    }
    // A slot outside `held` is in no set a message may read, so no message
    // can take it meanwhile; one that still counts a request (an answer
    // awaiting the daemon's close) keeps its daemon.
    for (int32_t slot = 0; slot < kInFlightSlots; slot++)
        if (!held[static_cast<std::size_t>(slot)] && count_at(system, slot).load(std::memory_order_acquire) == 0) {
            name_slot(slots, slot, shown);
            slots.none_free_logged = false;
            return slot;
        }
    if (system.max_in_flight > 0 && !slots.none_free_logged)
        debug_write_line("Every one of the %d MAX_IN_FLIGHT slots is held: spamd server %s is not bounded until a "
                         "slot comes free\n",
                         kInFlightSlots, shown);
    slots.none_free_logged = true;
    return -1;
}

} // namespace mtacli
