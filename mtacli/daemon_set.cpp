// daemon_set.cpp - ordering a set of daemons and dealing out the turns.
#include "daemon_set.h"

#include <algorithm>

namespace mtacli {

void order_daemon_set(DaemonSet &set)
{
    std::stable_sort(set.daemons, set.daemons + set.size, [](const DaemonAddress &a, const DaemonAddress &b) {
        if (a.priority != b.priority)
            return a.priority < b.priority;
        return a.weight > b.weight;
    });
}

DaemonView fixed_view(const DaemonAddress *daemons, int32_t size) { return {daemons, size}; }

namespace {

// Where in the group daemons[begin, end) (one priority, `weight` summed) a
// message of `turn` starts, counted from `begin`: each daemon takes turns
// in the share of its weight, one each when all weigh 0.
int start_in(const DaemonView &view, int begin, int end, uint32_t weight, uint32_t turn)
{
    const int size = end - begin;
    if (size <= 1)
        return 0;
    if (weight == 0)
        return static_cast<int>(turn % static_cast<uint32_t>(size));
    uint32_t share = turn % weight;
    for (int j = 0; j < size; j++) {
        if (share < view.daemons[begin + j].weight)
            return j;
        share -= view.daemons[begin + j].weight;
    }
    return 0; // not reached: the shares add up to the group's weight
}

} // namespace

void order_in_turn(const DaemonView &view, uint32_t turn, const DaemonAddress **order)
{
    for (int begin = 0; begin < view.size;) {
        int end = begin;
        uint32_t weight = 0;
        for (; end < view.size && view.daemons[end].priority == view.daemons[begin].priority; end++)
            weight += view.daemons[end].weight;
        const int start = start_in(view, begin, end, weight, turn);
        for (int i = 0; i < end - begin; i++)
            order[begin + i] = &view.daemons[begin + (start + i) % (end - begin)];
        begin = end;
    }
}

} // namespace mtacli
