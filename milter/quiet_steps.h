// quiet_steps.h - the milter steps the MTA is asked not to wait for.
//
// Every step the MTA waits for is a round trip: the MTA writes and sleeps,
// bmimilter wakes, answers, and the MTA wakes again.  Those wake-ups are
// most of what bmimilter costs a message, far more than its own work.
// Since protocol version 6 a milter may tell the MTA at negotiation that
// it will not answer some steps (SMFIP_NR_*); the MTA then sends them
// back to back and waits only for the steps that are answered.
//
// Quiet are the steps whose only answer is "go on": CONNECT, HELO, RCPT,
// each header field, the end of the header and each body piece.  What can
// go wrong in them is answered at the next step the MTA waits for: no
// memory in CONNECT or HELO leaves the trace lines unknown, so every MAIL
// of the connection is refused for now; no memory later, or a stop that
// turns away a message whose content begins at a quiet step (an MTA that
// sends no DATA step), drops the message, and the end of the message
// answers with the temporary failure.  Answered stay the negotiation,
// MAIL (a stop, the system), DATA (the message enters the gate there, so
// a stop refuses it before the client sends its content) and the end of
// the message.
//
// RCPT is answered after all under --defer-other-users, which defers some
// recipients there.
//
// Only on a local socket: over TCP the MTA's side keeps Nagle's rule, so a
// step written right after an unanswered one waits for the delayed ACK of
// that one (some 40 ms on Linux).
#pragma once

#include <libmilter/mfapi.h>

namespace bmimilter {

inline constexpr unsigned long kQuietSteps =
    SMFIP_NR_CONN | SMFIP_NR_HELO | SMFIP_NR_RCPT | SMFIP_NR_HDR | SMFIP_NR_EOH | SMFIP_NR_BODY;

// The quiet steps to ask for, of those the MTA offers in `offered_steps`
// (its SMFIP_* bits): none on a socket that is not local, and RCPT only
// when `recipients_answered` is false.
unsigned long quiet_steps_to_ask(unsigned long offered_steps, bool local_socket, bool recipients_answered);

} // namespace bmimilter
