// bmiEndBody and bmiEndMessage through real SOCKS5 servers on loopback
// (microsocks, open and with a user and password, and dante), to a
// scripted daemon.  The servers are started by the peers' CTest fixture.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_system.h"
#include "records.h"
#include "scripted_daemon.h"
#include "test_support.h"

namespace {

using testing_support::error_text;
using testing_support::LogCapture;
using testing_support::loopback_daemon_options;
using testing_support::make_message;
using testing_support::make_system;
using testing_support::MessageHandle;
using testing_support::open_descriptor_count;
using testing_support::peer_value;
using testing_support::ScriptedDaemon;
using testing_support::SystemHandle;

// Ends in CRLF on purpose: a message whose last line is not ended makes the plug-in close its
// sending direction whatever HALF_CLOSE says, and the first test expects that direction to stay
// open. The text is 33 bytes long, so the requests announce "Content-length: 33".
const std::string kBody = "Subject: through socks\r\n\r\nhello\r\n";

std::string socks(const char *key) { return peer_value("socks", key); }

// Every test here needs the servers; without them it is skipped, not failed.
class PluginThroughSocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP leaves SetUp at once and the test body does not run. All three ports must be
        // known, even for a test that uses only one of the servers.
        if (socks("MICROSOCKS_PORT").empty() || socks("MICROSOCKS_AUTH_PORT").empty() || socks("DANTE_PORT").empty())
            GTEST_SKIP() << "the SOCKS peers are not running (tests/peers/socks.sh start)";
    }
};

// Builds the option lines for a system that goes through a proxy: HOST and PORT name the daemon
// the SOCKS server is to reach, SOCKS_HOST and SOCKS_PORT the server the plug-in itself connects
// to.
std::vector<std::string> through(const std::string &socks_port, std::vector<std::string> extra, uint16_t daemon_port,
                                 const std::string &daemon_host = "127.0.0.1")
{
    std::vector<std::string> lines = {"HOST=" + daemon_host,
                                      "PORT=" + std::to_string(daemon_port),
                                      "SOCKS_HOST=127.0.0.1",
                                      "SOCKS_PORT=" + socks_port,
                                      "DEBUG=1",
                                      "TIMEOUT=10"};
    // The extra lines go last because a later line wins over an earlier one, so a case can
    // override a default such as TIMEOUT.
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
}

TEST_F(PluginThroughSocks, DeliversTheRequestIntact)
{
    struct Case {
        const char *name;
        std::string socks_port;
        std::vector<std::string> options;
        std::string daemon_host;
    };
    const std::vector<Case> cases = {
        {"microsocks without authentication", socks("MICROSOCKS_PORT"), {}, "127.0.0.1"},
        {"microsocks with user and password",
         socks("MICROSOCKS_AUTH_PORT"),
         {"SOCKS_USERNAME=" + socks("MICROSOCKS_USER"), "SOCKS_PASSWORD=" + socks("MICROSOCKS_PASSWORD")},
         "127.0.0.1"},
        {"the daemon named by host name travels by name", socks("MICROSOCKS_PORT"), {}, "localhost"},
        {"dante without authentication", socks("DANTE_PORT"), {}, "127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The script only reads and never answers, so bmiEndBody has to succeed without waiting
        // for a reply. Each case gets its own daemon, declared first so that it outlives the
        // system and the message.
        ScriptedDaemon daemon({ScriptedDaemon::read_request()});
        SystemHandle system = make_system(through(c.socks_port, c.options, daemon.port(), c.daemon_host));
        ASSERT_TRUE(system);
        MessageHandle message = make_message(system.get());
        ASSERT_EQ(bmiAccumulateBody(kBody.data(), static_cast<unsigned>(kBody.size()), message.get()), 0u);
        LogCapture log;

        ASSERT_EQ(bmiEndBody(message.get()), 0u) << error_text(message.get());
        // The bytes pass through the relay and may still be on their way when bmiEndBody returns,
        // so wait for the script to finish before looking at the request.
        ASSERT_TRUE(daemon.wait_until_served());
        const auto got = daemon.request();
        // CHECK is the command because no USE_CHECK line is given.
        EXPECT_EQ(got.header, "CHECK SPAMC/1.2\r\nContent-length: " + std::to_string(kBody.size()) + "\r\n\r\n");
        EXPECT_EQ(got.content, kBody);
        EXPECT_FALSE(got.saw_end_of_stream) << "the sending direction stays open";
        EXPECT_FALSE(log.has("Connecting to spamd server")) << "that line belongs to the direct path";
    }
}

TEST_F(PluginThroughSocks, RefusedCredentialsFailTheConnect)
{
    struct Case {
        const char *name;
        std::vector<std::string> options;
    };
    // Both cases go to the server that demands a login. In the second the password is the right
    // one, so only the absent user name can cause the refusal.
    const std::vector<Case> cases = {
        {"a wrong password", {"SOCKS_USERNAME=" + socks("MICROSOCKS_USER"), "SOCKS_PASSWORD=wrong"}},
        {"a password without a user name is not offered", {"SOCKS_PASSWORD=" + socks("MICROSOCKS_PASSWORD")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon daemon({ScriptedDaemon::read_request()});
        SystemHandle system = make_system(through(socks("MICROSOCKS_AUTH_PORT"), c.options, daemon.port()));
        ASSERT_TRUE(system);
        MessageHandle message = make_message(system.get());
        bmiAccumulateBody("x", 1, message.get());
        LogCapture log;
        // Counted after the daemon, system and message exist, so the comparison below covers only
        // what bmiEndBody opens.
        const int before = open_descriptor_count();

        // The proxy accepts the TCP connection and refuses later, during the SOCKS negotiation;
        // the host still sees it as a failed connect.
        EXPECT_EQ(bmiEndBody(message.get()), BMI_E_EXCHANGE);
        EXPECT_EQ(error_text(message.get()), "Error connecting to SpamAssassin server");
        EXPECT_EQ(message->tcp_sd, -1);
        EXPECT_EQ(open_descriptor_count(), before);
        EXPECT_EQ(log.count_containing("Error connecting socket: "), 1);
        EXPECT_EQ(daemon.served(), 0) << "nothing may reach the daemon";
    }
}

// Both servers carry the whole exchange.  (microsocks ends its relay when
// the client half-closes: with HALF_CLOSE=1 an answer that is not on its
// way by then is lost, so that pair is not a case here.)
TEST_F(PluginThroughSocks, TheWholeExchangeGivesTheVerdict)
{
    struct Case {
        const char *name;
        std::string socks_port;
        // A whole option line, not just the value; it is passed on to through() as it stands.
        std::string half_close;
    };
    const std::vector<Case> cases = {
        {"dante", socks("DANTE_PORT"), "HALF_CLOSE=0"},
        {"dante with HALF_CLOSE=1", socks("DANTE_PORT"), "HALF_CLOSE=1"},
        {"microsocks", socks("MICROSOCKS_PORT"), "HALF_CLOSE=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The answer is sent only after the request has been read.
        ScriptedDaemon daemon(
            {ScriptedDaemon::read_request(),
             ScriptedDaemon::send("SPAMD/1.1 0 EX_OK\r\nSpam: True ; 7.5 / 5.0\r\n\r\nRULE_A,RULE_B\r\n")});
        // USE_CHECK=0 asks with SYMBOLS, which brings the rule names into the answer.
        SystemHandle system = make_system(through(c.socks_port, {"USE_CHECK=0", c.half_close}, daemon.port()));
        ASSERT_TRUE(system);
        MessageHandle message = make_message(system.get());
        bmiAccumulateBody(kBody.data(), static_cast<unsigned>(kBody.size()), message.get());
        const int before = open_descriptor_count();

        // The order matters: bmiEndBody connects and sends the request, bmiEndMessage then reads
        // the answer and closes the connection.
        ASSERT_EQ(bmiEndBody(message.get()), 0u) << error_text(message.get());
        ASSERT_EQ(bmiEndMessage(message.get()), 0u) << error_text(message.get());
        EXPECT_EQ(message->tcp_sd, -1);
        // An upper bound: a lower count passes too, and only a descriptor left over fails.
        EXPECT_LE(open_descriptor_count(), before);
        // The result line loses "Spam: " and gains the default field "Spam-Test: ", then the
        // symbols line follows after " ; ", without its line end.
        EXPECT_STREQ(message->verdict.body, "Spam-Test: True ; 7.5 / 5.0 ; RULE_A,RULE_B");
        ASSERT_TRUE(daemon.wait_until_served());
        EXPECT_EQ(daemon.request().header,
                  "SYMBOLS SPAMC/1.2\r\nContent-length: " + std::to_string(kBody.size()) + "\r\n\r\n");
    }
}

} // namespace
