// sockets.cpp - stream sockets (IPv4, IPv6, local) whose every wait is
// bounded by a per-socket time-out.
//
// Contract
//  - The time-out is stored in the socket (SO_RCVTIMEO and SO_SNDTIMEO),
//    read back when a call first has to wait (at once for a connect) and
//    turned into one deadline on the monotonic clock for that call.  Waits inside the call, after an
//    interrupted poll or a partial send, get only the time that is left.
//  - connect: ETIMEDOUT when the deadline passes; the socket's blocking
//    mode is as it was on return, whatever the outcome.  zel_connect_by
//    takes the deadline from the caller (a pool bounds its connects apart
//    from the exchange that follows).  A local (AF_UNIX) listener whose
//    queue is full makes a non-blocking connect fail with EAGAIN at once
//    instead of going on in the background; that connect is retried until
//    the deadline.  The address is handed to the kernel as given, with its
//    length: nothing here reads it.
//  - send: every byte or -1; EAGAIN when the deadline passes; never
//    SIGPIPE (EPIPE instead).
//  - recv: one receive; 0 at end of stream; EAGAIN when the deadline
//    passes.  The caller's flags (MSG_PEEK) are passed on.  zel_recv_by
//    takes its deadline from the caller, who holds one for a whole
//    exchange, instead of starting one from the socket's time-out.
//  - bind: a port of 0 is left to the connect (IP_BIND_ADDRESS_NO_PORT).
//  - Waiting is done with poll, so descriptors above 1023 work.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mtahost.h"
#include "socket_deadline.h"

using mtahost::Deadline;
using mtahost::socket_deadline;
using mtahost::wait_for;

namespace {

// Puts a socket into non-blocking mode for the life of the guard and puts
// back the flags it had, keeping errno as the caller left it.
class NonBlocking {
public:
    explicit NonBlocking(int sd) : sd_(sd), flags_(fcntl(sd, F_GETFL))
    {
        if (flags_ == -1)
            return;
        if (flags_ & O_NONBLOCK)
            ok_ = true;
        else
            ok_ = set_ = fcntl(sd_, F_SETFL, flags_ | O_NONBLOCK) == 0;
    }
    ~NonBlocking()
    {
        if (set_) {
            int saved = errno;
            fcntl(sd_, F_SETFL, flags_);
            errno = saved;
        }
    }
    NonBlocking(const NonBlocking &) = delete;
    NonBlocking &operator=(const NonBlocking &) = delete;

    // False when the mode could not be set: a blocking connect would not
    // keep the time-out.
    bool ok() const { return ok_; }

private:
    int sd_;
    int flags_;
    bool set_ = false;
    bool ok_ = false;
};

// The connect has been started; wait for its outcome.
int finish_connect(int sd, const Deadline &deadline)
{
    short revents = 0;
    int ready = wait_for(sd, POLLOUT, deadline, &revents);
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (ready < 0)
        return -1;
    // Writable with no error or hang-up is a connect that succeeded; only
    // a failed one needs asking what went wrong.
    if (revents == POLLOUT)
        return 0;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(sd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

bool is_local_socket(int sd)
{
    int domain = 0;
    socklen_t size = sizeof domain;
    return getsockopt(sd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
}

// A local listener with a full queue: try again every few milliseconds
// until there is room or the deadline passes.  poll cannot help, since an
// unconnected local socket shows writable whether or not the queue has
// room.  A blocking connect bounded by SO_SNDTIMEO would wake as soon as
// the listener accepts, but the send time-out is where zel_set_timeout
// keeps the socket's own bound: it would have to be overwritten with the
// time left and put back on every path, and a signal restarts that wait
// with the whole time again.  The retry costs at most one interval of
// latency, and the intervals grow from 1 to 8 ms so that a long wait stays
// cheap.
int retry_local_connect(int sd, const sockaddr *address, socklen_t length, const Deadline &deadline)
{
    int pause_ms = 1;
    for (;;) {
        int left = deadline.poll_milliseconds();
        if (left == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        int pause = left < 0 ? pause_ms : std::min(left, pause_ms);
        poll(nullptr, 0, pause); // an interrupted pause only retries sooner
        pause_ms = std::min(pause_ms * 2, 8);
        if (connect(sd, address, length) == 0)
            return 0;
        if (errno != EAGAIN && errno != EINTR)
            return -1;
    }
}

// The deadline of one send or receive, started from the socket's stored
// time-out only when the call first has to wait: data already waiting (the
// usual case for a receive right after a peek) costs no look-up and no poll.
class CallDeadline {
public:
    explicit CallDeadline(int sd) : sd_(sd) {}

    // As wait_for: 1 ready, 0 the deadline passed, -1 failed with errno.
    int wait(short events)
    {
        if (!started_) {
            if (!socket_deadline(sd_, &deadline_))
                return -1;
            started_ = true;
        }
        return wait_for(sd_, events, deadline_);
    }

private:
    int sd_;
    bool started_ = false;
    Deadline deadline_ = Deadline::unbounded();
};

// A deadline the caller took once for a whole exchange.
class FixedDeadline {
public:
    FixedDeadline(int sd, Deadline deadline) : sd_(sd), deadline_(deadline) {}

    int wait(short events) { return wait_for(sd_, events, deadline_); }

private:
    int sd_;
    Deadline deadline_;
};

// One receive; `deadline` (CallDeadline or FixedDeadline) bounds the waits.
template <typename Waiter> ssize_t receive(int sd, void *data, size_t length, int flags, Waiter &deadline)
{
    for (;;) {
        ssize_t n = recv(sd, data, length, flags | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        // Nothing waiting yet (or a reader on another thread was faster),
        // or an interrupted receive: wait with the time that is left.
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (flags & MSG_DONTWAIT)
            return -1; // the caller asked not to wait
        int ready = deadline.wait(POLLIN);
        if (ready == 0) {
            errno = EAGAIN;
            return -1;
        }
        if (ready < 0)
            return -1;
    }
}

// An IPv4 or IPv6 address with port 0.
// Send every byte of `parts` (advanced in place as they go), carrying on
// after partial sends and interrupted calls, each wait bounded by
// `deadline` (CallDeadline or FixedDeadline).  `total` counts what went
// out, also on failure.  Parts of no bytes need no send, but a request of
// no bytes at all is one send of nothing, as a caller that sends nothing
// expects.  Never SIGPIPE: EPIPE instead.
template <typename Waiter>
ssize_t send_every_part(int sd, iovec *next, int remaining, int flags, Waiter &deadline, size_t &total)
{
    bool sent_once = false;
    for (;;) {
        while (remaining > 0 && next->iov_len == 0) {
            next++;
            remaining--;
        }
        if (remaining == 0 && sent_once)
            return static_cast<ssize_t>(total);
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<size_t>(remaining);
        const ssize_t n = sendmsg(sd, &message, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent_once = true;
            total += static_cast<size_t>(n);
            for (size_t taken = static_cast<size_t>(n); taken > 0 && remaining > 0;) {
                const size_t part = std::min(taken, next->iov_len);
                next->iov_base = static_cast<char *>(next->iov_base) + part;
                next->iov_len -= part;
                taken -= part;
                if (next->iov_len == 0) {
                    next++;
                    remaining--;
                }
            }
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        const int ready = deadline.wait(POLLOUT);
        if (ready == 0) {
            errno = EAGAIN;
            return -1;
        }
        if (ready < 0)
            return -1;
    }
}

bool leaves_port_to_system(const sockaddr *address, socklen_t length)
{
    if (address == nullptr)
        return false;
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in))
        return reinterpret_cast<const sockaddr_in *>(address)->sin_port == 0;
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))
        return reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port == 0;
    return false;
}

} // namespace

extern "C" {

MTAHOST_API int zel_socket(int domain, int type, int protocol) { return socket(domain, type | SOCK_CLOEXEC, protocol); }

MTAHOST_API void zel_set_timeout(int sd, int32_t seconds)
{
    timeval bound{};
    if (seconds > 0)
        bound.tv_sec = seconds;
    // The receive time-out is where the layer reads the bound back; the
    // send time-out keeps plain blocking calls on the socket bounded too.
    setsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(sd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

MTAHOST_API int zel_bind(int sd, const struct sockaddr *address, socklen_t length)
{
    if (leaves_port_to_system(address, length)) {
        // Without this, a bind to port 0 must find a port that no socket
        // holds, TIME_WAIT ones included; under sustained load that scans
        // the whole ephemeral range for every message and then fails.  If
        // the kernel does not know the option, the bind works without it.
        int defer = 1;
        setsockopt(sd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &defer, sizeof defer);
    }
    return bind(sd, address, length);
}

MTAHOST_API int zel_connect_nonblocking_by(int sd, const struct sockaddr *address, socklen_t length,
                                           zel_deadline deadline)
{
    const Deadline bound = Deadline::from_nanoseconds(deadline);
    if (connect(sd, address, length) == 0)
        return 0;
    // An interrupted non-blocking connect goes on in the background, just
    // like one in progress.
    if (errno == EINPROGRESS || errno == EINTR)
        return finish_connect(sd, bound);
    // From a TCP socket EAGAIN means no local port is free: no wait helps.
    if (errno == EAGAIN && is_local_socket(sd))
        return retry_local_connect(sd, address, length, bound);
    return -1;
}

MTAHOST_API int zel_connect_by(int sd, const struct sockaddr *address, socklen_t length, zel_deadline deadline)
{
    NonBlocking mode(sd);
    if (!mode.ok())
        return -1;
    return zel_connect_nonblocking_by(sd, address, length, deadline);
}

MTAHOST_API int zel_wait_by(int sd, short events, zel_deadline deadline, short *revents)
{
    const int ready = wait_for(sd, events, Deadline::from_nanoseconds(deadline), revents);
    if (ready == 0)
        errno = EAGAIN;
    return ready;
}

MTAHOST_API int zel_connect(int sd, const struct sockaddr *address, socklen_t length)
{
    Deadline deadline = Deadline::unbounded();
    if (!socket_deadline(sd, &deadline))
        return -1;
    return zel_connect_by(sd, address, length, deadline.nanoseconds());
}

MTAHOST_API ssize_t zel_send(int sd, const void *data, size_t length, int flags)
{
    iovec whole{const_cast<void *>(data), length};
    CallDeadline deadline(sd);
    size_t sent = 0;
    return send_every_part(sd, &whole, 1, flags, deadline, sent);
}
MTAHOST_API ssize_t zel_send_parts_by(int sd, const struct iovec *parts, int count, zel_deadline deadline, size_t *sent)
{
    size_t ignored = 0;
    size_t &total = sent != nullptr ? *sent : ignored;
    total = 0;
    constexpr int kMostParts = 8;
    if (count < 0 || count > kMostParts || (parts == nullptr && count > 0)) {
        errno = EINVAL;
        return -1;
    }
    iovec left[kMostParts];
    std::copy(parts, parts + count, left);
    FixedDeadline bound(sd, Deadline::from_nanoseconds(deadline));
    return send_every_part(sd, left, count, 0, bound, total);
}

MTAHOST_API ssize_t zel_recv(int sd, void *data, size_t length, int flags)
{
    CallDeadline deadline(sd);
    return receive(sd, data, length, flags, deadline);
}

MTAHOST_API zel_deadline zel_deadline_after(int32_t seconds) { return Deadline::after_seconds(seconds).nanoseconds(); }

MTAHOST_API zel_deadline zel_socket_deadline(int sd)
{
    Deadline deadline = Deadline::unbounded();
    if (!socket_deadline(sd, &deadline))
        return ZEL_NO_DEADLINE;
    return deadline.nanoseconds();
}

MTAHOST_API ssize_t zel_recv_by(int sd, void *data, size_t length, int flags, zel_deadline deadline)
{
    FixedDeadline fixed(sd, Deadline::from_nanoseconds(deadline));
    return receive(sd, data, length, flags, fixed);
}

MTAHOST_API int zel_shutdown(int sd, int how) { return shutdown(sd, how); }

MTAHOST_API void zel_close(int sd)
{
    // Never retried: on Linux the descriptor is gone even when close
    // reports EINTR, and a retry could close a number reused by another
    // thread.
    if (sd >= 0)
        close(sd);
}

} // extern "C"
