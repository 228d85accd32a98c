// read_status.cpp - fuzz target: the exported line reader on an answer
// that arrives in pieces.
//
// Input: a flags byte, a piece count k, k piece sizes (each byte + 1), then
// the stream.  The stream is cut into those pieces, the rest being one last
// piece.  Flags bits 0-1 are the debug level (3 means -1); bits 2-7 are
// term_req for the calls in turn, round and round.  Lines are read until a
// call returns null, the stream is used up or 48 lines are read (an answer
// has four; a stream of a thousand empty lines would only slow the search
// down), into a heap buffer of exactly 1023 bytes so that AddressSanitizer
// sees any write past what a caller must provide.
//
// How the pieces arrive separately: the reader's receives go through
// zel_recv and zel_recv_by, which this program defines over the host's own
// (found with RTLD_NEXT).  Before a receive, when nothing is waiting on the
// socket, the next piece is put in, and after the last one the stream is
// ended.  So every piece is a separate arrival, queued exactly when the
// reader would otherwise wait for it: each peek sees one piece, never two,
// with no sleeping and no second thread, and the same input always makes
// the same calls.  A reader that waited without a receive would hit the
// socket's time-out, and the checks below would fail.
//
// Checked after every call, against the stream as a whole (the pieces must
// not matter):
//  - it gives ret_buff or null, *ret_len in 0..1023, 0 for null;
//  - it took out of the socket exactly up to and with the first line feed
//    within 1024 bytes, 1024 bytes when none is among them, or everything
//    up to the end of the stream: never a byte past the line feed;
//  - the line is those bytes without the line feed and one CR before it
//    (all of them at the end of the stream when term_req is false), and no
//    byte of ret_buff after the line changed.
#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "bmi_spamassassin.h"
#include "fuzz_support.h"
#include "mtahost.h"

namespace {

constexpr int32_t kCallerBuffer = 1023;
constexpr size_t kLineCapacity = 1024;
constexpr unsigned char kUntouched = 0xA5;
constexpr size_t kMostCalls = 48;

// The pieces still to come for the one socket being read.
struct Feed {
    const fuzzing::SocketPair *pair = nullptr;
    std::vector<std::string_view> pieces;
    size_t next = 0;
    size_t fed = 0; // bytes put into the socket so far
};

Feed *current_feed = nullptr;

void feed_when_starved(int sd)
{
    Feed *feed = current_feed;
    if (feed == nullptr || sd != feed->pair->near())
        return;
    pollfd waiting{sd, POLLIN, 0};
    if (poll(&waiting, 1, 0) > 0)
        return; // bytes, or the end of the stream, are there already
    if (feed->next < feed->pieces.size()) {
        std::string_view piece = feed->pieces[feed->next++];
        feed->pair->put(piece);
        feed->fed += piece.size();
    } else {
        feed->pair->end_stream();
    }
}

template <typename Function> Function real(const char *name)
{
    void *found = dlsym(RTLD_NEXT, name);
    FUZZ_REQUIRE(found != nullptr, "no %s below this program", name);
    return reinterpret_cast<Function>(found);
}

// What the reader must do next, from the whole stream and the position.
struct Expected {
    size_t consumed; // bytes the call takes
    bool line;       // ret_buff rather than null
    std::string_view text;
};

Expected expect(std::string_view stream, size_t position, bool term_req)
{
    std::string_view window = stream.substr(position, kLineCapacity);
    if (size_t lf = window.find('\n'); lf != std::string_view::npos) {
        std::string_view text = window.substr(0, lf);
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        return {lf + 1, true, text};
    }
    if (window.size() == kLineCapacity)
        return {kLineCapacity, false, {}};
    if (term_req)
        return {window.size(), false, {}};
    return {window.size(), true, window};
}

} // namespace

extern "C" ssize_t zel_recv_by(int sd, void *data, size_t length, int flags, zel_deadline deadline)
{
    static const auto host_recv_by = real<ssize_t (*)(int, void *, size_t, int, zel_deadline)>("zel_recv_by");
    feed_when_starved(sd);
    return host_recv_by(sd, data, length, flags, deadline);
}

extern "C" ssize_t zel_recv(int sd, void *data, size_t length, int flags)
{
    static const auto host_recv = real<ssize_t (*)(int, void *, size_t, int)>("zel_recv");
    feed_when_starved(sd);
    return host_recv(sd, data, length, flags);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzing::silence_debug_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzing::InputReader input(data, size);
    const uint8_t flags = input.byte();
    const int32_t debug = (flags & 3) == 3 ? -1 : flags & 3;
    const uint8_t piece_count = input.byte();
    std::vector<size_t> sizes;
    for (uint8_t i = 0; i < piece_count; i++)
        sizes.push_back(size_t{input.byte()} + 1);
    const std::string_view stream = input.rest();

    fuzzing::SocketPair pair;
    Feed feed;
    feed.pair = &pair;
    for (size_t at = 0, i = 0; at < stream.size(); i++) {
        const size_t piece = i < sizes.size() ? sizes[i] : stream.size() - at;
        feed.pieces.push_back(stream.substr(at, piece));
        at += feed.pieces.back().size();
    }
    zel_set_timeout(pair.near(), 5);
    current_feed = &feed;

    // Exactly what a caller must provide, so that a write past it is seen.
    auto buffer = std::make_unique<char[]>(kCallerBuffer);
    size_t position = 0;
    for (size_t call = 0; call < kMostCalls; call++) {
        const bool term_req = (flags >> (2 + call % 6)) & 1;
        std::memset(buffer.get(), kUntouched, kCallerBuffer);
        int32_t length = -7;
        const char *got = read_status(pair.near(), buffer.get(), &length, term_req ? 1 : 0, debug);
        const Expected want = expect(stream, position, term_req);

        FUZZ_REQUIRE(got == nullptr || got == buffer.get(), "call %zu returned a foreign pointer", call);
        FUZZ_REQUIRE(length >= 0 && length <= kCallerBuffer, "call %zu: length %d", call, length);
        FUZZ_REQUIRE((got != nullptr) == want.line, "call %zu at %zu (term_req %d): got %s, want %s", call, position,
                     term_req, got ? "a line" : "null", want.line ? "a line" : "null");
        if (got == nullptr)
            FUZZ_REQUIRE(length == 0, "call %zu: null with length %d", call, length);
        const size_t consumed = feed.fed - pair.waiting_for_near() - position;
        FUZZ_REQUIRE(consumed == want.consumed, "call %zu at %zu: took %zu bytes, want %zu", call, position, consumed,
                     want.consumed);
        if (got != nullptr)
            FUZZ_REQUIRE(std::string_view(got, static_cast<size_t>(length)) == want.text,
                         "call %zu at %zu: line of %d bytes, want %zu", call, position, length, want.text.size());
        const char *begin = buffer.get();
        const char *end = begin + kCallerBuffer;
        const char *changed =
            std::find_if(begin + length, end, [](char c) { return static_cast<unsigned char>(c) != kUntouched; });
        FUZZ_REQUIRE(changed == end, "call %zu: byte %td after the line changed", call, changed - begin);
        // One call at the end of the stream shows how it ends; more
        // would only repeat it.
        const bool was_at_end = position == stream.size();
        position += consumed;
        if (got == nullptr || was_at_end)
            break;
    }
    current_feed = nullptr;
    return 0;
}
