// receiver.h - where the answer's bytes come from: the socket itself, or
// the TLS connection over it.  The line readers (read_status.h) read
// through this alone, so one reader serves both.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "mtahost.h"

namespace mtacli {

class Receiver {
public:
    explicit Receiver(int32_t sd, zel_tls *tls = nullptr) : sd_(sd), tls_(tls) {}

    // The socket, for the log.
    int32_t socket() const { return sd_; }

    // As zel_recv_by (MSG_PEEK and MSG_DONTWAIT included), over TLS when
    // there is TLS.
    ssize_t receive(void *data, std::size_t length, int flags, zel_deadline deadline) const
    {
        if (tls_ != nullptr)
            return tls_receive(data, length, flags, deadline);
        return zel_recv_by(sd_, data, length, flags, deadline);
    }

    // Wait by `deadline` for bytes (or the end) and take at most `length`
    // of them: the count, 0 at the end of the stream, -1 with errno set
    // (EAGAIN once the deadline has passed).  `*closed_behind` says that
    // the peer's close had come too and nothing is left before it, so the
    // next call would only find the end; only a plain socket can tell.
    ssize_t take(void *data, std::size_t length, zel_deadline deadline, bool *closed_behind) const
    {
        *closed_behind = false;
        if (tls_ != nullptr) // decrypted bytes may wait inside TLS, where poll cannot see them
            return tls_receive(data, length, 0, deadline);
        for (;;) {
            short seen = 0;
            if (zel_wait_by(sd_, POLLIN | POLLRDHUP, deadline, &seen) != 1)
                return -1; // EAGAIN at the deadline, or the wait's errno
            const ssize_t received = zel_recv_by(sd_, data, length, MSG_DONTWAIT, deadline);
            if (received < 0 && errno == EAGAIN)
                continue; // woken with nothing to take: look again
            *closed_behind = received > 0 && (seen & POLLRDHUP) != 0 && static_cast<std::size_t>(received) < length;
            return received;
        }
    }

    // A receive has found the end of a TLS stream that came without the
    // peer's close_notify: a TCP end that may be an attacker's cut, so a
    // line it ended may be a cut one.  A plain socket's end is its close.
    bool cut() const { return cut_; }

    // Why the TLS connection failed after its handshake ("" for none, and
    // for a plain socket).
    const char *tls_failure() const { return tls_ != nullptr ? zel_tls_failure(tls_) : ""; }

    // After the peer's clean end of the stream: over TLS that was its
    // close_notify, which may come ahead of its TCP close.  Answer it with
    // ours (a TLS terminator such as stunnel holds its end open until it
    // has one), unless the TCP close is in already, then wait by
    // `deadline` for that close, so that ours still comes second.  A plain
    // socket's end is its close already.  False when the close did not
    // come by then.
    bool await_transport_close(zel_deadline deadline) const
    {
        if (tls_ == nullptr)
            return true;
        pollfd now{sd_, POLLRDHUP, 0};
        if (poll(&now, 1, 0) == 1 && (now.revents & (POLLRDHUP | POLLHUP)) != 0)
            return true;
        zel_tls_close_notify(tls_);
        short seen = 0;
        return zel_wait_by(sd_, POLLRDHUP, deadline, &seen) == 1 && (seen & (POLLRDHUP | POLLHUP)) != 0;
    }

private:
    ssize_t tls_receive(void *data, std::size_t length, int flags, zel_deadline deadline) const
    {
        const ssize_t received = zel_tls_recv_by(tls_, data, length, flags, deadline);
        if (received == 0 && length > 0 && zel_tls_close_notified(tls_) == 0)
            cut_ = true;
        return received;
    }

    int32_t sd_;
    zel_tls *tls_;
    mutable bool cut_ = false; // what the receives found, not the receiver's state
};

} // namespace mtacli
