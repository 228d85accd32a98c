// submit.h - delivery of one buffered message to the daemon.
//
// Internal to the plug-in (not exported); bmiEndBody is its only caller in
// the library, and the unit tests drive it directly.
#pragma once

#include <cstdint>

#include "bmi_spamassassin.h"
#include "records.h"

namespace mtacli {

// Connect to spamd (directly, or through the configured SOCKS server), send
// the SPAMC/1.2 request header and the first `length` bytes of the buffer,
// and, with HALF_CLOSE=1, shut the sending direction.
//
// `message` must not be null, and no connection may be open on it: its
// `tcp_sd` is overwritten, not looked at.  Returns 0 with the connection
// left open in `tcp_sd`; otherwise the socket is closed, `tcp_sd` is -1, a
// fixed text stands in `error_message`, and the result is the saved errno
// (no socket), the connect's nonzero result (-1, which the host sees as
// BMI_E_EXCHANGE), or BMI_E_EXCHANGE (a send or the
// half-close failed).
BmiError send_message(BmiMessage *message);

} // namespace mtacli
