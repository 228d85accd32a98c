// full_listener.h - a loopback listener that never accepts and whose queue
// of connections is already full, for a connect that must time out.
//
// The listener takes a backlog of 0 and is then fed connections of its own
// until one is left unanswered: the kernel queues what the backlog allows
// and drops every later SYN while nobody accepts, so a client's connect
// neither completes nor is refused, and only its time-out ends it.
//
// Limits: full() is false when the queue did not fill within a few dozen
// connections (a kernel that answers a full queue with resets, say); a
// test should skip then rather than fail.  Every socket is owned here and
// closed with the listener.  No thread, nothing to stop.
#pragma once

#include <cstdint>
#include <vector>

#include "mtahost.hpp"

namespace testing_support {

class FullListener {
public:
    FullListener();
    FullListener(const FullListener &) = delete;
    FullListener &operator=(const FullListener &) = delete;

    uint16_t port() const { return port_; }
    bool full() const { return full_; }

private:
    mtahost::Descriptor listener_;
    std::vector<mtahost::Descriptor> fillers_; // queued, and the one left waiting
    uint16_t port_ = 0;
    bool full_ = false;
};

} // namespace testing_support
