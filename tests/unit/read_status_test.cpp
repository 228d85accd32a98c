// The line reader against a real loopback TCP connection: a writer thread
// plays the daemon's bytes (in pieces over time where a row asks), the
// reader takes lines, and whatever it must not take is read back from the
// socket afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bmi_spamassassin.h"
#include "mtahost.h"
#include "mtahost.hpp"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;

// A connected loopback TCP pair: `reader` is the plug-in's end, `writer`
// the daemon's.  Both close with the pair.
class LoopbackPair {
public:
    // Port 0 in the zeroed address lets the kernel pick a free port, so parallel runs do not
    // collide. The steps depend on each other: if one fails, the writer is never filled, which is
    // why the table test checks both descriptors before using them.
    LoopbackPair()
    {
        const mtahost::Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // getsockname overwrites the address with the port bind chose, and the connect below uses
        // that same variable.
        if (listener.is_open() && ::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(listener.get(), 1) == 0 &&
            ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            reader.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            // connect completes as soon as the kernel has put the connection in the listen queue,
            // so one thread can connect first and accept afterwards.
            if (::connect(reader.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
                writer.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        }
        if (reader.is_open())
            zel_set_timeout(reader.get(), 5); // a reader that waits for ever would hang the run
    }

    // Everything still queued for the reader, up to the writer's end.
    std::string drain()
    {
        ::shutdown(writer.get(), SHUT_WR);
        // The shutdown above ends the stream behind the queued bytes, so the loop finishes on a
        // recv of 0 instead of waiting out the poll. Nothing can be sent through this pair
        // afterwards.
        std::string rest;
        char chunk[4096];
        // The round limit and the 2 s poll bound the drain. A time-out, an error and the end of
        // the stream all return what was gathered so far.
        for (int rounds = 0; rounds < 1000; rounds++) {
            pollfd p{reader.get(), POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0)
                break;
            const ssize_t n = ::recv(reader.get(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0)
                break;
            rest.append(chunk, static_cast<size_t>(n));
        }
        return rest;
    }

    mtahost::Descriptor reader;
    mtahost::Descriptor writer;
};

// What the writer does after the last piece. With stays_open no end of stream arrives during the
// reads, so a line has to end by its own bytes.
enum class Ending { stays_open, end_of_stream, reset };

struct Piece {
    std::string bytes;
    std::chrono::milliseconds gap_before{0};
};

// One call of read_status: the line it must deliver, or nullopt for null.
struct Read {
    // Nonzero demands a line feed. With 0 the end of the stream may end the line too: "XYZ" and
    // then the end gives null for 1 and "XYZ" for 0.
    int term_req;
    std::optional<std::string> want;
};

struct Case {
    const char *name;
    std::vector<Piece> pieces;
    Ending ending;
    int debug;
    std::vector<Read> reads;
    // An empty string is a real check that nothing is left, unlike nullopt.
    std::optional<std::string> want_queued;      // left in the socket afterwards (nullopt: not checked)
    std::vector<std::string> want_log_fragments; // "{fd}" stands for the reader's descriptor
    // An empty fragment list checks nothing by itself, so silence has to be asked for here.
    bool want_silent = false;                    // nothing logged at all
};

std::string with_fd(std::string text, int fd)
{
    const auto at = text.find("{fd}");
    if (at != std::string::npos)
        text.replace(at, 4, std::to_string(fd));
    return text;
}

// Wanted and received lines both pass through here before they are compared, so a mismatch prints
// readably. A null has no quotes and cannot be confused with a line whose text is null.
std::string printable(const std::optional<std::string> &line)
{
    if (!line)
        return "null";
    std::string shown = "\"";
    for (unsigned char c : *line)
        shown += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : "\\x" + std::to_string(c);
    return shown + "\" (" + std::to_string(line->size()) + " bytes)";
}

// Lengths around the limit of 1024 bytes taken per line, line end included: 1023 + LF and 1022 +
// CR LF both come to 1024 and fit, while 1024 without a line feed does not.
const std::string kA1022(1022, 'a');
const std::string kA1023(1023, 'a');
const std::string kA1024(1024, 'a');

// The rows copy the strings above while static objects are initialised in order of definition, so
// those strings must stay above the table. In the row sent in pieces, "\r\nEF\n" is the 5 bytes
// available, of which CR LF are the 2 terminal bytes, and "EF\n" stays queued.
const std::vector<Case> kCases = {
    {"a CR LF line takes exactly its bytes out of the socket",
     {{"ABC\r\nD\n"}},
     Ending::stays_open,
     0,
     {{1, "ABC"}},
     "D\n",
     {},
     true},
    {"two lines come out one call each", {{"ABC\r\nD\n"}}, Ending::stays_open, 0, {{1, "ABC"}, {1, "D"}}, "", {}, true},
    {"CR CR LF keeps one carriage return", {{"AB\r\r\nX"}}, Ending::stays_open, 0, {{1, "AB\r"}}, "X", {}},
    {"LF CR ends the line at the line feed and the CR starts the next",
     {{"AB\n\rC\n"}},
     Ending::stays_open,
     0,
     {{1, "AB"}, {1, "\rC"}},
     "",
     {}},
    {"a bare line feed is an empty line, not a failure", {{"\nX"}}, Ending::stays_open, 0, {{1, ""}}, "X", {}},
    {"a line feed as the 1024th byte gives 1023 bytes",
     {{kA1023 + "\nX"}},
     Ending::stays_open,
     0,
     {{1, kA1023}},
     "X",
     {}},
    {"CR LF as the 1023rd and 1024th bytes gives 1022 bytes",
     {{kA1022 + "\r\nX"}},
     Ending::stays_open,
     0,
     {{1, kA1022}},
     "X",
     {}},
    {"1024 bytes without a line feed fail and the next call starts after them",
     {{kA1024 + "tail\nX"}},
     Ending::stays_open,
     0,
     {{1, std::nullopt}, {1, "tail"}},
     "X",
     {}},
    {"1024 bytes without a line feed fail also when the line may end with the stream",
     {{kA1024 + "tail\n"}},
     Ending::stays_open,
     0,
     {{0, std::nullopt}},
     "tail\n",
     {}},
    {"end of stream before any byte fails when a line end is required",
     {},
     Ending::end_of_stream,
     1,
     {{1, std::nullopt}},
     std::nullopt,
     {"reading from network socket {fd}"}},
    {"end of stream before any byte is an empty line when no line end is required",
     {},
     Ending::end_of_stream,
     1,
     {{0, ""}},
     std::nullopt,
     {},
     true},
    {"end of stream after XYZ drops them when a line end is required",
     {{"XYZ"}},
     Ending::end_of_stream,
     0,
     {{1, std::nullopt}},
     "",
     {},
     true},
    {"end of stream after XYZ delivers them when no line end is required",
     {{"XYZ"}},
     Ending::end_of_stream,
     0,
     {{0, "XYZ"}},
     "",
     {}},
    {"a carriage return before the end of stream stays", {{"XYZ\r"}}, Ending::end_of_stream, 0, {{0, "XYZ\r"}}, "", {}},
    {"a NUL before the line feed is an ordinary byte of the line",
     {{std::string("A\0B\nC\n", 6)}},
     Ending::stays_open,
     0,
     {{1, std::string("A\0B", 3)}, {1, "C"}},
     "",
     {}},
    {"a reset connection fails the line with its errno",
     {{"AB"}},
     Ending::reset,
     1,
     {{1, std::nullopt}},
     std::nullopt,
     {"Error 104 reading from network socket {fd}"}},
    {"a line in pieces is delivered whole once its line feed arrives",
     {{"AB"}, {"CD", 150ms}, {"\r\nEF\n", 150ms}},
     Ending::stays_open,
     2,
     {{1, "ABCD"}},
     "EF\n",
     {"2 bytes availale in network buffer", "5 bytes availale in network buffer",
      "spamd_read_status: [{fd}] received 2 nonterminal bytes", "spamd_read_status: [{fd}] received 2 terminal bytes"}},
    {"debug 1 logs neither counts nor dumps",
     {{"AB"}, {"CD\n", 100ms}},
     Ending::stays_open,
     1,
     {{1, "ABCD"}},
     "",
     {},
     true},
};

TEST(ReadStatus, ReadsLinesAsTheTableSays)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        ASSERT_GE(pair.reader.get(), 0);
        ASSERT_GE(pair.writer.get(), 0);
        LogCapture log;

        // The thread holds references to the row and the pair, so it must be joined before either
        // goes away.
        std::thread daemon([&] {
            for (const Piece &piece : c.pieces) {
                std::this_thread::sleep_for(piece.gap_before);
                ASSERT_EQ(::send(pair.writer.get(), piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(piece.bytes.size()));
            }
            if (c.ending == Ending::end_of_stream)
                ::shutdown(pair.writer.get(), SHUT_WR);
            if (c.ending == Ending::reset) {
                // Lingering for zero seconds makes the close send a reset instead of an orderly
                // end, and the reader's receive then fails with ECONNRESET, 104 on Linux.
                const linger abort_on_close{1, 0};
                ::setsockopt(pair.writer.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
                pair.writer.reset();
            }
        });

        for (const Read &read : c.reads) {
            // The filler shows afterwards whether anything was written behind the line.
            std::vector<char> line(1023, '#'); // exactly what the contract asks for
            // No valid result is negative, so a length left unset stands out.
            int32_t length = -7;
            const char *got = read_status(pair.reader.get(), line.data(), &length, read.term_req, c.debug);
            if (!read.want) {
                // A length still at -7 would turn into a huge size without the max.
                EXPECT_EQ(got, nullptr) << "got " << printable(std::string(line.data(), std::max(length, 0)))
                                        << ", want null";
                EXPECT_EQ(length, 0);
                continue;
            }
            ASSERT_EQ(got, line.data()) << "got null, want " << printable(read.want);
            ASSERT_GE(length, 0);
            EXPECT_EQ(printable(std::string(line.data(), length)), printable(read.want));
            // A line of 1023 bytes fills the buffer and has no byte after it to look at. For
            // "ABC", line[3] must still be the filler, so not even a terminating NUL is allowed.
            if (length < 1023) {
                EXPECT_EQ(line[length], '#') << "no byte after the line may be written";
            }
        }
        // The join comes before the drain, which shuts the writer's sending side: a piece still to
        // come would fail to send.
        daemon.join();

        if (c.want_queued) {
            EXPECT_EQ(printable(pair.drain()), printable(c.want_queued)) << "bytes left queued";
        }
        for (const std::string &fragment : c.want_log_fragments) {
            EXPECT_GE(log.count_containing(with_fd(fragment, pair.reader.get())), 1)
                << "want a log line containing \"" << with_fd(fragment, pair.reader.get()) << "\"";
        }
        if (c.want_silent) {
            // The streamed text is evaluated just when the expectation fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(log.lines().empty())
                << "got " << log.lines().size() << " log lines, want none; first: " << log.lines().front();
        }
    }
}

TEST(ReadStatus, AnswersNullArgumentsWithoutTouchingTheSocket)
{
    LoopbackPair pair;
    // A complete line is waiting, so a call that did read would take it and the drain at the end
    // would come up short.
    ASSERT_EQ(::send(pair.writer.get(), "A\n", 2, 0), 2);
    char line[1023];
    int32_t length = -7;
    EXPECT_EQ(read_status(pair.reader.get(), nullptr, &length, 1, 0), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(read_status(pair.reader.get(), line, nullptr, 1, 0), nullptr);
    EXPECT_EQ(pair.drain(), "A\n");
}

} // namespace

namespace {

// A daemon that paces its bytes must not stretch one line past the
// socket's time-out: every receive would be within it, the line is not.
TEST(ReadStatus, ALineDrippedSlowerThanTheTimeOutFailsWithinItAsAWhole)
{
    LoopbackPair pair;
    ASSERT_GE(pair.writer.get(), 0);
    // Replaces the 5 s set by the pair, so the deadline falls well before the dripping ends.
    zel_set_timeout(pair.reader.get(), 1);
    std::atomic<bool> stop{false};
    std::thread daemon([&] {
        // A byte every 300 ms, never a line feed, for up to 6 s.
        for (int i = 0; i < 20 && !stop; i++) {
            ::send(pair.writer.get(), "x", 1, MSG_NOSIGNAL);
            // 300 ms is well below the 1 s time-out, so no single wait for a byte can expire by
            // itself.
            std::this_thread::sleep_for(300ms);
        }
    });
    std::vector<char> line(1023);
    int32_t length = -7;
    const auto start = std::chrono::steady_clock::now();
    const char *got = read_status(pair.reader.get(), line.data(), &length, 1, 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Ends the dripping after at most one more sleep, so the join does not wait out the 6 s.
    stop = true;
    daemon.join();
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_GE(took, 0.9) << "gave up before the time-out";
    // One deadline for the whole line gives about 1 s. A time-out restarted by each byte would
    // last beyond the 6 s of dripping, far over this bound.
    EXPECT_LT(took, 1.6) << "each byte started a fresh time-out";
}

} // namespace
