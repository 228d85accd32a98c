// bmiEndMessage against answers that no daemon should send: random bytes,
// broken lines, NULs, control bytes, lines at and past every bound.  Whatever
// arrives, the call must end in 0 or -1, close the connection, and leave a
// verdict line that is terminated, within its record, and safe to put into
// a mail header.  The answers come from a seeded generator, so a failure
// names the seed that reproduces it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_system.h"
#include "records.h"
#include "test_support.h"

namespace {

using testing_support::LogCapture;
using testing_support::make_message;
using testing_support::make_system;
using testing_support::open_descriptor_count;

constexpr int kAnswers = 3000;

// Pieces the generator strings together: valid lines, near misses and
// bytes that have broken line readers before.
const std::vector<std::string> kPieces = {
    "SPAMD/1.1 0 EX_OK\r\n",
    "Spam: True ; 7.5 / 5.0\r\n",
    "Spam: False ; 0.1 / 5.0\r\n",
    "Content-length: 12\r\n",
    "CONTENT-LENGTH:\r\n",
    "\r\n",
    "\n",
    "\r",
    "\r\r\n",
    "\n\r",
    std::string("\0", 1),
    std::string("Spam: T\0rue\r\n", 13),
    "\x7f\x01\x1b[2J\t",
    "RULE_A,RULE_B,RULE_C",
    "Spam: ",
    "Spam:",
    "\xff\xfe\xc3\xa9",
};

std::string random_answer(std::mt19937 &random)
{
    std::string answer;
    const int parts = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < parts; i++) {
        switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0: { // raw bytes of any value
            const int n = std::uniform_int_distribution<int>(1, 64)(random);
            for (int j = 0; j < n; j++)
                answer += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
            break;
        }
        case 1: { // a long run without a line feed, around the 1024-byte bound
            const int n = std::uniform_int_distribution<int>(1000, 1100)(random);
            answer.append(static_cast<size_t>(n), 'S');
            break;
        }
        default:
            answer += kPieces[std::uniform_int_distribution<size_t>(0, kPieces.size() - 1)(random)];
        }
    }
    return answer;
}

// The verdict line must hold no byte that could break or cut a header
// line: below 0x20 only TAB, and no DEL.  The field prefix is ours.
bool header_safe(const BmiMessage &message)
{
    for (int32_t i = 0; i < message.verdict.length; i++) {
        const auto byte = static_cast<unsigned char>(message.verdict.body[i]);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            return false;
    }
    return true;
}

TEST(EndMessageGarbage, EveryAnswerEndsCleanlyWithASafeTerminatedVerdict)
{
    LogCapture log; // the debug-2 rounds dump every byte; keep it off stderr
    auto check_system = make_system({"HOST=127.0.0.1", "USE_CHECK=1"});
    auto symbols_system = make_system({"HOST=127.0.0.1", "USE_CHECK=0"});
    auto chatty_system = make_system({"HOST=127.0.0.1", "USE_CHECK=0", "DEBUG=2"});
    ASSERT_TRUE(check_system && symbols_system && chatty_system);
    BmiSystem *systems[] = {check_system.get(), symbols_system.get(), chatty_system.get()};
    const int descriptors_before = open_descriptor_count();

    for (int seed = 0; seed < kAnswers; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
        const std::string answer = random_answer(random);
        BmiSystem *system = systems[seed % 3];

        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_EQ(::write(pair[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        ::shutdown(pair[1], SHUT_WR);
        zel_set_timeout(pair[0], 5); // a reader that waits past the end would hang otherwise

        auto message = make_message(system);
        ASSERT_TRUE(message);
        message->tcp_sd = pair[0];
        const auto connection = testing_support::identify_descriptor(pair[0]);
        const BmiError got = bmiEndMessage(message.get());

        EXPECT_TRUE(got == 0 || got == BMI_E_EXCHANGE) << "got " << got;
        EXPECT_EQ(message->tcp_sd, -1);
        EXPECT_TRUE(testing_support::descriptor_was_closed(connection)) << "the connection was left open";
        ASSERT_GE(message->verdict.length, 0);
        ASSERT_LE(message->verdict.length, VSTRING_MAX);
        if (got == 0) {
            EXPECT_EQ(message->verdict.body[message->verdict.length], '\0') << "verdict not terminated";
            EXPECT_TRUE(header_safe(*message)) << "verdict: " << message->verdict.body;
        } else {
            EXPECT_GT(message->error_message.length, 0) << "a failure without its text";
        }
        char *copy = nullptr;
        EXPECT_EQ(bmiCreateStrFromVerdict(message.get(), &copy), 0u);
        EXPECT_NE(copy, nullptr);
        bmiFreeStr(copy);
        ::close(pair[1]);
        log.clear();
    }
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

} // namespace
