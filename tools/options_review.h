// options_review.h - the options file as the plug-in will see it (read by
// hostkit's read_options_file), and the mistakes in it.
//
// The review covers every key of the plug-in's settings table: its
// effective value and where it comes from (a line of the file or the
// default), and warnings about unknown keys, malformed lines, integers
// that do not parse, ports outside 1..65535, a SOCKS password without a
// SOCKS user name, a HOST that does not resolve, a message buffer smaller
// than a typical message, a key set more than once, time-outs longer than
// Postfix waits for a milter, ENVELOPE on, which bmimilter refuses, and a
// recipient mapping the plug-in will not start with (recipient_mapping.h:
// the map file's own mistakes are listed with their lines in the map).
// Each mistake is reported once, with its line.  The SOCKS password is never shown, and
// neither is the value of an unknown key (it may be a misspelled password).
//
// The reader's complaints, collected while the file was read, appear
// once, in the review; while the review looks settings up, the debug log
// is quiet (hostkit::QuietLog) and goes back to standard error afterwards.
// Not for use while other threads log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "options_file.h"
#include "recipient_mapping.h"
#include "settings.h"

namespace bmicheck {

struct Finding {
    int line = 0; // 0: not tied to a line
    std::string text;
};

struct EffectiveSetting {
    const mtacli::SettingSpec *spec = nullptr;
    std::string shown;  // the value as printed: quoted text, a number, or "(set, hidden)"
    std::string source; // "line N" or "default"
};

struct OptionsReview {
    std::vector<EffectiveSetting> settings; // in the table's order
    std::vector<Finding> warnings;          // sorted by line
    RecipientMapping recipients;            // USER_BY_RECIPIENT, and the map file's mistakes
};

// `postfix_wait`, when given, is Postfix's milter_content_timeout in
// seconds: the review warns when TIMEOUT and CONNECT_TIMEOUT together let
// one message take longer than Postfix waits for a milter.
OptionsReview review_options(const hostkit::OptionsFile &file, std::optional<int64_t> postfix_wait = std::nullopt);

// The review as text for standard output.
std::string format_review(const std::string &path, const OptionsReview &review);

} // namespace bmicheck
