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

namespace {

// The daemons of one priority, [begin, end) of the view, and their weights
// summed.
struct Group {
    int begin;
    int end;
    uint32_t weight;
};

Group group_of(const DaemonView &view, int i)
{
    const uint16_t priority = view.daemons[i].priority;
    Group group{i, i + 1, 0};
    while (group.begin > 0 && view.daemons[group.begin - 1].priority == priority)
        group.begin--;
    while (group.end < view.size && view.daemons[group.end].priority == priority)
        group.end++;
    for (int j = group.begin; j < group.end; j++)
        group.weight += view.daemons[j].weight;
    return group;
}

// Where in `group` a message of `turn` starts, counted from its begin.
int start_in(const DaemonView &view, const Group &group, uint32_t turn)
{
    const int size = group.end - group.begin;
    if (size <= 1)
        return 0;
    if (group.weight == 0)
        return static_cast<int>(turn % static_cast<uint32_t>(size));
    uint32_t share = turn % group.weight;
    for (int j = 0; j < size; j++) {
        if (share < view.daemons[group.begin + j].weight)
            return j;
        share -= view.daemons[group.begin + j].weight;
    }
    return 0; // not reached: the shares add up to the group's weight
}

} // namespace

int first_in_turn(const DaemonView &view, uint32_t turn)
{
    return view.size > 0 ? start_in(view, group_of(view, 0), turn) : 0;
}

const DaemonAddress &daemon_in_turn(const DaemonView &view, uint32_t turn, int i)
{
    const Group group = group_of(view, i);
    const int size = group.end - group.begin;
    return view.daemons[group.begin + (start_in(view, group, turn) + i - group.begin) % size];
}

} // namespace mtacli
