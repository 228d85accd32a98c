// tls_setup.h - TLS to the daemons: the client context made at start-up,
// and what each connect verifies.
#pragma once

#include <cstddef>

#include "bmi_spamassassin.h"
#include "records.h"

namespace mtacli {

// With TLS=1: refuses SOCKS_HOST and local-socket entries (TLS is spoken
// over direct TCP connects only), then makes the client context from
// TLS_CA_FILE, TLS_CERT_FILE and TLS_KEY_FILE.  A failure stores its text
// in global_error_message and fails the start with BMI_E_BAD_ARGUMENT.
// Does nothing with TLS=0.
BmiError start_tls(BmiSystem &system);

// What `daemon`'s certificate must name: TLS_SERVER_NAME, or else the
// entry's own host text, blanks and brackets removed (an address literal
// is then verified as an address).  Written into `name` (`size` bytes).
void tls_server_name(const BmiSystem &system, const DaemonAddress &daemon, char *name, std::size_t size);

// The handshake on a connected socket, by `by`.  Null when it fails: the
// reason is logged whatever the debug level, as a connect that failed, and
// errno is the handshake's.
zel_tls *tls_handshake(const BmiSystem &system, const DaemonAddress &daemon, int sd, zel_deadline by);

} // namespace mtacli
