/*
 * mtahost.hpp - C++ owners for the host layer's resources, header only.
 *
 * Every layer that holds a descriptor or a parsed options file (the
 * plug-in, bmicheck, the tests and their fake peers) holds it in one of
 * these, so "close it, then mark it closed" and "dispose of the list" are
 * said once and happen on every path out.
 *
 *   mtahost::Descriptor  one socket or file descriptor, closed with
 *                        zel_close when its owner goes; move-only
 *   mtahost::OptionList  a list read by read_options, released with
 *                        dispose_options
 *
 * It needs C++14 (std::exchange) or later; a test compiles it as C++14.
 */
#ifndef MTAHOST_HPP
#define MTAHOST_HPP

#if !defined(__cplusplus) || __cplusplus < 201402L
#error "mtahost.hpp needs C++14 or later (std::exchange): compile with -std=c++14"
#endif

#include <utility>

#include "mtahost.h"

namespace mtahost {

class Descriptor {
public:
    Descriptor() noexcept = default;
    // A negative descriptor (a failed socket or open) owns nothing.
    explicit Descriptor(int descriptor) noexcept : descriptor_(descriptor < 0 ? -1 : descriptor) {}
    ~Descriptor() { reset(); }

    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor(Descriptor &&other) noexcept : descriptor_(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    bool is_open() const noexcept { return descriptor_ >= 0; }
    int get() const noexcept { return descriptor_; }

    // Give up ownership without closing; the owner is empty afterwards.
    int release() noexcept { return std::exchange(descriptor_, -1); }

    // Close what is held (once) and hold `descriptor` instead.
    void reset(int descriptor = -1) noexcept
    {
        const int held = std::exchange(descriptor_, descriptor < 0 ? -1 : descriptor);
        if (held >= 0)
            zel_close(held);
    }

private:
    int descriptor_ = -1;
};

class OptionList {
public:
    OptionList() noexcept = default;
    ~OptionList() { dispose_options(&head_); }
    OptionList(const OptionList &) = delete;
    OptionList &operator=(const OptionList &) = delete;

    // Where read_options appends and the look-ups read.
    option **head() noexcept { return &head_; }
    option *const *head() const noexcept { return &head_; }

private:
    option *head_ = nullptr;
};

} // namespace mtahost

#endif
