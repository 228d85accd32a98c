// answer.cpp - bmiEndMessage: the daemon's answer becomes the verdict line.
//
// The answer is read as at most four lines, in order: the status line
// (logged only), the result line, the separator line (read and dropped)
// and, after SYMBOLS, the symbols line.  The verdict line is the configured
// field, the result line less its first six characters ("Spam: "), and
// " ; " with the symbols when there are any, cut at the verdict's capacity
// and always followed by a NUL.
//
// Choices beyond the bare protocol
//  - The status line must start with "SPAMD/": anything else is not
//    spamd's answer (a mistyped PORT that reaches another service, a TLS
//    peer that sends noise) and fails as a status line that cannot be
//    read, with what came logged, escaped.  Its code is not examined.
//  - Over TLS a stream that ends without the daemon's close_notify before
//    the answer is whole (the separator line and, after SYMBOLS, the
//    symbols line) fails the message: the end may be an attacker's cut,
//    and a cut symbols line would be taken for the whole.  A TLS failure
//    after the handshake (a renegotiation to a certificate that does not
//    verify) is logged with its reason, at every debug level, as at the
//    connect.
//  - A "Content-length:" line (any case) where the result line belongs is
//    skipped once: newer daemons put one there even for SPAMC/1.2.
//  - Bytes below 0x20 other than TAB, and 0x7F, in the daemon's text become
//    blanks in the verdict line, which ends up in a mail header: a CR or NUL
//    from the network must not break or cut it.
//  - A symbols line too long to read (1024 bytes without a line feed) does
//    not fail the call: failing there would let a message with many rule
//    hits through untagged.  The verdict keeps what fits of its first 1024
//    bytes; the rest of the line is never read, as the connection closes.
//  - Symbols that do not all fit end after the last whole rule name that
//    does: a cut name would read as another rule, and a trailing comma as
//    a list that goes on.  When none fits, the verdict has no " ; " part.
//
// Time: the whole answer is read by the message's deadline, TIMEOUT from
// the end of bmiEndBody's connect (time_budget.h), however the daemon
// paces its bytes: every receive of every line waits only for what is left
// of that one bound.  A connection bmiEndBody did not open has TIMEOUT from
// the call's start.
//
// Closing: without HALF_CLOSE=1 the daemon closes first (see
// await_daemon_close), within a grace of one second after the answer
// (kCloseGraceNanoseconds; never past the same deadline): the verdict is
// in hand by then, and a daemon that keeps the connection open must not
// hold the message.
//
// Failures: a status or result line that cannot be read returns -1 with
// the row's text in `error_message`.  The connection is closed on every
// path except the refusal of a message without one (22, nothing else).
//
// The answer to a TELL (read_tell_answer, answer.h) is read by the same
// steps: the status line, whose code this time is examined (anything but
// 0 fails, and spamd's own words become the message's text, for the
// operator who has to fix the daemon), then its header lines up to the
// empty line; "DidSet: local" or "DidRemove: local" among them says that
// spamd changed its database.
#include "answer.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "address_text.h"
#include "connection.h"
#include "debug_gate.h"
#include "error_text.h"
#include "export.h"
#include "in_flight.h"
#include "mtahost.h"
#include "read_status.h"
#include "records.h"
#include "time_budget.h"
#include "verdict_requests.h"
#include "vstring_text.h"

namespace mtacli {
namespace {

// The texts a failed answer leaves in error_message; the step that fails
// writes its own debug line ("Error reading status line", "Error reading
// result line") before the answer closes.
constexpr std::string_view kStatusLineFailed = "Error reading SpamAssassin status line";
constexpr std::string_view kResultLineFailed = "Error reading SpamAssassin result line";
constexpr std::string_view kSymbolsLineFailed = "Error reading SpamAssassin symbols line";
constexpr std::string_view kTellAnswerFailed = "Error reading SpamAssassin TELL answer";
// In front of spamd's status line when it refuses a TELL.
constexpr std::string_view kTellRefused = "SpamAssassin refused the TELL request: ";
// The most header lines a TELL answer may have before its empty line:
// spamd writes at most two (DidSet, DidRemove).
constexpr int kMostTellLines = 16;

// What every spamd status line starts with ("SPAMD/1.1 0 EX_OK").
constexpr std::string_view kStatusLineStart = "SPAMD/";
// How much of a line that is not spamd's the log shows.
constexpr std::size_t kMostShown = 64;

// How long a whole answer waits for the daemon's close.  spamd closes at
// once; this is for a daemon or a terminator that does not.
constexpr int64_t kCloseGraceNanoseconds = kNanosecondsPerSecond;

constexpr int32_t kResultNameLength = 6; // "Spam: "
constexpr std::string_view kContentLength = "Content-length:";

// The state of one answer: the message (which keeps a failure's text),
// the verdict the answer is for (the message itself, or one of its further
// verdicts, user_groups.h), its connection (closed when the answer goes)
// and the line read last.
struct Answer {
    BmiMessage &message;
    BmiMessage &verdict;
    const BmiSystem &system;
    Connection &connection; // the socket, and TLS over it with TLS=1
    zel_deadline deadline;  // the message's, for the answer as a whole
    AnswerLines lines;      // the connection's reader, within that deadline
    bigvstring remline;

    bool verbose() const { return logs_progress(system); }
    std::string_view line() const { return {remline.body, static_cast<size_t>(remline.length)}; }
};

LineRead read_any_line(Answer &answer, bool term_req)
{
    const LineRead read = answer.lines.next(answer.remline.body, &answer.remline.length, term_req ? 1 : 0);
    if (read == LineRead::none)
        answer.remline.length = 0;
    return read;
}

// A line that ended within the bound; anything else counts as none.
bool read_line(Answer &answer, bool term_req)
{
    if (read_any_line(answer, term_req) == LineRead::line)
        return true;
    answer.remline.length = 0;
    return false;
}

bool starts_with_content_length(std::string_view line)
{
    return line.size() >= kContentLength.size() &&
           strncasecmp(line.data(), kContentLength.data(), kContentLength.size()) == 0;
}

void blank_control_bytes(std::span<char> text)
{
    for (char &c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            c = ' ';
    }
}

// Append the line read last, made safe for a header.
void append_line(vstring &verdict, bigvstring &remline)
{
    blank_control_bytes({remline.body, static_cast<size_t>(remline.length)});
    catvstring(&verdict, reinterpret_cast<const vstring *>(&remline));
}

// The daemon at the other end of `sd`, named in the log as a failed
// handshake names it.
void format_peer(int sd, char *text, std::size_t size)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(sd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        address.ss_family = AF_UNSPEC;
    show_socket_address(address, text, size);
}

// A failed read over TLS may have a reason the daemon's side gave (a
// renegotiation to a certificate that does not verify): for the operator,
// whatever the debug level, as a failed handshake is.
void log_tls_failure(const Answer &answer)
{
    const char *reason = answer.connection.tls_failure();
    if (*reason == '\0')
        return;
    char peer[INET6_ADDRSTRLEN + 16];
    format_peer(answer.connection.socket(), peer, sizeof peer);
    debug_write_line("TLS with spamd server %s failed: %s\n", peer, reason);
}

// The first `most` bytes of `line` with every byte outside printable
// ASCII as \xHH, for the log and the failure text: what came may be
// anything.  `out` holds 4 * `most` + 1 characters.
std::string_view shown(std::string_view line, std::span<char> out, std::size_t most = kMostShown)
{
    std::size_t used = 0;
    for (const char c : line.substr(0, most)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out[used++] = c;
            continue;
        }
        std::snprintf(out.data() + used, out.size() - used, "\\x%02X", byte);
        used += 4;
    }
    return {out.data(), used};
}

// False when the line cannot be read or is not spamd's; the failure is
// logged.
bool read_status_line(Answer &answer)
{
    if (answer.verbose())
        debug_write_line("Reading SpamAssassin status\n");
    if (!read_line(answer, true)) {
        log_tls_failure(answer);
        if (answer.verbose())
            debug_write_line("Error reading status line\n");
        return false;
    }
    if (!answer.line().starts_with(kStatusLineStart)) {
        // Whatever the debug level: a wrong PORT or a wrong peer stops all
        // mail checks, and the operator must see why.
        char out[4 * kMostShown + 1];
        const std::string_view text = shown(answer.line(), out);
        debug_write_line("SpamAssassin's answer is not a spamd answer: it starts \"%.*s\"%s\n",
                         static_cast<int>(text.size()), text.data(), answer.line().size() > kMostShown ? " ..." : "");
        if (answer.verbose())
            debug_write_line("Error reading status line\n");
        return false;
    }
    if (answer.verbose())
        debug_write_line("Status line: %.*s\n", answer.remline.length, answer.remline.body);
    return true;
}

// False when the line cannot be read; the failure is logged.
bool read_result_line(Answer &answer)
{
    if (answer.verbose())
        debug_write_line("Reading SpamAssassin result\n");
    bool read = read_line(answer, true);
    if (read && starts_with_content_length(answer.line())) {
        if (answer.verbose())
            debug_write_line("Skipping length line in result position: %.*s\n", answer.remline.length,
                             answer.remline.body);
        read = read_line(answer, true);
    }
    if (!read) {
        log_tls_failure(answer);
        if (answer.verbose())
            debug_write_line("Error reading result line\n");
        return false;
    }
    if (answer.verbose())
        debug_write_line("Result line: %.*s\n", answer.remline.length, answer.remline.body);
    return true;
}

// The verdict starts as the field and the result text: the result line
// less "Spam: " when it is longer than that, else the whole line.
void start_verdict(Answer &answer)
{
    bigvstring &remline = answer.remline;
    if (remline.length > kResultNameLength) {
        std::memmove(remline.body, remline.body + kResultNameLength,
                     static_cast<size_t>(remline.length - kResultNameLength));
        remline.length -= kResultNameLength;
    }
    vstring &verdict = answer.verdict.verdict;
    copyvstring(&verdict, &answer.system.field);
    append_line(verdict, remline);
    terminate(verdict);
}

// The empty line that ends the answer's header; whatever it holds, and
// whether it can be read at all, changes nothing.
void skip_separator_line(Answer &answer) { read_line(answer, true); }

// The symbols line may end with the stream.
constexpr std::string_view kSymbolsSeparator = " ; ";

// How much of `symbols` goes into `room` characters whole: up to the last
// comma at or before the cut, so no rule name is cut and no comma trails;
// nothing when even the first name does not fit.  A line the read bound
// cut (`complete` false) may end in part of a name, which goes too.
std::size_t whole_symbols_length(std::string_view symbols, std::size_t room, bool complete)
{
    if (complete && symbols.size() <= room)
        return symbols.size();
    // A comma right after the room still ends a name that fits.
    const std::size_t comma = symbols.substr(0, room + 1).rfind(',');
    return comma == std::string_view::npos ? 0 : comma;
}

// The symbols line may end with the stream.
void add_symbols_line(Answer &answer)
{
    if (answer.verbose())
        debug_write_line("Reading SpamAssassin symbols\n");
    // Without a required line end the only failure is a line too long.
    const bool complete = read_any_line(answer, false) != LineRead::too_long;
    if (!complete) {
        if (answer.verbose())
            debug_write_line("Symbols line too long; verdict keeps what fits of its first %d bytes\n",
                             answer.remline.length);
    } else if (answer.verbose()) {
        debug_write_line("Symbols line: %.*s\n", answer.remline.length, answer.remline.body);
    }
    if (answer.remline.length == 0)
        return;
    vstring &verdict = answer.verdict.verdict;
    const std::size_t used = static_cast<std::size_t>(verdict.length) + kSymbolsSeparator.size();
    const std::size_t room = used < VSTRING_MAX ? VSTRING_MAX - used : 0;
    const std::size_t whole = whole_symbols_length(answer.line(), room, complete);
    if (whole < static_cast<std::size_t>(answer.remline.length) && answer.verbose())
        debug_write_line("Symbols cut after the last whole rule name that fits: %zu of %d characters\n", whole,
                         answer.remline.length);
    if (whole == 0)
        return;
    answer.remline.length = static_cast<int32_t>(whole);
    catvstrings(&verdict, kSymbolsSeparator.data());
    append_line(verdict, answer.remline);
    terminate(verdict);
}

// Without HALF_CLOSE the daemon learnt the request's end from its
// Content-length, and its close is awaited before ours: the side that
// closes first keeps the connection's TIME_WAIT, and that must not be the
// mail server, which opens one connection a message.  A daemon that does
// not close by the deadline is closed on, and the verdict stands.
void await_daemon_close(Answer &answer)
{
    if (answer.system.half_close != 0)
        return;
    const zel_deadline grace = monotonic_nanoseconds() + kCloseGraceNanoseconds;
    if (!answer.lines.await_close(grace) && answer.verbose())
        debug_write_line("SpamAssassin did not close the connection after its answer; closing it\n");
}

// Over TLS, a stream cut before the answer was whole; the failure is
// logged.  The row is the line that was cut: the symbols line after
// SYMBOLS, else the separator, which ends the result's header.
bool answer_was_cut(const Answer &answer)
{
    if (!answer.connection.cut())
        return false;
    debug_write_line("SpamAssassin's TLS stream ended without close_notify before the answer was whole\n");
    if (answer.verbose())
        debug_write_line(answer.system.use_check == 0 ? "Error reading symbols line\n" : "Error reading result line\n");
    return true;
}

BmiError finish(Answer &answer)
{
    vstring &verdict = answer.verdict.verdict;
    terminate(verdict);
    // The daemon's child is busy until it has closed: the slot of
    // MAX_IN_FLIGHT stays taken through the grace, the latency does not.
    const int32_t slot = detach_request_slot(answer.verdict);
    count_request_end(answer.verdict, RequestEnd::answered);
    if (answer.verbose())
        debug_write_line("Verdict line: %.*s\n", verdict.length, verdict.body);
    await_daemon_close(answer);
    if (answer.verbose())
        debug_write_line("Closing connection to SpamAssassin\n");
    answer.connection.reset();
    give_back_in_flight_slot_at(answer.system, slot);
    return 0;
}

// The failed step has logged its line; the connection goes and the text
// stays.
BmiError fail(Answer &answer, std::string_view text)
{
    answer.connection.reset();
    count_request_end(answer.verdict, RequestEnd::failed);
    return fail_with(answer.message.error_message, text, BMI_E_EXCHANGE);
}

// What the message's answer has left of its budget: the deadline
// bmiEndBody set, or TIMEOUT from now for a connection it did not open.
zel_deadline answer_deadline(const BmiMessage &message)
{
    return message.answer_by != 0 ? message.answer_by
                                  : deadline_after(monotonic_nanoseconds(), message.system->timeout);
}

// The code of a status line that starts with "SPAMD/": the number after
// the version; none when there is no number there.
std::optional<int> status_code(std::string_view line)
{
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos)
        return std::nullopt;
    const char *first = line.data() + blank + 1;
    const char *last = line.data() + line.size();
    int code = 0;
    const auto [end, error] = std::from_chars(first, last, code);
    if (error != std::errc() || (end != last && *end != ' '))
        return std::nullopt;
    return code;
}

// spamd's refusal, in its own words, as the message's text; the log has it
// too, whatever the debug level: the daemon needs its operator.
BmiError refuse_tell(Answer &answer)
{
    constexpr std::size_t kMostQuoted = VSTRING_MAX;
    char out[4 * kMostQuoted + 1];
    const std::string_view status = shown(answer.line(), out, kMostQuoted);
    debug_write_line("SpamAssassin refused the TELL request: %.*s\n", static_cast<int>(status.size()), status.data());
    char text[VSTRING_MAX];
    const std::size_t used = std::min(kTellRefused.size() + status.size(), sizeof text);
    std::memcpy(text, kTellRefused.data(), kTellRefused.size());
    std::memcpy(text + kTellRefused.size(), status.data(), used - kTellRefused.size());
    answer.connection.reset();
    count_request_end(answer.verdict, RequestEnd::failed);
    return fail_with(answer.message.error_message, std::string_view(text, used), BMI_E_EXCHANGE);
}

// Whether a comma-separated list of spamd's names "local".
bool names_local(std::string_view list)
{
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item.size() == 5 && strncasecmp(item.data(), "local", 5) == 0)
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The value of a "NAME: value" line when its name is `name` (any case).
std::optional<std::string_view> header_value(std::string_view line, std::string_view name)
{
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        strncasecmp(line.data(), name.data(), name.size()) != 0)
        return std::nullopt;
    return line.substr(name.size() + 1);
}

// The connection `verdict` holds, taken over, and the reader of its
// answer within the verdict's deadline; the connection outlives the reader.
struct OpenAnswer {
    Connection connection;
    Answer answer;

    OpenAnswer(BmiMessage &message, BmiMessage &verdict) : OpenAnswer(message, verdict, answer_deadline(verdict)) {}

private:
    OpenAnswer(BmiMessage &message, BmiMessage &verdict, zel_deadline deadline)
        : connection(adopt_connection(verdict)), answer{message,
                                                        verdict,
                                                        *message.system,
                                                        connection,
                                                        deadline,
                                                        connection.answer_lines(message.system->debug, deadline),
                                                        {}}
    {
    }
};

} // namespace

BmiError read_tell_answer(BmiMessage &message, BmiTellClass what, bool *changed)
{
    OpenAnswer open(message, message);
    Answer &answer = open.answer;
    *changed = false;
    if (!read_status_line(answer))
        return fail(answer, kStatusLineFailed);
    const std::optional<int> code = status_code(answer.line());
    if (code != 0)
        return refuse_tell(answer);
    const std::string_view reported = what == BMI_TELL_FORGET ? "DidRemove" : "DidSet";
    for (int i = 0;; i++) {
        if (i == kMostTellLines || !read_line(answer, true)) {
            log_tls_failure(answer);
            if (answer.verbose())
                debug_write_line("Error reading TELL answer\n");
            return fail(answer, kTellAnswerFailed);
        }
        if (answer.remline.length == 0)
            break;
        if (answer.verbose())
            debug_write_line("TELL answer line: %.*s\n", answer.remline.length, answer.remline.body);
        if (const std::optional<std::string_view> value = header_value(answer.line(), reported))
            *changed = *changed || names_local(*value);
    }
    if (answer.verbose())
        debug_write_line(*changed ? "SpamAssassin changed its database\n"
                                  : "SpamAssassin knew the message already; nothing changed\n");
    await_daemon_close(answer);
    if (answer.verbose())
        debug_write_line("Closing connection to SpamAssassin\n");
    answer.connection.reset();
    count_request_end(message, RequestEnd::told);
    return 0;
}

BmiError read_check_answer(BmiMessage &message, BmiMessage &verdict)
{
    OpenAnswer open(message, verdict);
    Answer &answer = open.answer;

    if (!read_status_line(answer))
        return fail(answer, kStatusLineFailed);
    if (!read_result_line(answer))
        return fail(answer, kResultLineFailed);
    start_verdict(answer);
    skip_separator_line(answer);
    if (answer.system.use_check == 0)
        add_symbols_line(answer);
    if (answer_was_cut(answer)) {
        answer.verdict.verdict.length = 0;
        terminate(answer.verdict.verdict);
        return fail(answer, answer.system.use_check == 0 ? kSymbolsLineFailed : kResultLineFailed);
    }
    return finish(answer);
}

} // namespace mtacli

BMI_EXPORT BmiError bmiEndMessage(BmiMessage *message)
{
    using namespace mtacli;
    if (message == nullptr || message->tcp_sd < 0)
        return BMI_E_BAD_ARGUMENT;
    return read_verdict_answers(*message);
}
