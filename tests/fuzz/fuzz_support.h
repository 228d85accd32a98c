// fuzz_support.h - what the fuzz targets share: a socket pair with one
// owner, an input reader that never runs past the end, and the check that
// turns a broken invariant into a crash libFuzzer keeps.
//
// Every target runs single-threaded in one process for millions of inputs,
// so nothing here may leak a descriptor or keep state between inputs.
#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mtahost.h"

namespace fuzzing {

// A broken invariant: say which, then abort, so that libFuzzer saves the
// input as a crash.
#define FUZZ_REQUIRE(condition, ...)                                                                                   \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #condition);                   \
            std::fprintf(stderr, __VA_ARGS__);                                                                         \
            std::fputc('\n', stderr);                                                                                  \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

// The log is formatted and written as in a host, but to /dev/null: a
// terminal full of lines would cost more than the code under test.
inline void silence_debug_log() { debug_open_file("/dev/null"); }

// A header value with its folding undone: every LF taken out, so the
// blank that follows it stays, as RFC 5322 unfolds.
inline std::string unfolded(std::string_view text)
{
    std::string out;
    for (char c : text)
        if (c != '\n')
            out += c;
    return out;
}

// Takes bytes off the front of the input; past its end every take gives
// zeros or nothing, so a short input is still a whole case.
class InputReader {
public:
    InputReader(const uint8_t *data, size_t size) : rest_(reinterpret_cast<const char *>(data), size) {}

    uint8_t byte()
    {
        if (rest_.empty())
            return 0;
        const auto value = static_cast<uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return value;
    }
    std::string_view take(size_t count)
    {
        std::string_view taken = rest_.substr(0, count);
        rest_.remove_prefix(taken.size());
        return taken;
    }
    // Up to the next line feed (dropped), at most `limit` bytes.
    std::string_view line(size_t limit)
    {
        size_t end = rest_.substr(0, limit).find('\n');
        std::string_view taken = rest_.substr(0, end == std::string_view::npos ? limit : end);
        rest_.remove_prefix(taken.size() + (end == std::string_view::npos ? 0 : 1));
        return taken;
    }
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

// Both ends of an AF_UNIX stream pair: `near` for the code under test,
// `far` for the scripted peer.  Closes what it still holds when it goes.
class SocketPair {
public:
    SocketPair()
    {
        int ends[2];
        FUZZ_REQUIRE(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair failed");
        near_ = ends[0];
        far_ = ends[1];
    }
    ~SocketPair()
    {
        close_near();
        if (far_ >= 0)
            close(far_);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    int near() const { return near_; }
    int far() const { return far_; }
    // For code that closes the near end itself: the pair forgets it.
    int hand_over_near()
    {
        int sd = near_;
        near_ = -1;
        return sd;
    }
    void close_near()
    {
        if (near_ >= 0)
            close(near_);
        near_ = -1;
    }
    // Queue `bytes` for the near end; the pair's buffer takes far more
    // than any input is allowed to be (-max_len), so this never blocks.
    void put(std::string_view bytes) const
    {
        while (!bytes.empty()) {
            ssize_t sent = send(far_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            FUZZ_REQUIRE(sent > 0, "the socket pair took no more bytes");
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
    }
    // End of stream for the near end; the far end stays open to watch.
    void end_stream() const { shutdown(far_, SHUT_WR); }
    // Bytes queued for the near end that it has not taken.
    size_t waiting_for_near() const
    {
        int count = 0;
        FUZZ_REQUIRE(ioctl(near_, FIONREAD, &count) == 0, "FIONREAD failed");
        return static_cast<size_t>(count);
    }

private:
    int near_ = -1;
    int far_ = -1;
};

} // namespace fuzzing
