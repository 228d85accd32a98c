// read_status.cpp - one line of the daemon's answer off a connected socket.
//
// Contract
//  - Never takes a byte past the line feed out of the socket: each pass
//    peeks at what is waiting, looks for a line feed anywhere in the peeked
//    bytes (a NUL is an ordinary byte) and receives only up to it.  What
//    follows stays queued for the next call, so the reader keeps no state
//    between calls and one socket must have one reader at a time.
//  - A line, its line end included, has at most 1024 bytes; 1024 bytes
//    without a line feed fail the call (null, length 0) and stay consumed.
//    The plug-in's own reader, read_line, hands those bytes out instead
//    and says the line was too long, so a caller may keep what it can.
//  - The line is handed out without its line feed and one carriage return
//    before it, unterminated; `*ret_len` is set on every return.
//  - End of stream or a failed receive ends the line when `term_req` is
//    false (nothing stripped), and fails the call when it is true.
//  - Time: a line is delivered or fails within one deadline.  read_status
//    takes it from the socket's time-out when it starts, so one line takes
//    at most that long however slowly its bytes come; bmiEndMessage takes
//    one for its whole answer.  A deadline that passes is a failed receive.
//  - The receive after a peek takes the bytes the peek saw.  Should it
//    return fewer, the count it returns is what is kept: a pass that did
//    not take its line feed is an unfinished piece, and the next peek finds
//    the line feed again.  A result below 1 counts as a failed read, like
//    a failed peek.
//  - A null `ret_buff` or `ret_len` is refused without touching the socket:
//    null, and length 0 when `ret_len` can take it.
//
// AnswerLines (read_status.h), bmiEndMessage's reader, is not bound by the
// first rule: it reads the connection for the rest of the answer, takes
// what has come in one receive and drops what follows the last line.
//
// Diagnostics: debug 1 logs a failed read when a line end was required;
// debug 2 adds the peeked byte count and a hex dump of every receive.
// AnswerLines writes the same lines, from the bytes it holds.
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bmi_spamassassin.h"
#include "export.h"
#include "mtahost.h"
#include "read_status.h"

namespace mtacli {
namespace {

LineRead deliver(const char *line, int32_t length, char *ret_buff, int32_t *ret_len, LineRead outcome = LineRead::line)
{
    if (length > 0)
        std::memcpy(ret_buff, line, static_cast<size_t>(length));
    *ret_len = length;
    return outcome;
}

LineRead no_line(int32_t *ret_len)
{
    *ret_len = 0;
    return LineRead::none;
}

// Drop the line feed and then one carriage return, each at most once.
int32_t without_line_end(const char *line, int32_t length)
{
    if (length > 0 && line[length - 1] == '\n')
        length--;
    if (length > 0 && line[length - 1] == '\r')
        length--;
    return length;
}

// The stream ended or a receive failed before a line feed.
LineRead end_of_stream(int32_t sd, const char *held, int32_t held_length, char *ret_buff, int32_t *ret_len,
                       int32_t term_req, int32_t debug)
{
    if (term_req == 0)
        return deliver(held, held_length, ret_buff, ret_len);
    if (debug > 0)
        debug_write_line("Error %d reading from network socket %d\n", errno, sd);
    return no_line(ret_len);
}

// The debug-2 lines: what a look found waiting, and then the bytes one
// receive took of a line, captioned by whether they end it.
void log_available(int32_t available)
{
    debug_write_line("%d bytes availale in network buffer\n", static_cast<int>(available));
}

void log_hex_dump(int32_t sd, const char *piece, int32_t received, bool terminal)
{
    zel_write_message_hex_dump(piece, received, "<",
                               terminal ? "spamd_read_status: [%d] received %d terminal bytes"
                                        : "spamd_read_status: [%d] received %d nonterminal bytes",
                               sd, static_cast<int>(received));
}

// read_status's reader, on a plain socket: as read_status, except that a
// line too long to hold has its first kLineCapacity bytes delivered
// (ret_buff must hold that many) and the answer says so.  Every receive
// waits no later than `deadline`.
LineRead read_line(int32_t sd, char *ret_buff, int32_t *ret_len, int32_t term_req, int32_t debug, zel_deadline deadline)
{
    if (ret_len == nullptr)
        return LineRead::none;
    if (ret_buff == nullptr)
        return no_line(ret_len);

    char buffer[kLineCapacity];
    int32_t bufflen = 0;
    while (bufflen < kLineCapacity) {
        char *piece = buffer + bufflen;
        const ssize_t peeked = zel_recv_by(sd, piece, static_cast<size_t>(kLineCapacity - bufflen), MSG_PEEK, deadline);
        if (peeked < 1)
            return end_of_stream(sd, buffer, bufflen, ret_buff, ret_len, term_req, debug);
        if (debug > 1)
            log_available(static_cast<int32_t>(peeked));

        const void *line_feed = std::memchr(piece, '\n', static_cast<size_t>(peeked));
        const ssize_t wanted = line_feed != nullptr ? static_cast<const char *>(line_feed) - piece + 1 : peeked;
        const ssize_t received = zel_recv_by(sd, piece, static_cast<size_t>(wanted), 0, deadline);
        if (received < 1)
            return end_of_stream(sd, buffer, bufflen, ret_buff, ret_len, term_req, debug);

        const bool terminal = line_feed != nullptr && received == wanted;
        if (debug > 1)
            log_hex_dump(sd, piece, static_cast<int32_t>(received), terminal);
        bufflen += static_cast<int32_t>(received);
        if (terminal)
            return deliver(buffer, without_line_end(buffer, bufflen), ret_buff, ret_len);
    }
    // 1024 bytes and no line feed among them
    return deliver(buffer, kLineCapacity, ret_buff, ret_len, LineRead::too_long);
}

} // namespace

AnswerLines Connection::answer_lines(int32_t debug, zel_deadline deadline)
{
    return AnswerLines(*this, debug, deadline);
}

LineRead AnswerLines::next(char *ret_buff, int32_t *ret_len, int32_t term_req)
{
    if (ret_len == nullptr)
        return LineRead::none;
    if (ret_buff == nullptr)
        return no_line(ret_len);
    for (;;) {
        const char *start = held_ + start_;
        const auto held = static_cast<size_t>(end_ - start_);
        if (const void *line_feed = std::memchr(start, '\n', held)) {
            const auto length = static_cast<int32_t>(static_cast<const char *>(line_feed) - start + 1);
            show_received(start_ + length, true);
            start_ += length;
            return deliver(start, without_line_end(start, length), ret_buff, ret_len);
        }
        // Whatever follows, what came of the line so far was a piece
        // without its line feed.
        show_received(end_, false);
        if (held == sizeof held_) {
            drop_held();
            return deliver(held_, kLineCapacity, ret_buff, ret_len, LineRead::too_long);
        }
        if (ended_ || fill(deadline_) != Fill::more) {
            const auto length = static_cast<int32_t>(held);
            drop_held();
            return end_of_stream(connection_.socket(), start, length, ret_buff, ret_len, term_req, debug_);
        }
    }
}

void AnswerLines::show_received(int32_t up_to, bool terminal)
{
    if (debug_ < 2 || up_to <= shown_)
        return;
    log_available(end_ - shown_);
    log_hex_dump(connection_.socket(), held_ + shown_, up_to - shown_, terminal);
    shown_ = up_to;
}

AnswerLines::Fill AnswerLines::fill(zel_deadline by)
{
    if (start_ > 0) {
        std::memmove(held_, held_ + start_, static_cast<size_t>(end_ - start_));
        end_ -= start_;
        shown_ -= start_;
        start_ = 0;
    }
    const auto room = static_cast<size_t>(kLineCapacity - end_);
    bool closed_behind = false;
    const ssize_t received = connection_.take(held_ + end_, room, by, &closed_behind);
    if (received <= 0) {
        ended_ = true;
        failed_ = received < 0;
        return received < 0 ? Fill::failed : Fill::end;
    }
    end_ += static_cast<int32_t>(received);
    // The daemon's close had come when we looked, and everything before it
    // has now been taken: the next receive would only find the end.
    if (closed_behind)
        ended_ = true;
    return Fill::more;
}

bool AnswerLines::await_close(zel_deadline by)
{
    by = by < deadline_ ? by : deadline_;
    int32_t drained = 0;
    while (!ended_ && drained < kMostDrained) {
        drop_held();
        if (fill(by) != Fill::more)
            break;
        drained += end_;
    }
    drop_held();
    if (!ended_ || failed_)
        return false;
    // After a cut no close_notify may go; the TCP close is in already.
    return connection_.cut() || connection_.await_transport_close(by);
}

} // namespace mtacli

BMI_EXPORT char *read_status(int32_t tcp_sd, char *ret_buff, int32_t *ret_len, int32_t term_req, int32_t debug)
{
    // The exported contract has no room for the bytes of an over-long
    // line (the caller's buffer need hold only 1023): they are dropped.
    char line[mtacli::kLineCapacity];
    if (ret_len == nullptr)
        return nullptr;
    if (ret_buff == nullptr) {
        *ret_len = 0;
        return nullptr;
    }
    // One line within the socket's time-out as a whole, however its bytes
    // are paced.
    const zel_deadline deadline = zel_socket_deadline(tcp_sd);
    switch (mtacli::read_line(tcp_sd, line, ret_len, term_req, debug, deadline)) {
    case mtacli::LineRead::line:
        std::memcpy(ret_buff, line, static_cast<size_t>(*ret_len));
        return ret_buff;
    case mtacli::LineRead::too_long:
    case mtacli::LineRead::none:
        break;
    }
    *ret_len = 0;
    return nullptr;
}
