// The canned daemons' reading of a request: when it is whole, when it is
// not, and what is wrong with it, whatever the pieces it arrives in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "spamc_request_reader.h"

namespace {

using State = load::SpamcRequestReader::State;

// There is no default label, so a compiler that warns about unhandled enumerators can point out a
// State added later without a name here. The names appear only in failure messages.
const char *name_of(State state)
{
    switch (state) {
    case State::reading:
        return "reading";
    case State::complete:
        return "complete";
    case State::malformed:
        return "malformed";
    case State::cut_short:
        return "cut_short";
    }
    // Reached only by a value outside the four enumerators; it also gives every path a return.
    return "?";
}

// Feeds `bytes` in pieces of `piece` bytes, each copied into a buffer of
// exactly its size, then the half-close when `then_end`.
State feed(load::SpamcRequestReader &reader, const std::string &bytes, std::size_t piece, bool then_end)
{
    // Starting from the reader's own state covers empty input: the loop then never runs, and
    // without a half-close this state is the result.
    State state = reader.state();
    // Feeding stops at the first state other than reading, so later pieces never reach the reader.
    // `piece` must be above zero or `at` would never advance.
    for (std::size_t at = 0; at < bytes.size() && state == State::reading; at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        // A fresh allocation per piece lets a memory checker catch a read past the piece, or a
        // view into it kept after the call, since the buffer is freed at the end of each round.
        const std::unique_ptr<char[]> exact(new char[n]);
        std::copy_n(bytes.data() + at, n, exact.get());
        state = reader.take(std::string_view(exact.get(), n));
    }
    // The half-close is delivered even when the loop stopped early, so a complete or malformed
    // reader must keep its state through it.
    return then_end ? reader.end_of_input() : state;
}

// One row of the table. `want_symbols` is compared only when the outcome is complete; in other
// rows it has no effect.
struct Case {
    const char *name;
    std::string bytes;
    bool then_end; // the client half-closes after the bytes
    State want;
    bool want_symbols;
};

TEST(SpamcRequestReader, SaysWhenARequestIsWholeInAnyPieces)
{
    // 20 bytes, so `length` is "20"; the rows that send body.substr(1) deliver 19 and leave the
    // reader one short.
    const std::string body = "Subject: x\r\n\r\nbody\r\n";
    const std::string length = std::to_string(body.size());
    // The expected state must hold for every piece size. The over-long header exceeds kMostHeader
    // by the 17 bytes of its request line, with no empty line to end it. The binary row passes its
    // length of 5 because its first byte is NUL, which would otherwise end the string at once.
    const std::vector<Case> cases = {
        {"a request is whole at its Content-length, with no half-close",
         "CHECK SPAMC/1.2\r\nContent-length: " + length + "\r\n\r\n" + body, false, State::complete, false},
        {"a request followed by a half-close is whole too",
         "CHECK SPAMC/1.2\r\nContent-length: " + length + "\r\n\r\n" + body, true, State::complete, false},
        {"the header name is matched in any case, the value may have blanks around it",
         "SYMBOLS SPAMC/1.2\r\nCONTENT-LENGTH:  " + length + " \r\nUser: u\r\n\r\n" + body, false, State::complete,
         true},
        {"bytes past the Content-length leave the request whole", "CHECK SPAMC/1.2\r\nContent-length: 2\r\n\r\nabcdef",
         false, State::complete, false},
        {"a zero Content-length is whole at the empty line", "PING SPAMC/1.2\r\nContent-length: 0\r\n\r\n", false,
         State::complete, false},
        {"one body byte short waits for more",
         "CHECK SPAMC/1.2\r\nContent-length: " + length + "\r\n\r\n" + body.substr(1), false, State::reading, false},
        {"one body byte short and a half-close is cut short",
         "CHECK SPAMC/1.2\r\nContent-length: " + length + "\r\n\r\n" + body.substr(1), true, State::cut_short, false},
        {"without a Content-length the request waits for the half-close", "CHECK SPAMC/1.2\r\n\r\n" + body, false,
         State::reading, false},
        {"without a Content-length the half-close ends the request", "CHECK SPAMC/1.2\r\n\r\n" + body, true,
         State::complete, false},
        {"a half-close inside the header is cut short", "CHECK SPAMC/1.2\r\nContent-le", true, State::cut_short, false},
        {"a half-close before any byte is cut short", "", true, State::cut_short, false},
        {"a Content-length that is no number is malformed", "CHECK SPAMC/1.2\r\nContent-length: 12x\r\n\r\n", false,
         State::malformed, false},
        {"an empty Content-length is malformed", "CHECK SPAMC/1.2\r\nContent-length:\r\n\r\nab", false,
         State::malformed, false},
        {"a negative Content-length is malformed", "CHECK SPAMC/1.2\r\nContent-length: -1\r\n\r\n", false,
         State::malformed, false},
        {"a header with no end past the limit is malformed",
         "CHECK SPAMC/1.2\r\n" + std::string(load::SpamcRequestReader::kMostHeader, 'x'), false, State::malformed,
         false},
        {"binary garbage without an empty line waits, then is cut short", std::string("\0\xff\r\n\x01", 5), true,
         State::cut_short, false},
    };
    // One-byte pieces split every line ending and the header from the body; three-byte pieces put
    // the breaks elsewhere, and 65536 hands a short request over in one call. Bytes past a
    // Content-length of 2 reach the reader only in the larger sizes, since with single bytes
    // feeding stops at "b".
    for (const Case &c : cases)
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
            SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
            // A new reader for each run, because an end state is never left.
            load::SpamcRequestReader reader;
            const State got = feed(reader, c.bytes, piece, c.then_end);
            EXPECT_EQ(got, c.want) << "got " << name_of(got) << ", want " << name_of(c.want);
            if (got == State::complete) {
                EXPECT_EQ(reader.wants_symbols(), c.want_symbols);
            }
        }
}

// feed() stops at an end state, so this test calls the reader directly to show that further input
// changes nothing.
TEST(SpamcRequestReader, StaysInItsEndStateWhateverFollows)
{
    load::SpamcRequestReader reader;
    ASSERT_EQ(feed(reader, "CHECK SPAMC/1.2\r\nContent-length: 1\r\n\r\nx", 65536, false), State::complete);
    EXPECT_EQ(reader.take("more"), State::complete);
    EXPECT_EQ(reader.end_of_input(), State::complete);

    load::SpamcRequestReader bad;
    ASSERT_EQ(feed(bad, "CHECK SPAMC/1.2\r\nContent-length: y\r\n\r\n", 65536, false), State::malformed);
    // These bytes hold a valid length and a one-byte body; the earlier bad length must still
    // decide the outcome.
    EXPECT_EQ(bad.take("Content-length: 1\r\n\r\nx"), State::malformed);
    EXPECT_EQ(bad.end_of_input(), State::malformed);
}

} // namespace
