// tls_socket_bio.h - the transport under the layer's TLS connections.
//
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when
// the server has gone, and the host owns the signal handlers.  This BIO
// sends with MSG_NOSIGNAL instead, and neither reads nor writes ever wait
// (MSG_DONTWAIT), whatever the descriptor's blocking mode: the TLS calls
// do their waiting themselves, with poll and the caller's deadline.
#pragma once

#include <openssl/bio.h>

namespace mtahost {

// A BIO over `sd` that does not own it (freeing the BIO leaves the
// descriptor open).  Null when OpenSSL cannot make one.
BIO *new_socket_bio(int sd);

} // namespace mtahost
