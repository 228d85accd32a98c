// The SOCKS5 client against replies that no server should send: random
// bytes of random lengths in place of the method choice, the
// authentication status and the CONNECT reply, each followed by a close.
// Whatever arrives, the call must return (within the socket's time-out),
// answer nonzero with errno set unless the bytes happen to form a
// success, log at most one line, and never log the password.  Seeded, so
// a failure names the seed that reproduces it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "mtahost.h"
#include "scripted_socks.h"
#include "test_support.h"

namespace {

using testing_support::LogCapture;
using testing_support::ScriptedSocks;
using Reply = ScriptedSocks::Reply;

constexpr int kServers = 120;
const char kPassword[] = "pw-never-logged";

// Mostly plausible first bytes (version 5 or 1, a known method or code),
// then anything, so the client gets past its first checks often enough
// to meet the later ones.
std::string random_reply(std::mt19937 &random, char first, char second)
{
    std::string reply;
    // Two bytes (a whole method choice or status) often, else anything.
    const int length =
        std::uniform_int_distribution<int>(0, 1)(random) == 0 ? 2 : std::uniform_int_distribution<int>(0, 24)(random);
    auto byte = [&] { return static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random)); };
    for (int i = 0; i < length; i++) {
        const bool plausible = std::uniform_int_distribution<int>(0, 3)(random) != 0;
        if (i == 0)
            reply += plausible ? first : byte();
        else if (i == 1)
            reply += plausible ? second : byte();
        else
            reply += byte();
    }
    return reply;
}

TEST(SocksGarbage, EveryReplyEndsTheCallWithAnAnswerAndNoPasswordInTheLog)
{
    for (int seed = 0; seed < kServers; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
        const bool with_user = seed % 2 == 0;
        ScriptedSocks::Script script;
        script.greeting = Reply::send_then_close(random_reply(random, 5, with_user ? 2 : 0));
        // A whole method choice lets the exchange go on to the later
        // replies; a short one closes, so nobody waits out the time-out.
        if (script.greeting.bytes.size() == 2)
            script.greeting.then = Reply::Then::go_on;
        script.authentication = Reply::send_then_close(random_reply(random, 1, 0));
        script.connect = Reply::send_then_close(random_reply(random, 5, 0));
        script.lifetime = std::chrono::seconds(5);
        ScriptedSocks server(script);
        ASSERT_NE(server.port(), 0);

        LogCapture log;
        const int sd = zel_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(sd, 0);
        zel_set_timeout(sd, 2);
        sockaddr_in daemon{};
        daemon.sin_family = AF_INET;
        daemon.sin_port = htons(783);
        errno = 0;
        const int got = zel_socks_connect(sd, "127.0.0.1", seed % 3 == 0 ? "spamd.example" : "127.0.0.1",
                                          with_user ? "user" : nullptr, with_user ? kPassword : nullptr, server.port(),
                                          reinterpret_cast<const sockaddr *>(&daemon), sizeof daemon);
        const int error = errno;
        zel_close(sd);

        if (got != 0) {
            EXPECT_NE(error, 0) << "a failure must set errno";
            EXPECT_EQ(log.lines().size(), 1u) << "one line names the failed step";
        }
        EXPECT_EQ(log.count_containing(kPassword), 0) << "the password reached the log";
    }
}

} // namespace
