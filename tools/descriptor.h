// descriptor.h - the owner of one file or socket descriptor, closed when
// the owner goes.
#pragma once

#include <unistd.h>

namespace bmicheck {

// Owns one descriptor; a negative one (a failed open or socket) owns
// nothing.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace bmicheck
