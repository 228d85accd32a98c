// The SOCKS5 client against real servers on loopback: microsocks without
// and with authentication, and dante for a whole exchange with a
// half-close passed on (microsocks ends its relay when the client
// half-closes, so it cannot carry one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtahost.h"
#include "scripted_daemon.h"
#include "test_support.h"

namespace {

using testing_support::LogCapture;
using testing_support::peer_value;
using testing_support::ScriptedDaemon;

// Returns 0 when the key has no value, which the tests turn into a readable failure. std::stoi
// would throw on the empty string.
int peer_port(const char *key)
{
    std::string value = peer_value("socks", key);
    return value.empty() ? 0 : std::stoi(value);
}

// A socket connected (or not) through a SOCKS server, closed at the end.
struct Through {
    int sd = -1;
    int result = -1;
    int error = 0;
    std::vector<std::string> log;

    // The constructor makes the connection but asserts nothing, so a test can expect either
    // success or failure from `result`, `error` and `log`.
    Through(int socks_port, const char *daemon, uint16_t daemon_port, const char *user = nullptr,
            const char *password = nullptr)
    {
        sd = zel_socket(AF_INET, SOCK_STREAM, 0);
        // Set before connecting, so that it is already in force during the SOCKS negotiation.
        zel_set_timeout(sd, 10);
        sockaddr_in address{};
        // Only the family and the daemon's port are filled in. The daemon's host goes separately
        // as text, which lets a test pass a name for the SOCKS server to resolve.
        address.sin_family = AF_INET;
        address.sin_port = htons(daemon_port);
        // Capturing starts right before the connect, so `log` has no lines from the socket setup.
        LogCapture capture;
        result = zel_socks_connect(sd, "127.0.0.1", daemon, user, password, socks_port,
                                   reinterpret_cast<sockaddr *>(&address), sizeof address);
        // errno is saved first, because collecting the log lines may change it.
        error = errno;
        log = capture.lines();
    }
    ~Through() { zel_close(sd); }
    // A copy would share the descriptor and close it a second time, perhaps after the number was
    // given to another socket.
    Through(const Through &) = delete;
    Through &operator=(const Through &) = delete;

    // Everything until end of stream, bounded.
    std::string read_to_end() const
    {
        std::string all;
        char chunk[4096];
        // At most 10000 reads of 4096 bytes, about 41 MB, so a peer that never stops sending
        // cannot hang the test. End of stream and an error both end the loop, and the caller sees
        // only the text received until then.
        for (int i = 0; i < 10000; i++) {
            ssize_t n = zel_recv(sd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            all.append(chunk, static_cast<size_t>(n));
        }
        return all;
    }
    std::string read_exactly(size_t count) const
    {
        std::string all;
        char chunk[4096];
        while (all.size() < count) {
            // The size is limited to what is still missing, so bytes after `count` stay in the
            // stream: with count 7 and 3 bytes read, the next call asks for 4. The result is
            // shorter than `count` if the stream ends or fails first.
            ssize_t n = zel_recv(sd, chunk, std::min(sizeof chunk, count - all.size()), 0);
            if (n <= 0)
                break;
            all.append(chunk, static_cast<size_t>(n));
        }
        return all;
    }
};

std::string joined(const std::vector<std::string> &lines)
{
    // Each line goes on a line of its own below the failure text, and an empty log adds nothing.
    std::string all;
    for (const auto &line : lines)
        all += "\n  " + line;
    return all;
}

// Both directions through the relay: the daemon speaks first, then reads
// what the client sends until the client closes.
void expect_relay_both_ways(const Through &through)
{
    // 7 is the length of the greeting, line end included. Only the sending of "ping" is checked
    // here; whether it arrived has to be read from the daemon afterwards.
    EXPECT_EQ(through.read_exactly(7), "hello\r\n");
    EXPECT_EQ(zel_send(through.sd, "ping", 4, 0), 4);
}

TEST(HostSocksReal, MicrosocksWithoutAuthenticationRelaysBothWays)
{
    int port = peer_port("MICROSOCKS_PORT");
    ASSERT_NE(port, 0) << "the socks peers are not running";
    ScriptedDaemon daemon({ScriptedDaemon::send("hello\r\n"), ScriptedDaemon::read_request()});
    {
        Through through(port, "127.0.0.1", daemon.port());
        ASSERT_EQ(through.result, 0) << strerror(through.error) << joined(through.log);
        EXPECT_TRUE(through.log.empty()) << joined(through.log);
        expect_relay_both_ways(through);
    } // closing ends the relay, and the daemon's read with it
    // The request is looked at only after the daemon has finished, so it is complete.
    ASSERT_TRUE(daemon.wait_until_served());
    EXPECT_EQ(daemon.request().raw(), "ping");
}

TEST(HostSocksReal, MicrosocksWithAuthentication)
{
    int port = peer_port("MICROSOCKS_AUTH_PORT");
    std::string user = peer_value("socks", "MICROSOCKS_USER");
    std::string password = peer_value("socks", "MICROSOCKS_PASSWORD");
    ASSERT_NE(port, 0) << "the socks peers are not running";
    // Built from the real password, so it is sure to differ from it whatever the fixture uses. It
    // is also the text that must not turn up in the log.
    std::string wrong = password + "-wrong";

    struct Case {
        const char *name;
        const char *user;
        const char *password;
        int want_errno; // 0: connected
        const char *want_in_log;
    };
    // The pointers refer to the strings above, which must stay unchanged while the cases are used.
    // In the last case no user is offered, and 255 is the SOCKS5 answer for no acceptable
    // authentication method.
    const std::vector<Case> cases = {
        {"the right user and password connect", user.c_str(), password.c_str(), 0, ""},
        {"a wrong password is refused", user.c_str(), wrong.c_str(), EACCES, "authentication of user"},
        {"no user finds no acceptable method", nullptr, nullptr, EACCES, "reply code 255"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon daemon({ScriptedDaemon::send("hello\r\n"), ScriptedDaemon::read_request()});
        Through through(port, "127.0.0.1", daemon.port(), c.user, c.password);
        if (c.want_errno == 0) {
            ASSERT_EQ(through.result, 0) << strerror(through.error) << joined(through.log);
            expect_relay_both_ways(through);
            continue;
        }
        EXPECT_NE(through.result, 0);
        EXPECT_EQ(through.error, c.want_errno) << "got " << strerror(through.error);
        // Fatal, since the checks below read the first line and would go past the end of an empty
        // log.
        ASSERT_EQ(through.log.size(), 1u) << joined(through.log);
        EXPECT_NE(through.log[0].find(c.want_in_log), std::string::npos) << through.log[0];
        EXPECT_EQ(through.log[0].find(wrong), std::string::npos) << "password logged: " << through.log[0];
        // The refusal must come during the negotiation, before the SOCKS server opens a connection
        // to the daemon.
        EXPECT_EQ(daemon.served(), 0);
    }
}

TEST(HostSocksReal, DanteCarriesAWholeExchangeWithAHalfClose)
{
    int port = peer_port("DANTE_PORT");
    ASSERT_NE(port, 0) << "the socks peers are not running";
    // The declared length matches the 300000 bytes of body, far more than one 4096 byte read, so
    // the relay has to carry the request in many pieces without loss.
    std::string request = "CHECK SPAMC/1.2\r\nContent-length: 300000\r\n\r\n" + std::string(300000, 'm');
    // The daemon named by address, and by a name the server resolves from
    // the hosts file.
    for (const char *daemon_host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(daemon_host);
        // A daemon that reads the whole request until the client shuts its
        // sending side, then answers and closes.
        ScriptedDaemon daemon({ScriptedDaemon::read_until_end(), ScriptedDaemon::send("SPAMD/1.1 0 EX_OK\r\n\r\n")});
        Through through(port, daemon_host, daemon.port());
        ASSERT_EQ(through.result, 0) << strerror(through.error) << joined(through.log);
        EXPECT_TRUE(through.log.empty()) << joined(through.log);
        ASSERT_EQ(zel_send(through.sd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        // The daemon answers only after it has seen the end of the request. Shutting just the
        // sending side gives it that end and leaves the socket open for the answer; a full close
        // would lose it.
        ASSERT_EQ(zel_shutdown(through.sd, SHUT_WR), 0);
        EXPECT_EQ(through.read_to_end(), "SPAMD/1.1 0 EX_OK\r\n\r\n");
        ASSERT_TRUE(daemon.wait_until_served());
        EXPECT_TRUE(daemon.request().saw_end_of_stream) << "the half-close did not pass through";
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two texts of 300
        // kB.
        EXPECT_TRUE(daemon.request().raw() == request) << "got " << daemon.request().raw().size() << " bytes";
    }
}

TEST(HostSocksReal, DanteReportsARefusedConnect)
{
    int port = peer_port("DANTE_PORT");
    ASSERT_NE(port, 0) << "the socks peers are not running";
    // The target port has no listener, so dante accepts the client but cannot reach the target.
    // Its refusal must come back as ECONNREFUSED, the same errno a direct connect would give, with
    // one log line.
    Through through(port, "127.0.0.1", testing_support::unused_loopback_port());
    EXPECT_NE(through.result, 0);
    EXPECT_EQ(through.error, ECONNREFUSED) << "got " << strerror(through.error);
    ASSERT_EQ(through.log.size(), 1u) << joined(through.log);
    EXPECT_NE(through.log[0].find("refused by 127.0.0.1:"), std::string::npos) << through.log[0];
}

} // namespace
