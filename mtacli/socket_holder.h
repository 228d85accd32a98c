// socket_holder.h - the one owner of a connection to the daemon.
//
// A SocketHolder owns at most one descriptor and closes it with zel_close
// when it goes, so every early return of the exchange closes the socket
// without saying so.  It can be moved, never copied: a descriptor has one
// owner at a time.  release() hands the descriptor over (to a message's
// `tcp_sd`) and leaves the holder empty; adopt_connection() takes it back
// from the message, leaving -1 there, so that "close the socket and set
// tcp_sd to -1" happens in exactly one place.
#pragma once

#include <cstdint>
#include <utility>

#include "mtahost.h"
#include "records.h"

namespace mtacli {

class SocketHolder {
public:
    SocketHolder() noexcept = default;
    explicit SocketHolder(int descriptor) noexcept : descriptor_(descriptor < 0 ? -1 : descriptor) {}
    ~SocketHolder() { reset(); }

    SocketHolder(const SocketHolder &) = delete;
    SocketHolder &operator=(const SocketHolder &) = delete;
    SocketHolder(SocketHolder &&other) noexcept : descriptor_(other.release()) {}
    SocketHolder &operator=(SocketHolder &&other) noexcept
    {
        if (this != &other) {
            reset();
            descriptor_ = other.release();
        }
        return *this;
    }

    bool is_open() const noexcept { return descriptor_ >= 0; }
    int get() const noexcept { return descriptor_; }

    // Give up ownership without closing; the holder is empty afterwards.
    int release() noexcept { return std::exchange(descriptor_, -1); }

    // Close the descriptor now (once); the holder is empty afterwards.
    void reset() noexcept
    {
        if (descriptor_ >= 0)
            zel_close(release());
    }

private:
    int descriptor_ = -1;
};

// Take the message's open connection (if any) into a holder; the message's
// `tcp_sd` is -1 from here on.
inline SocketHolder adopt_connection(BmiMessage &message) noexcept
{
    return SocketHolder(std::exchange(message.tcp_sd, int32_t{-1}));
}

} // namespace mtacli
