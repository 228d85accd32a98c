// submit.h - delivery of one buffered message to the daemon.
//
// Internal to the plug-in (not exported); bmiEndBody is its only caller in
// the library, and the unit tests drive it directly.
#pragma once

#include <cstdint>
#include <string_view>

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

// A TELL request in place of the check: what spamd is taught, and the user
// for the User line (empty: none).  The user has been checked by then.
struct Tell {
    BmiTellClass what;
    std::string_view user;
};

// send_message with the TELL request header; the rest (the pool, SOCKS,
// TLS, the envelope lines, the budget, the failure rows) is the check's.
BmiError send_tell(BmiMessage *message, const Tell &tell);

// The two halves of send_message for a message of several verdicts
// (verdict_requests.h), so that every request is connected before any is
// sent: the connect of the request for `verdict`'s user (the message
// itself or one of its further verdicts), within the connect phase that
// ends at `phase_end`, leaving the connection in `verdict`'s fields; then
// its request, sent by `verdict.answer_by`.  Each fails as send_message
// does, with `verdict`'s connection closed and the text in the message's
// `error_message`.  Under MAX_IN_FLIGHT, without `waits_for_slot`, a
// connect that finds every daemon at its bound fails at once (EBUSY)
// without a line: its caller waits.
BmiError connect_verdict_request(BmiMessage &message, BmiMessage &verdict, zel_deadline phase_end,
                                 bool waits_for_slot = true);

// Under MAX_IN_FLIGHT a connect gives up once it has waited `waited_ns`
// with every daemon at its bound: the line at every debug level, and the
// request counted as one that reached no daemon.
void note_every_daemon_at_bound(const BmiSystem &system, int64_t waited_ns);

// How often a message that waits for a slot looks again.
inline constexpr int64_t kInFlightPollNs = 2'000'000;
BmiError send_verdict_request(BmiMessage &message, BmiMessage &verdict);

// The two reserved bytes end a full buffer with CR LF, once per message.
void end_full_buffer(BmiMessage &message);

} // namespace mtacli
