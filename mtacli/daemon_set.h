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

// What a message reads: the daemons, ordered.  Borrowed from the system
// or from a leased set.
struct DaemonView {
    const DaemonAddress *daemons = nullptr;
    int32_t size = 0;
};

struct DaemonSet {
    int32_t size;
    DaemonAddress daemons[kMostDaemons];

    DaemonView view() const { return {daemons, size}; }
};

// Sorts `set` as above.
void order_daemon_set(DaemonSet &set);

// The set of a pool that is never looked up again: HOST's order, one turn
// each.
DaemonView fixed_view(const DaemonAddress *daemons, int32_t size);

// The daemons of `view` in the order a message whose turn is `turn`
// (next_turn's) tries them: each priority's daemons in a row, from where
// that turn starts in it.  Fills `order` with view.size daemons, in one
// pass.
void order_in_turn(const DaemonView &view, uint32_t turn, const DaemonAddress **order);

} // namespace mtacli
