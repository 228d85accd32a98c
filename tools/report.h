// report.h - what the tool prints: a block of text or one JSON object per
// message on standard output, and the summary of a batch.
//
// JSON texts are escaped per RFC 8259; bytes that are not valid UTF-8
// (a file name, a header from the network) become U+FFFD, so every line
// parses whatever the input held.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "latency_stats.h"
#include "message_check.h"

namespace bmicheck {

// `text` as the inside of a JSON string (without the quotes).
std::string json_escape(std::string_view text);

// The human-readable report of one message, ending in a line feed.
std::string format_text(const MessageOutcome &outcome);
// Why a failed outcome failed: the input problem, or "CALL returned CODE:
// TEXT" (a code above 2^31 also shown signed, as in "(-1)").
std::string failure_text(const MessageOutcome &outcome);
// One JSON object on one line, ending in a line feed.
std::string format_json(const MessageOutcome &outcome);

struct Tally {
    std::size_t spam = 0;
    std::size_t ham = 0;
    std::size_t failed = 0;
    std::size_t learned = 0;
    std::size_t known = 0;
    std::size_t total() const { return spam + ham + failed + learned + known; }
    void count(Outcome outcome);
};

// "16 messages: 8 spam, 8 ham, 0 failed in 1.20 s (13.3 messages/s);
// latency median 40.1 ms, 95th percentile 80.0 ms, max 91.2 ms"
std::string format_summary(const Tally &tally, Duration elapsed, const LatencySummary &latency);

// "6 messages: 4 learned, 1 already known, 1 failed in 0.50 s (12.0
// messages/s)", the summary of --learn.
std::string format_learn_summary(const Tally &tally, Duration elapsed);

// "%.1f ms" of a duration.
std::string milliseconds(Duration duration);

} // namespace bmicheck
