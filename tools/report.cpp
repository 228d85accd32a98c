// report.cpp - text, JSON and summary formatting.
#include "report.h"

#include "terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace bmicheck {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence_length(std::string_view text)
{
    // char may be signed, so bytes are read as unsigned; otherwise 0xc3 would be negative and the
    // shifts and comparisons below would go wrong.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The text must not be empty. json_escape keeps to this by calling only while bytes remain.
    unsigned char lead = byte(0);
    // The high bits of the first byte give the length: 0xc3 >> 5 is 6, so two bytes. A
    // continuation byte such as 0x82 matches no pattern and gives 0.
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xe  ? 3
                         : (lead >> 3) == 0x1e ? 4
                                               : 0;
    // A character cut off by the end of the text is refused here, before the loop would read past
    // it.
    if (length == 0 || length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; i++)
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
    // Refuse overlong forms, surrogates and code points above U+10FFFF.
    if (length == 2 && lead < 0xc2)
        return 0;
    if (length == 3) {
        unsigned second = byte(1);
        // After 0xe0, a second byte below 0xa0 would encode something under U+0800, which fits in
        // two bytes. After 0xed, 0xa0 and up are the surrogates: ed a0 80 would be U+D800.
        if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second >= 0xa0))
            return 0;
    }
    if (length == 4) {
        unsigned second = byte(1);
        // After 0xf0, a second byte below 0x90 would encode something under U+10000, which fits in
        // three bytes. f4 90 80 80 would be U+110000, just past the last code point.
        if ((lead == 0xf0 && second < 0x90) || lead > 0xf4 || (lead == 0xf4 && second >= 0x90))
            return 0;
    }
    return length;
}

std::string quoted(std::string_view text) { return "\"" + json_escape(text) + "\""; }

std::string json_list(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); i++)
        out += (i > 0 ? "," : "") + quoted(items[i]);
    return out + "]";
}

// These words appear in the text report and also as "status" in the JSON, so rewording one changes
// what scripts read.
const char *outcome_word(Outcome outcome)
{
    switch (outcome) {
    case Outcome::spam:
        return "spam";
    case Outcome::ham:
        return "ham";
    case Outcome::learned:
        return "learned";
    case Outcome::known:
        return "already known";
    case Outcome::failed:
        break;
    }
    return "failed";
}

std::string default_word(int is_default)
{
    if (is_default == BMI_TRUE)
        return "yes";
    if (is_default == BMI_FALSE)
        return "no";
    // A value that is neither of the two constants is shown as its number rather than forced into
    // yes or no.
    return "(code " + std::to_string(is_default) + ")";
}

std::string json_default(int is_default)
{
    if (is_default == BMI_TRUE)
        return "true";
    if (is_default == BMI_FALSE)
        return "false";
    // Written bare, so it stays valid JSON; a reader of "default" must accept a number as well as
    // true and false.
    return std::to_string(is_default);
}

std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const std::string &item : items)
        out += (out.empty() ? "" : ", ") + hostkit::terminal_safe(item);
    return out.empty() ? "(none)" : out;
}

// A verdict's user as the text report shows it.
std::string shown_user(const VerdictReport &v)
{
    // No user and an empty user are different results: the first is "(unknown)" here and null in
    // JSON, the second "(none: no User line)" here and "" in JSON.
    if (!v.user)
        return "(unknown)";
    return v.user->empty() ? "(none: no User line)" : hostkit::terminal_safe(*v.user);
}

std::string json_user_field(const VerdictReport &v, bool shown)
{
    if (!shown)
        return "";
    // The trailing comma belongs to the field, so leaving the user out leaves no stray comma
    // before "verdict".
    return "\"user\":" + (v.user ? quoted(*v.user) : std::string("null")) + ",";
}

// Returns the members without braces, so format_json can place the first verdict in the outer
// object and wrap further ones in objects of their own.
std::string json_verdict_fields(const VerdictReport &v, bool users_shown)
{
    return json_user_field(v, users_shown) + "\"verdict\":" + quoted(v.line) +
           ",\"destination\":" + (v.destination ? quoted(*v.destination) : std::string("null")) +
           ",\"default\":" + json_default(v.is_default) + ",\"recipients\":" + json_list(v.recipients);
}

// The name of the call that failed; empty when none did.
std::string failed_call(const MessageOutcome &outcome)
{
    // A std::string must not be built from a null pointer, hence the test.
    return outcome.failure.call != nullptr ? outcome.failure.call : "";
}

} // namespace

std::string failure_text(const MessageOutcome &outcome)
{
    // An input problem takes precedence over whatever failure holds.
    if (!outcome.problem.empty())
        return outcome.problem;
    const hostkit::CallFailure &failure = outcome.failure;
    std::string text = failed_call(outcome) + " returned " + std::to_string(failure.code);
    // -1 and the other negative results read better signed.
    if (failure.code > static_cast<BmiError>(INT32_MAX))
        text += " (" + std::to_string(static_cast<int32_t>(failure.code)) + ")";
    if (!failure.text.empty())
        text += ": " + failure.text;
    return text;
}

std::string json_escape(std::string_view text)
{
    std::string out;
    // Just a head start for text with few escapes; the string still grows when more are needed.
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // continue inside a case goes on with the while loop, so only bytes that reach default get
        // to the tests below. Each path must advance i, or the loop would not end.
        switch (c) {
        case '"':
            out += "\\\"";
            i++;
            continue;
        case '\\':
            out += "\\\\";
            i++;
            continue;
        case '\n':
            out += "\\n";
            i++;
            continue;
        case '\r':
            out += "\\r";
            i++;
            continue;
        case '\t':
            out += "\\t";
            i++;
            continue;
        case '\b':
            out += "\\b";
            i++;
            continue;
        case '\f':
            out += "\\f";
            i++;
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            i++;
            continue;
        }
        std::size_t length = utf8_sequence_length(text.substr(i));
        // One byte is replaced at a time and the scan resumes at the next. A three-byte character
        // cut to e2 82 therefore gives two replacement characters.
        if (length == 0) {
            out += "\xef\xbf\xbd"; // U+FFFD for a byte that is not UTF-8
            i++;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string format_text(const MessageOutcome &outcome)
{
    const std::string name = hostkit::terminal_safe(outcome.name);
    // A failed message takes a single line and shows no verdicts.
    if (outcome.outcome == Outcome::failed)
        return name + ": failed: " + hostkit::terminal_safe(failure_text(outcome)) + "\n";
    std::string out = name + ": " + outcome_word(outcome.outcome);
    if (!outcome.duplicate_of.empty())
        out += " (the Message-ID of " + hostkit::terminal_safe(outcome.duplicate_of) + ", sent once)";
    out += "\n";
    for (const VerdictReport &v : outcome.verdicts) {
        if (outcome.shows_users)
            out += "    user         " + shown_user(v) + "\n";
        out += "    verdict      " + hostkit::terminal_safe(v.line) + "\n";
        // A missing destination reads "(null)", while an empty one leaves the column blank.
        out += "    destination  " + (v.destination ? hostkit::terminal_safe(*v.destination) : std::string("(null)")) +
               "\n";
        out += "    default      " + default_word(v.is_default) + "\n";
        out += "    recipients   " + joined(v.recipients) + "\n";
    }
    return out;
}

std::string format_json(const MessageOutcome &outcome)
{
    std::string out = "{\"name\":" + quoted(outcome.name) + ",\"status\":\"" + outcome_word(outcome.outcome) + "\"";
    // The members depend on the outcome: an input problem gives "error" alone, a failed call gives
    // "call", "code" and "error". The code is the plain number, without the signed form that
    // failure_text adds.
    if (outcome.outcome == Outcome::failed) {
        if (!outcome.problem.empty())
            out += ",\"error\":" + quoted(outcome.problem);
        else
            out += ",\"call\":" + quoted(failed_call(outcome)) + ",\"code\":" + std::to_string(outcome.failure.code) +
                   ",\"error\":" + quoted(outcome.failure.text);
    } else if (outcome.outcome == Outcome::learned || outcome.outcome == Outcome::known) {
        if (!outcome.duplicate_of.empty())
            out += ",\"duplicate_of\":" + quoted(outcome.duplicate_of);
    } else {
        // A spam or ham outcome must carry at least one verdict, because front() on an empty list
        // is undefined.
        out += ",\"spam\":";
        out += outcome.outcome == Outcome::spam ? "true" : "false";
        // The first verdict at the top for scripts; more, if a plug-in
        // gives them, in "more_verdicts".
        out += "," + json_verdict_fields(outcome.verdicts.front(), outcome.shows_users);
        if (outcome.verdicts.size() > 1) {
            out += ",\"more_verdicts\":[";
            // Starts at 1, since the first verdict is already in the outer object; the comma goes
            // before later items only.
            for (std::size_t i = 1; i < outcome.verdicts.size(); i++)
                out += (i > 1 ? ",{" : "{") + json_verdict_fields(outcome.verdicts[i], outcome.shows_users) + "}";
            out += "]";
        }
    }
    char latency[32];
    std::snprintf(latency, sizeof latency, "%.3f", std::chrono::duration<double, std::milli>(outcome.latency).count());
    return out + ",\"latency_ms\":" + latency + "}\n";
}

void Tally::count(Outcome outcome)
{
    // There is no default case: an Outcome added without a case here would be counted nowhere, and
    // total() would fall short.
    switch (outcome) {
    case Outcome::spam:
        spam++;
        break;
    case Outcome::ham:
        ham++;
        break;
    case Outcome::failed:
        failed++;
        break;
    case Outcome::learned:
        learned++;
        break;
    case Outcome::known:
        known++;
        break;
    }
}

std::string milliseconds(Duration duration)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", std::chrono::duration<double, std::milli>(duration).count());
    return text;
}

std::string format_summary(const Tally &tally, Duration elapsed, const LatencySummary &latency)
{
    double seconds = std::chrono::duration<double>(elapsed).count();
    // With no measurable time the rate is given as 0.0 instead of dividing by zero.
    double rate = seconds > 0 ? static_cast<double>(tally.total()) / seconds : 0.0;
    char text[256];
    std::snprintf(text, sizeof text, "%zu %s: %zu spam, %zu ham, %zu failed in %.2f s (%.1f messages/s)", tally.total(),
                  tally.total() == 1 ? "message" : "messages", tally.spam, tally.ham, tally.failed, seconds, rate);
    // The latencies are appended outside the fixed buffer. No line feed is added; that is left to
    // the caller.
    return std::string(text) + "; latency median " + milliseconds(latency.median) + ", 95th percentile " +
           milliseconds(latency.p95) + ", max " + milliseconds(latency.max);
}

// total() includes spam and ham, which are not printed here, so the three figures add up to it
// when both of those are zero.
std::string format_learn_summary(const Tally &tally, Duration elapsed)
{
    double seconds = std::chrono::duration<double>(elapsed).count();
    double rate = seconds > 0 ? static_cast<double>(tally.total()) / seconds : 0.0;
    char text[256];
    std::snprintf(text, sizeof text, "%zu %s: %zu learned, %zu already known, %zu failed in %.2f s (%.1f messages/s)",
                  tally.total(), tally.total() == 1 ? "message" : "messages", tally.learned, tally.known, tally.failed,
                  seconds, rate);
    return text;
}

} // namespace bmicheck
