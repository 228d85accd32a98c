// listener_nodelay.h - TCP_NODELAY on the socket libmilter listens on.
//
// At the end of a message libmilter writes each change (a header removed,
// the verdict added, the quarantine) and then the reply, each as a write
// of its own.  The MTA answers none of these, so it delays its ACK, and
// under Nagle's rule every write after the first waits for that ACK: some
// 40 ms a message on Linux.  libmilter never sets TCP_NODELAY and keeps its
// descriptors to itself, but Linux hands the option of a listening socket
// down to each connection it accepts; so the listener is found among the
// descriptors that smfi_opensocket() opened, and the option set there.
#pragma once

#include <vector>

namespace bmimilter {

// The process's descriptors that are listening stream sockets, local or
// TCP: libmilter's, once smfi_opensocket() has opened them.
std::vector<int> listening_sockets();

// Sets TCP_NODELAY on each listening TCP socket of the process; the
// number set.  A local (unix) socket has no Nagle and is left as it is.
int disable_nagle_on_tcp_listeners();

} // namespace bmimilter
