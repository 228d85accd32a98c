// message_decision.h - what bmimilter does with a message at its end,
// worked out as a plain value: the header edits, the quarantine, the reply
// and the report line, from what the message brought, the plug-in's check
// and the policy of the command line.  Nothing here talks to libmilter;
// the callbacks make the edits in their order and give the reply
// (milter_callbacks.cpp).
//
// A message that goes on, checked or skipped, loses the fields that came
// with it under the verdict header's name, and under SpamAssassin's names
// with --spam-headers (verdict_action.h says why); the verdict header,
// SpamAssassin's fields and the Subject's tag follow for a verdict that
// goes on.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "milter_figures.h"
#include "milter_log.h"
#include "milter_options.h"
#include "served_system.h"
#include "smtp_message_check.h"
#include "spam_headers.h"
#include "verdict_action.h"

namespace bmimilter {

// The policy options a decision follows.
// What the milter noted of a message while it came.
struct MessageNotes {
    std::string sender;      // without angle brackets; empty for a bounce
    std::string skip_reason; // empty while the message is checked
    std::size_t recipients = 0;
    // The spamd user the message is judged for, when the options file maps
    // recipients (transaction_user.h); a skipped message is judged for none.
    std::optional<std::string> user;
    int incoming_verdicts = 0; // header fields with the verdict header's name
    std::array<int, std::size(kSpamHeaderNames)> incoming_spam_headers{};
    std::optional<std::string> subject; // the first Subject's value, as it came
    std::string message_id;             // the first Message-ID's value, trimmed, for the report
};

// The end of a message: who it is, and the check, for one not skipped.
struct MessageEnd {
    std::string queue_id; // "NOQUEUE" before the MTA gave one
    std::string client_address;
    std::optional<CheckResult> check; // none for a skipped message
    long long milliseconds = 0;       // the check's time
};

struct HeaderEdit {
    enum class Kind {
        remove,      // the field `index` (from 1) of those called `name`
        add,         // a new field
        tag_subject, // the first Subject's value becomes `value`
    };
    Kind kind = Kind::add;
    std::string name;
    int index = 0;
    std::string value; // without the blank after the colon

    bool operator==(const HeaderEdit &) const = default;
};

struct MessageDecision {
    std::vector<HeaderEdit> edits; // in the order they are made
    bool quarantine = false;
    MilterReply reply = MilterReply::go_on;
    LogLevel level = LogLevel::info;
    std::string report_line; // message_report.h
    MessageOutcome outcome;  // the same action, for the figures (milter_figures.h)
};

// `served`: the system the message started on, for the verdict header's
// name, FIELD's prefix, USE_CHECK and HOST's daemon.
MessageDecision decide_message(const MessageNotes &notes, const ServedSystem &served, const MilterPolicy &policy,
                               const MessageEnd &end);

} // namespace bmimilter
