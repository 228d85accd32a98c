// read_status.h - the reader of the daemon's answer, behind bmiEndMessage.
// read_status, the exported line reader, is read_status.cpp's alone.
#pragma once

#include <cstdint>

#include "connection.h"
#include "mtahost.h"

namespace mtacli {

// The longest line, its line end included.
inline constexpr int32_t kLineCapacity = 1024;

enum class LineRead {
    line,     // a line was delivered
    too_long, // kLineCapacity bytes came without a line feed; they were delivered
    none,     // no line: end of stream or a failed receive with term_req set
};

// The lines of one answer, one after the other, as read_status hands them
// out, except for a line too long to hold: its first kLineCapacity bytes
// are delivered (ret_buff must hold that many) and the answer says so.
// Every receive waits no later than `deadline`, which the caller takes
// once for all the lines it reads, so a peer that paces its bytes cannot
// stretch the exchange; a receive that meets it counts as a failed one.
//
// Fewer system calls than read_status: each receive takes as much of the
// answer as has come (a short answer is one receive), and the lines are
// handed out from what was taken.  It looks before it receives, as an
// answer is rarely there the moment the request has gone, and a look that
// shows the daemon's close as well saves the receive that would find the
// end.  One connection, one reader, for one answer: bytes past the last
// line are taken too, and dropped.  Over TLS the look is the TLS layer's
// own wait, and the close is seen only when it is read.
//
// Every debug level reads alike.  At DEBUG 2 and more the log shows, for
// each line as it is handed out, what had come of it (the count "available
// in network buffer") and its bytes in hex dumps, "nonterminal" for a
// piece without the line feed and "terminal" for the piece that ends the
// line: read_status's own lines, so that one answer logs alike from either
// reader.
class AnswerLines {
public:
    AnswerLines(Connection &connection, int32_t debug, zel_deadline deadline)
        : connection_(connection), debug_(debug), deadline_(deadline)
    {
    }

    LineRead next(char *ret_buff, int32_t *ret_len, int32_t term_req);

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
    // At DEBUG 2 and more, the held bytes up to `up_to` that the log has
    // not shown yet.
    void show_received(int32_t up_to, bool terminal);
    void drop_held() { start_ = end_ = shown_ = 0; }

    Connection &connection_;
    int32_t debug_;
    zel_deadline deadline_;
    char held_[kLineCapacity]; // received, not yet handed out: [start_, end_)
    int32_t start_ = 0;
    int32_t end_ = 0;
    int32_t shown_ = 0;  // the log has shown [start_, shown_) at DEBUG 2
    bool ended_ = false; // the daemon's close has been seen (or a receive failed)
    bool failed_ = false;
};

// What a daemon may still send after the last line before the connection
// is closed on it regardless.
inline constexpr int32_t kMostDrained = 64 * 1024;

} // namespace mtacli
