// listener_wake.h - ending libmilter's wait for a connection at a stop.
//
// libmilter's listener waits for the next connection up to five seconds at
// a time, holding the lock that closing the listener takes, and looks for
// a stop only between two waits; so an idle milter would take up to five
// seconds to stop.  A connection of our own ends that wait: the listener
// accepts it (its session sees the end of the stream at once and goes),
// finds the stop, and the loop ends.  The addresses are read once
// smfi_opensocket() has opened the sockets.
#pragma once

#include <sys/socket.h>

#include <vector>

namespace bmimilter {

class ListenerWake {
public:
    ListenerWake();

    // One connection to each listening socket, closed at once; a socket
    // that refuses it is already closed.  Call after the stop is asked
    // for, again while the loop runs on: a listener that wakes before
    // libmilter has set the stop waits once more.
    void wake() const;

private:
    std::vector<sockaddr_storage> addresses_;
    std::vector<socklen_t> lengths_;
};

} // namespace bmimilter
