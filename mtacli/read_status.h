// read_status.h - the plug-in's own line reader behind read_status.
#pragma once

#include <cstdint>

#include "mtahost.h"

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
// receive that meets it counts as a failed one.
LineRead read_line(int32_t tcp_sd, char *ret_buff, int32_t *ret_len, int32_t term_req, int32_t debug,
                   zel_deadline deadline);

// The lines of one answer, one after the other, as read_line reads them,
// with fewer system calls: the bytes a peek saw stay known, so a line
// whose line feed is among them is received at once, exactly its bytes,
// without a peek of its own.  Each line is still taken out of the socket
// by a receive of its own, and never a byte past its line feed.  At
// DEBUG 2 and more every line is read by read_line itself, so the log
// shows the byte count of every peek.  One socket, one reader, for one answer.
class AnswerLines {
public:
    AnswerLines(int32_t tcp_sd, int32_t debug, zel_deadline deadline)
        : tcp_sd_(tcp_sd), debug_(debug), deadline_(deadline)
    {
    }

    LineRead next(char *ret_buff, int32_t *ret_len, int32_t term_req);

private:
    int32_t tcp_sd_;
    int32_t debug_;
    zel_deadline deadline_;
    char seen_[kLineCapacity]; // bytes peeked and still queued, from the queue's head
    int32_t seen_length_ = 0;
};

} // namespace mtacli
