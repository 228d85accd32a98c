// socket_deadline.cpp - deadlines on the monotonic clock and the bounded
// poll that every socket call of the host layer waits with.
#include "socket_deadline.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>

namespace mtahost {

using Clock = std::chrono::steady_clock;

Deadline Deadline::after_seconds(std::int64_t seconds)
{
    Deadline deadline;
    if (seconds > 0) {
        deadline.bounded_ = true;
        deadline.when_ = Clock::now() + std::chrono::seconds(seconds);
    }
    return deadline;
}

Deadline Deadline::from_nanoseconds(std::int64_t nanoseconds)
{
    Deadline deadline;
    if (nanoseconds != INT64_MAX) {
        deadline.bounded_ = true;
        deadline.when_ = Clock::time_point(std::chrono::nanoseconds(nanoseconds));
    }
    return deadline;
}

std::int64_t Deadline::nanoseconds() const
{
    if (!bounded_)
        return INT64_MAX;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when_.time_since_epoch()).count();
}

bool Deadline::passed() const { return bounded_ && Clock::now() >= when_; }

int Deadline::poll_milliseconds() const
{
    if (!bounded_)
        return -1;
    auto left = when_ - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::int64_t socket_timeout_seconds(int sd)
{
    timeval stored{};
    socklen_t size = sizeof stored;
    if (getsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &stored, &size) != 0)
        return -1;
    // Only whole seconds are stored; the kernel keeps them in clock ticks
    // and may hand back a hair more or less, so round to the nearest.
    return stored.tv_sec + (stored.tv_usec >= 500000 ? 1 : 0);
}

bool socket_deadline(int sd, Deadline *deadline)
{
    std::int64_t seconds = socket_timeout_seconds(sd);
    if (seconds < 0)
        return false;
    *deadline = Deadline::after_seconds(seconds);
    return true;
}

int wait_for(int sd, short events, const Deadline &deadline, short *revents)
{
    for (;;) {
        pollfd entry{sd, events, 0};
        int ready = poll(&entry, 1, deadline.poll_milliseconds());
        if (ready > 0) {
            if (entry.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            if (revents != nullptr)
                *revents = entry.revents;
            return 1;
        }
        if (ready == 0) {
            // poll may wake a hair early; only the clock says it is over.
            if (!deadline.bounded() || deadline.passed())
                return 0;
            continue;
        }
        if (errno != EINTR)
            return -1;
        if (deadline.passed())
            return 0;
    }
}

} // namespace mtahost
