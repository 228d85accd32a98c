// socket_deadline.h - the one clock every socket wait of the host layer
// runs on.
//
// A socket's time-out lives in the socket itself (its SO_RCVTIMEO), so it
// follows the descriptor and cannot go stale when a number is reused.  A
// call takes the time-out once, turns it into a deadline on the monotonic
// clock, and every wait inside that call (after an interrupted poll, a
// partial send, a spurious wake-up) is given only the time that is left.
#pragma once

#include <chrono>
#include <cstdint>

namespace mtahost {

class Deadline {
public:
    // No bound at all.
    static Deadline unbounded() { return Deadline(); }
    // `seconds` from now; 0 or less means no bound.
    static Deadline after_seconds(std::int64_t seconds);

    // The C form handed across the layer's interface (zel_deadline), in
    // nanoseconds on the same clock; ZEL_NO_DEADLINE for no bound.
    static Deadline from_nanoseconds(std::int64_t nanoseconds);
    std::int64_t nanoseconds() const;

    bool bounded() const { return bounded_; }
    bool passed() const;
    // Milliseconds for poll: -1 without a bound, 0 once passed, otherwise
    // the time left rounded up so that a wait never ends just before it.
    int poll_milliseconds() const;

private:
    Deadline() = default;
    bool bounded_ = false;
    std::chrono::steady_clock::time_point when_{};
};

// Read the time-out stored on `sd` and start its deadline.  False with
// errno set when `sd` is not a socket (EBADF, ENOTSOCK).
bool socket_deadline(int sd, Deadline *deadline);

// The time-out stored on `sd` in seconds, 0 for none; -1 with errno set
// when `sd` is not a socket.
std::int64_t socket_timeout_seconds(int sd);

// Wait until `sd` shows one of `events` (POLLIN, POLLOUT) or an error or
// hang-up, resuming interrupted waits with the time left.  1: ready;
// 0: the deadline passed; -1: poll failed (errno set; EBADF for a
// descriptor that poll rejects).
// `revents`, when given, receives what poll reported on a return of 1.
int wait_for(int sd, short events, const Deadline &deadline, short *revents = nullptr);

} // namespace mtahost
