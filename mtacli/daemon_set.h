// daemon_set.h - a set of daemons, and the order a message tries them in.
//
// A set is ordered once, when it is made: by priority (lowest first; an
// entry that is not an SRV record counts as priority 0), and within one
// priority by weight, heaviest first, in a stable sort, so a set without
// SRV records keeps HOST's order.  The daemons of the lowest priority
// stand at the front and share the messages: each message starts at the
// next one in turn, a daemon of weight w taking w turns in the sum of the
// group's weights (RFC 2782's share, dealt out evenly rather than drawn by
// lot); when every weight of the group is 0 each takes one turn, which is
// the plain round of a pool without SRV records.  A message that fails
// over goes round the rest of its group, then to the later priorities in
// their order: a backup priority takes mail only when the first fails,
// and its daemons share that mail by their weights in the same way, the
// message's turn picking where in each group it starts.
#pragma once

#include <cstdint>

#include "records.h"

namespace mtacli {

// What a message reads: the daemons and how the first priority shares
// the turns.  Borrowed from the system or from a leased set.
struct DaemonView {
    const DaemonAddress *daemons = nullptr;
    int32_t size = 0;
    int32_t first_group = 0;   // the daemons of the lowest priority, at the front
    uint32_t first_weight = 0; // their weights summed; 0: one turn each
};

struct DaemonSet {
    int32_t size;
    int32_t first_group;
    uint32_t first_weight;
    DaemonAddress daemons[kMostDaemons];

    DaemonView view() const { return {daemons, size, first_group, first_weight}; }
};

// Sorts `set` as above and works out its first group.
void order_daemon_set(DaemonSet &set);

// The set of a pool that is never looked up again: HOST's order, one turn
// each.
DaemonView fixed_view(const DaemonAddress *daemons, int32_t size);

// The daemon a message whose turn is `turn` starts at.
int first_in_turn(const DaemonView &view, uint32_t turn);

// The daemon a message whose turn is `turn` (next_turn's) tries `i`th:
// each priority's daemons in a row, from where that turn starts in it.
const DaemonAddress &daemon_in_turn(const DaemonView &view, uint32_t turn, int i);

} // namespace mtacli
