// message_report.h - the one log line bmimilter writes for every message,
// for an administrator to grep:
//
//   4XkQ2v0Xyz: client=192.0.2.7 from=<a@example.org> rcpts=2
//   message-id=<1@example.org> score=7.5 required=5.0 rules=3 time=84ms
//   daemon=127.0.0.1:783 action=rejected
//
// (one line).  When the options file maps recipients to spamd users, a
// checked message also has user=NAME after rcpts, the user it was judged
// for (user="" for none: its request had no User line).  Fields the
// message has no value for are left out: no message-id for a message
// without one, no score for a message that was skipped or failed, no
// rules when the plug-in does not ask spamd for them, no daemon when it
// is not known which one answered.  The action
// comes last, as its text can hold blanks: "passed" (not spam), "tagged",
// "quarantined", "rejected", "discarded", "skipped: WHY" or "failed: THE
// PLUG-IN'S TEXT", and for a failed connect "; tried" and the daemons
// tried with the system's reason, where known.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "verdict_score.h"

namespace bmimilter {

struct MessageReport {
    std::string queue_id;
    std::string client_address;
    std::string sender; // the envelope sender without angle brackets; empty for a bounce
    std::size_t recipients = 0;
    std::optional<VerdictScore> verdict;
    bool rules_asked = false;              // USE_CHECK=0: rules=0 when the verdict lists none
    std::optional<long long> milliseconds; // the check's time, when the plug-in was asked
    std::string daemon;                    // empty: not known
    bool tempfailed = false;               // answered 451 (said as "reply=451")
    std::string action;
    std::string message_id;          // the Message-ID field's value, trimmed; empty: none
    std::optional<std::string> user; // the spamd user it was judged for; none without the mapping
};

std::string message_report_line(const MessageReport &report);

} // namespace bmimilter
