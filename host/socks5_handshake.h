// socks5_handshake.h - the SOCKS5 exchange over a socket that is already
// connected to the server.
//
// zel_socks_connect is the connect to the server followed by this
// handshake.  It is a function of its own so that a caller holding a
// connected socket, such as one end of a socket pair whose other end holds
// scripted replies, can drive the whole exchange without a listener.
#pragma once

#include <netinet/in.h>

#include "mtahost.h"

namespace mtahost {

// The greeting, the authentication when the server picks it, then the
// CONNECT to the daemon, the steps zel_socks_connect takes.  The
// arguments are taken as zel_socks_connect's checks leave them: `user`
// null or not empty, every text at most 255 bytes, `daemon_host` not all
// blanks.  `server` names the server in log lines ("host:port").  Every
// reply comes by `replies_by` or the handshake fails with ETIMEDOUT; each
// send within the socket's own time-out when `sends_by` is null, else by
// *sends_by.  0, or -1 with errno set and one debug line, as
// zel_socks_connect.
int socks5_handshake(int sd, const char *server, const char *daemon_host, in_port_t daemon_port_net, const char *user,
                     const char *password, zel_deadline replies_by, const zel_deadline *sends_by = nullptr);

} // namespace mtahost
