// connection.h - a message's connection to the daemon and its one owner.
//
// bmiEndBody hands the connected socket to the message's `tcp_sd`, and
// with TLS=1 the TLS connection over it to `tls`; whoever ends them (the
// answer, a failure, bmiFreeMessage) takes both back into a Connection
// with adopt_connection, which leaves -1 and null in the message, so that
// "free the TLS state, close the socket and mark them gone" happens in
// exactly one place.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "mtahost.hpp"
#include "records.h"

namespace mtacli {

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
        : socket_(std::move(other.socket_)), tls_(std::exchange(other.tls_, nullptr))
    {
    }
    Connection &operator=(Connection &&other) noexcept
    {
        if (this != &other) {
            reset();
            socket_ = std::move(other.socket_);
            tls_ = std::exchange(other.tls_, nullptr);
        }
        return *this;
    }

    bool is_open() const noexcept { return socket_.is_open(); }
    int get() const noexcept { return socket_.get(); }
    zel_tls *tls() const noexcept { return tls_; }

    // As zel_send_parts_by, over TLS when there is TLS.
    ssize_t send_parts_by(const iovec *parts, int count, zel_deadline deadline, size_t *sent) const noexcept
    {
        if (tls_ != nullptr)
            return zel_tls_send_parts_by(tls_, parts, count, deadline, sent);
        return zel_send_parts_by(socket_.get(), parts, count, deadline, sent);
    }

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
    }

    // Into the message's fields, which own them until adopt_connection.
    void hand_to(BmiMessage &message) noexcept
    {
        message.tls = std::exchange(tls_, nullptr);
        message.tcp_sd = socket_.release();
    }

private:
    mtahost::Descriptor socket_;
    zel_tls *tls_ = nullptr;
};

inline Connection adopt_connection(BmiMessage &message) noexcept
{
    return Connection(mtahost::Descriptor(std::exchange(message.tcp_sd, int32_t{-1})),
                      std::exchange(message.tls, nullptr));
}

} // namespace mtacli
