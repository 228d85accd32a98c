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
    set.first_group = 0;
    set.first_weight = 0;
    while (set.first_group < set.size && set.daemons[set.first_group].priority == set.daemons[0].priority)
        set.first_weight += set.daemons[set.first_group++].weight;
}

DaemonView fixed_view(const DaemonAddress *daemons, int32_t size) { return {daemons, size, size, 0}; }

int first_in_turn(const DaemonView &view, uint32_t turn)
{
    if (view.first_group <= 1)
        return 0;
    if (view.first_weight == 0)
        return static_cast<int>(turn % static_cast<uint32_t>(view.first_group));
    uint32_t share = turn % view.first_weight;
    for (int i = 0; i < view.first_group; i++) {
        if (share < view.daemons[i].weight)
            return i;
        share -= view.daemons[i].weight;
    }
    return 0; // not reached: the shares add up to first_weight
}

const DaemonAddress &daemon_in_turn(const DaemonView &view, int first, int i)
{
    if (i < view.first_group)
        return view.daemons[(first + i) % view.first_group];
    return view.daemons[i];
}

} // namespace mtacli
