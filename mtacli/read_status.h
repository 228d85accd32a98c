// read_status.h - the plug-in's own line reader behind read_status.
#pragma once

#include <cstdint>

#include "mtahost.h"
#include "receiver.h"

namespace mtacli {

// The longest line, its line end included.
inline constexpr int32_t kLineCapacity = 1024;

enum class LineRead {
    line,     // a line was delivered
    too_long, // kLineCapacity bytes came without a line feed; they were delivered
    none,     // no line: end of stream or a failed receive with term_req set
};

// As read_status, except for a line too long to hold: its first
// kLineCapacity bytes are delivered (ret_buff must hold that many) and the
// answer says so.  The rest of that line stays queued.  Every receive waits
// no later than `deadline`, which the caller takes once for all the lines
// it reads, so a peer that paces its bytes cannot stretch the exchange; a
// receive that meets it counts as a failed one.  The bytes come from
// `source`: the socket, or TLS over it.
LineRead read_line(const Receiver &source, char *ret_buff, int32_t *ret_len, int32_t term_req, int32_t debug,
                   zel_deadline deadline);

// The lines of one answer, one after the other, as read_line reads them,
// with fewer system calls: each receive takes as much of the answer as
// has come (a short answer is one receive), and the lines are handed out
// from what was taken.  It looks before it receives, as an answer is
// rarely there the moment the request has gone, and a look that shows the
// daemon's close as well saves the receive that would find the end.  At
// DEBUG 2 and more every line is read by read_line itself, so the log
// shows the byte count of every peek.  One socket, one reader, for one
// answer: bytes past the last line are taken too, and dropped.  Over TLS
// the look is the TLS layer's own wait, and the close is seen only when
// it is read.
class AnswerLines {
public:
    AnswerLines(Receiver source, int32_t debug, zel_deadline deadline)
        : source_(source), debug_(debug), deadline_(deadline)
    {
    }

    LineRead next(char *ret_buff, int32_t *ret_len, int32_t term_req);

    // The stream has ended without a clean end: over TLS, a TCP end with
    // no close_notify before it.  A line that such an end finished may be
    // a cut one.
    bool cut() const { return source_.cut(); }
    const Receiver &source() const { return source_; }

    // After the last line: wait by `by` (and never past the answer's
    // deadline) for the daemon to close the connection, dropping what it
    // still sends (at most kMostDrained bytes), so that its close comes
    // before ours; over TLS its close_notify is answered with ours first.
    // True when it closed.
    bool await_close(zel_deadline by);

private:
    enum class Fill { more, end, failed };
    // Wait by `by` and receive what has come after the bytes held.
    Fill fill(zel_deadline by);
    LineRead next_held(char *ret_buff, int32_t *ret_len, int32_t term_req);

    Receiver source_;
    int32_t debug_;
    zel_deadline deadline_;
    char held_[kLineCapacity]; // received, not yet handed out: [start_, end_)
    int32_t start_ = 0;
    int32_t end_ = 0;
    bool ended_ = false; // the daemon's close has been seen (or a receive failed)
    bool failed_ = false;
};

// What a daemon may still send after the last line before the connection
// is closed on it regardless.
inline constexpr int32_t kMostDrained = 64 * 1024;

} // namespace mtacli
