// connection.h - a message's connection to the daemon: its one owner, and
// the one place that sends and receives on it.
//
// The connection is a stream socket (TCP, or a local socket for a HOST
// that is a path) and, with TLS=1, the TLS connection over it.  Whether a
// send or a receive goes through TLS is decided here and nowhere else; the
// request sends through send_parts_by, and the answer is read through the
// reader a connection hands out (answer_lines, read_status.h), which
// receives through take.
//
// bmiEndBody hands the connected socket to the message's `tcp_sd`, and the
// TLS connection over it to `tls`; whoever ends them (the answer, a
// failure, bmiFreeMessage) takes both back into a Connection with
// adopt_connection, which leaves -1 and null in the message, so that "free
// the TLS state, close the socket and mark them gone" happens in exactly
// one place.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "mtahost.hpp"
#include "records.h"

namespace mtacli {

class AnswerLines;

class Connection {
public:
    Connection() noexcept = default;
    explicit Connection(mtahost::Descriptor socket, zel_tls *tls = nullptr) noexcept
        : socket_(std::move(socket)), tls_(tls)
    {
    }
    ~Connection() { reset(); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    Connection(Connection &&other) noexcept
        : socket_(std::move(other.socket_)), tls_(std::exchange(other.tls_, nullptr)),
          cut_(std::exchange(other.cut_, false))
    {
    }
    Connection &operator=(Connection &&other) noexcept
    {
        if (this != &other) {
            reset();
            socket_ = std::move(other.socket_);
            tls_ = std::exchange(other.tls_, nullptr);
            cut_ = std::exchange(other.cut_, false);
        }
        return *this;
    }

    bool is_open() const noexcept { return socket_.is_open(); }
    // The socket, for the calls that act on the socket itself (connect,
    // SOCKS, the TLS handshake, shutdown) and for the log.
    int socket() const noexcept { return socket_.get(); }

    // As zel_send_parts_by, over TLS when there is TLS.
    ssize_t send_parts_by(const iovec *parts, int count, zel_deadline deadline, size_t *sent) const noexcept
    {
        if (tls_ != nullptr)
            return zel_tls_send_parts_by(tls_, parts, count, deadline, sent);
        return zel_send_parts_by(socket_.get(), parts, count, deadline, sent);
    }

    // Wait by `deadline` for bytes (or the end) and take at most `length`
    // of them: the count, 0 at the end of the stream, -1 with errno set
    // (EAGAIN once the deadline has passed).  `*closed_behind` says that
    // the peer's close had come too and nothing is left before it, so the
    // next call would only find the end; only a plain socket can tell.
    ssize_t take(void *data, std::size_t length, zel_deadline deadline, bool *closed_behind) noexcept
    {
        *closed_behind = false;
        if (tls_ != nullptr) // decrypted bytes may wait inside TLS, where poll cannot see them
            return tls_take(data, length, deadline);
        for (;;) {
            short seen = 0;
            if (zel_wait_by(socket_.get(), POLLIN | POLLRDHUP, deadline, &seen) != 1)
                return -1; // EAGAIN at the deadline, or the wait's errno
            const ssize_t received = zel_recv_by(socket_.get(), data, length, MSG_DONTWAIT, deadline);
            if (received < 0 && errno == EAGAIN)
                continue; // woken with nothing to take: look again
            *closed_behind = received > 0 && (seen & POLLRDHUP) != 0 && static_cast<std::size_t>(received) < length;
            return received;
        }
    }

    // A take has found the end of a TLS stream that came without the
    // peer's close_notify: a TCP end that may be an attacker's cut, so a
    // line it ended may be a cut one.  A plain socket's end is its close.
    bool cut() const noexcept { return cut_; }

    // Why the TLS connection failed after its handshake ("" for none, and
    // for a plain socket).
    const char *tls_failure() const noexcept { return tls_ != nullptr ? zel_tls_failure(tls_) : ""; }

    // After the peer's clean end of the stream: over TLS that was its
    // close_notify, which may come ahead of its TCP close.  Answer it with
    // ours (a TLS terminator such as stunnel holds its end open until it
    // has one), unless the TCP close is in already, then wait by
    // `deadline` for that close, so that ours still comes second.  A plain
    // socket's end is its close already.  False when the close did not
    // come by then.
    bool await_transport_close(zel_deadline deadline) const noexcept
    {
        if (tls_ == nullptr)
            return true;
        pollfd now{socket_.get(), POLLRDHUP, 0};
        if (poll(&now, 1, 0) == 1 && (now.revents & (POLLRDHUP | POLLHUP)) != 0)
            return true;
        zel_tls_close_notify(tls_);
        short seen = 0;
        return zel_wait_by(socket_.get(), POLLRDHUP, deadline, &seen) == 1 && (seen & (POLLRDHUP | POLLHUP)) != 0;
    }

    // The reader of the daemon's answer on this connection, which takes
    // its bytes through take(); it borrows the connection, which must
    // outlive it.  Defined with AnswerLines (read_status.cpp).
    AnswerLines answer_lines(int32_t debug, zel_deadline deadline);

    // TLS over the socket held; the connection owns it from now on.
    void adopt_tls(zel_tls *tls) noexcept
    {
        zel_tls_free(tls_);
        tls_ = tls;
    }

    // The TLS state first (it never touches the socket), then the socket.
    void reset() noexcept
    {
        zel_tls_free(std::exchange(tls_, nullptr));
        socket_.reset();
        cut_ = false;
    }

    // Into the message's fields, which own them until adopt_connection.
    void hand_to(BmiMessage &message) noexcept
    {
        message.tls = std::exchange(tls_, nullptr);
        message.tcp_sd = socket_.release();
    }

private:
    ssize_t tls_take(void *data, std::size_t length, zel_deadline deadline) noexcept
    {
        const ssize_t received = zel_tls_recv_by(tls_, data, length, 0, deadline);
        if (received == 0 && length > 0 && zel_tls_close_notified(tls_) == 0)
            cut_ = true;
        return received;
    }

    mtahost::Descriptor socket_;
    zel_tls *tls_ = nullptr;
    bool cut_ = false; // what the takes found
};

inline Connection adopt_connection(BmiMessage &message) noexcept
{
    return Connection(mtahost::Descriptor(std::exchange(message.tcp_sd, int32_t{-1})),
                      std::exchange(message.tls, nullptr));
}

} // namespace mtacli
