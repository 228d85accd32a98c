// answer_reader_test.cpp - bmiEndMessage reads its answer with one reader
// at every debug level: DEBUG 2 adds the byte counts and hex dumps of what
// that reader took, and changes neither how it takes the bytes nor what
// comes of them.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_system.h"
#include "records.h"

namespace {

using namespace std::chrono_literals;
using testing_support::make_message;
using testing_support::make_system;

const std::string kAnswer = "SPAMD/1.1 0 EX_OK\r\n"
                            "Spam: True ; 7.5 / 5.0\r\n"
                            "\r\n"
                            "GTUBE,MISSING_DATE\r\n";
const std::string kVerdict = "Spam-Test: True ; 7.5 / 5.0 ; GTUBE,MISSING_DATE";

// The log's lines and, when "Status line:" is written, how many bytes of
// the answer the plug-in had left in its socket.
struct Watch {
    int socket = -1;
    std::mutex mutex;
    std::vector<std::string> lines;
    int queued_at_status_line = -1;

    static void sink(const char *line, size_t length, void *context)
    {
        auto *watch = static_cast<Watch *>(context);
        std::lock_guard<std::mutex> lock(watch->mutex);
        watch->lines.emplace_back(line, length);
        int queued = -1;
        if (watch->lines.back().starts_with("Status line:") && ioctl(watch->socket, FIONREAD, &queued) == 0)
            watch->queued_at_status_line = queued;
    }
};

struct Outcome {
    BmiError result = 0;
    std::string verdict;
    int queued_at_status_line = -1;
    std::vector<std::string> log;
};

// bmiEndMessage on one end of a socket pair, the answer written to the
// other in `pieces`, `gap` apart, then its end.
Outcome end_message(int debug, const std::vector<std::string> &pieces, std::chrono::milliseconds gap)
{
    auto system = make_system({"HOST=127.0.0.1", "USE_CHECK=0", "TIMEOUT=10", "DEBUG=" + std::to_string(debug)});
    auto message = make_message(system.get());
    int pair[2];
    if (!system || !message || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return Outcome{.result = BMI_E_BAD_ARGUMENT, .verdict = {}, .queued_at_status_line = -1, .log = {}};
    Watch watch;
    watch.socket = pair[0];
    std::thread daemon([&] {
        for (std::size_t i = 0; i < pieces.size(); i++) {
            if (i > 0)
                std::this_thread::sleep_for(gap);
            if (write(pair[1], pieces[i].data(), pieces[i].size()) != static_cast<ssize_t>(pieces[i].size()))
                break;
        }
        shutdown(pair[1], SHUT_WR);
    });
    if (pieces.size() == 1)
        daemon.join(); // the whole answer waits before the first receive
    message->tcp_sd = pair[0];
    debug_set_sink(&Watch::sink, &watch);
    Outcome outcome;
    outcome.result = bmiEndMessage(message.get());
    debug_set_sink(nullptr, nullptr);
    if (daemon.joinable())
        daemon.join();
    close(pair[1]);
    outcome.verdict = message->verdict.body;
    outcome.queued_at_status_line = watch.queued_at_status_line;
    outcome.log = std::move(watch.lines);
    return outcome;
}

// The bytes of the hex dumps in `log` ("< 0000  53 50 ...") after each
// "received N ... bytes" caption, and the captions' word for each dump.
struct Dumps {
    std::string bytes;
    std::vector<std::string> captions; // "terminal" or "nonterminal", in order
    bool counts_cover_dumps = true;    // each "N bytes availale" is at least the dump after it
};

Dumps read_dumps(const std::vector<std::string> &log)
{
    Dumps dumps;
    int available = -1;
    for (const std::string &line : log) {
        int count = 0;
        char word[16] = {};
        if (std::sscanf(line.c_str(), "%d bytes availale in network buffer", &count) == 1) {
            available = count;
        } else if (std::sscanf(line.c_str(), "spamd_read_status: [%*d] received %d %15s bytes", &count, word) == 2) {
            dumps.captions.emplace_back(word);
            dumps.counts_cover_dumps = dumps.counts_cover_dumps && available >= count;
            available = -1;
        } else if (line.starts_with("< ") && line.size() > 8) {
            for (std::size_t cell = 8; cell + 2 <= line.size() && cell < 8 + 48; cell += 3) {
                unsigned byte = 0;
                if (line[cell] != ' ' && std::sscanf(line.c_str() + cell, "%2x", &byte) == 1)
                    dumps.bytes.push_back(static_cast<char>(byte));
            }
        }
    }
    return dumps;
}

TEST(EndMessageReader, DebugTwoTakesTheAnswerAsDebugOneDoes)
{
    // Written whole before the first receive: the reader takes all of it at
    // once, so nothing is left in the socket by the time the status line
    // is logged, whatever the debug level.
    for (int debug : {1, 2}) {
        SCOPED_TRACE("DEBUG=" + std::to_string(debug));
        const Outcome got = end_message(debug, {kAnswer}, 0ms);
        EXPECT_EQ(got.result, 0u);
        EXPECT_EQ(got.verdict, kVerdict);
        EXPECT_EQ(got.queued_at_status_line, 0) << "the status line came from a reader of its own";
    }
}

TEST(EndMessageReader, DebugTwoDumpsEveryByteOfEveryLineOnce)
{
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        std::vector<std::string> want_captions; // empty: pieces may merge, any split is right
    };
    const std::vector<Case> cases = {
        {"whole", {kAnswer}, {"terminal", "terminal", "terminal", "terminal"}},
        {"lines cut across pieces", {kAnswer.substr(0, 7), kAnswer.substr(7, 20), kAnswer.substr(27)}, {}},
        {"a byte a piece",
         [] {
             std::vector<std::string> bytes;
             for (char c : kAnswer)
                 bytes.emplace_back(1, c);
             return bytes;
         }(),
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome quiet = end_message(0, c.pieces, 5ms);
        const Outcome chatty = end_message(2, c.pieces, 5ms);
        EXPECT_EQ(chatty.result, quiet.result);
        EXPECT_EQ(chatty.verdict, quiet.verdict);
        EXPECT_EQ(chatty.verdict, kVerdict);

        const Dumps dumps = read_dumps(chatty.log);
        EXPECT_EQ(dumps.bytes, kAnswer) << "each byte handed out is dumped once, in order";
        EXPECT_TRUE(dumps.counts_cover_dumps);
        const long terminal = std::count(dumps.captions.begin(), dumps.captions.end(), "terminal");
        EXPECT_EQ(terminal, 4) << "one terminal piece a line";
        if (!c.want_captions.empty()) {
            EXPECT_EQ(dumps.captions, c.want_captions);
        }
    }
}

} // namespace
