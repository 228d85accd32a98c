// A SOCKS5 server that misbehaves between the plug-in and the daemon,
// through the host's whole calling order with TIMEOUT=1 (SOCKS_HOST and
// SOCKS_PORT pointing at the scripted server): a refused connection, a
// server that never accepts, no acceptable method, failed authentication, every CONNECT reply code, a
// reply cut short at every byte, every type of bound address, and a stall
// at every step; and CONNECT_TIMEOUT bounding the server's connect and
// handshake below a longer TIMEOUT.  The row asserts what fault_rows.h says; each row is its
// own CTest entry.
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fault_rows.h"
#include "full_listener.h"
#include "host_driver.h"
#include "plugin_system.h"
#include "scripted_daemon.h"
#include "scripted_socks.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace fault_rows;
using testing_support::ScriptedDaemon;
using testing_support::ScriptedSocks;
using Reply = ScriptedSocks::Reply;

const std::string kConnectFailed = "Error connecting to SpamAssassin server";
const std::string kVerdict = "Spam-Test: True ; 7.5 / 5.0";
const std::string kPassword = "pw-of-the-mailer";

enum class Server { scripted, refuses_connections, never_accepts };

struct Row {
    std::string name;
    ScriptedSocks::Script script;
    bool with_user = false; // SOCKS_USERNAME and SOCKS_PASSWORD are set
    Want want;
    Server server = Server::scripted;
    std::vector<std::string> options = {}; // after TIMEOUT=1, so a TIMEOUT here wins
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

std::string bytes(const char *data, std::size_t length) { return std::string(data, length); }

const std::string kNoAuthentication = bytes("\x05\x00", 2);
const std::string kUserPassword = bytes("\x05\x02", 2);
const std::string kAuthenticated = bytes("\x01\x00", 2);

ScriptedSocks::Script script(Reply greeting, Reply authentication, Reply connect)
{
    ScriptedSocks::Script s;
    s.greeting = std::move(greeting);
    s.authentication = std::move(authentication);
    s.connect = std::move(connect);
    return s;
}

ScriptedSocks::Script connect_answered(std::string reply)
{
    return script(Reply::send(kNoAuthentication), Reply::send(kAuthenticated), Reply::send(std::move(reply)));
}

std::vector<Row> rows()
{
    const Reply open = Reply::send(kNoAuthentication);
    const Reply wants_user = Reply::send(kUserPassword);
    const Reply authenticated = Reply::send(kAuthenticated);
    const Reply connected = Reply::send(ScriptedSocks::ipv4_reply(0));
    const Want refused = fails_end_body(BMI_E_EXCHANGE, kConnectFailed);
    const Want stalled = fails_end_body(BMI_E_EXCHANGE, kConnectFailed, kStallMost, kStallLeast);
    const std::vector<std::string> short_connect = {"TIMEOUT=6", "CONNECT_TIMEOUT=1"};

    std::vector<Row> rows = {
        {"the_socks_server_refuses_the_connection", {}, false, refused, Server::refuses_connections},
        {"the_socks_server_never_accepts_and_its_queue_is_full", {}, false, stalled, Server::never_accepts},
        {"no_acceptable_method", script(Reply::send(bytes("\x05\xff", 2)), authenticated, connected), true, refused},
        {"authentication_refused", script(wants_user, Reply::send(bytes("\x01\x01", 2)), connected), true, refused},
        {"a_stall_before_the_method_reply", script(Reply::stall(), authenticated, connected), true, stalled},
        {"a_stall_before_the_authentication_reply", script(wants_user, Reply::stall(), connected), true, stalled},
        {"a_stall_before_the_connect_reply", script(open, authenticated, Reply::stall()), true, stalled},
        // Connected, and then nothing comes through: the daemon's answer
        // is what times out.
        {"a_stall_after_the_connect_reply",
         script(open, authenticated, Reply::send_then_hold(ScriptedSocks::ipv4_reply(0))), true,
         fails_end_message("Error reading SpamAssassin status line", kStallMost, kStallLeast)},
        // Every byte well within the time-out, the replies together not.
        {"replies_dripped_a_byte_every_400ms_fail_at_the_time_out",
         script(Reply::drip(kNoAuthentication, 400ms), authenticated, Reply::drip(ScriptedSocks::ipv4_reply(0), 400ms)),
         false, stalled},
        // The SOCKS server's connect and handshake are the connect: with
        // TIMEOUT=6 they still end within CONNECT_TIMEOUT=1.
        {"a_socks_server_that_accepts_and_never_answers_fails_within_CONNECT_TIMEOUT",
         script(Reply::stall(), authenticated, connected), false, stalled, Server::scripted, short_connect},
        {"a_socks_server_that_never_accepts_fails_within_CONNECT_TIMEOUT",
         {},
         false,
         stalled,
         Server::never_accepts,
         short_connect},
        // Two daemons behind it share CONNECT_TIMEOUT: the message fails
        // over at connect pace and fails within it.
        {"a_pool_of_two_behind_a_silent_socks_server_fails_within_CONNECT_TIMEOUT",
         script(Reply::stall(), authenticated, connected),
         false,
         stalled,
         Server::scripted,
         {"TIMEOUT=6", "CONNECT_TIMEOUT=1", "HOST=127.0.0.1:1783, 127.0.0.2:1783"}},
        {"an_ipv4_bound_address", connect_answered(ScriptedSocks::ipv4_reply(0)), false, succeeds(kVerdict)},
        {"a_domain_bound_address", connect_answered(ScriptedSocks::domain_reply(0, "bound.example")), false,
         succeeds(kVerdict)},
        {"an_ipv6_bound_address", connect_answered(ScriptedSocks::ipv6_reply(0)), false, succeeds(kVerdict)},
        {"an_ipv6_bound_address_a_byte_at_a_time",
         script(open, authenticated, Reply::send_in_pieces(ScriptedSocks::ipv6_reply(0))), false, succeeds(kVerdict)},
    };

    // 1 to 8 as RFC 1928 names them, and 9, a code it does not know.
    for (unsigned char code = 1; code <= 9; code++)
        rows.push_back({"connect_refused_with_reply_code_" + std::to_string(code),
                        script(open, authenticated, Reply::send(ScriptedSocks::ipv4_reply(code))), false, refused});
    for (std::size_t cut = 0; cut < kNoAuthentication.size(); cut++)
        rows.push_back({"the_method_reply_cut_after_" + std::to_string(cut) + "_bytes",
                        script(Reply::send_then_close(kNoAuthentication.substr(0, cut)), authenticated, connected),
                        false, refused});
    for (std::size_t cut = 0; cut < kAuthenticated.size(); cut++)
        rows.push_back({"the_authentication_reply_cut_after_" + std::to_string(cut) + "_bytes",
                        script(wants_user, Reply::send_then_close(kAuthenticated.substr(0, cut)), connected), true,
                        refused});
    const std::string connect_reply = ScriptedSocks::ipv4_reply(0);
    for (std::size_t cut = 0; cut < connect_reply.size(); cut++)
        rows.push_back({"the_connect_reply_cut_after_" + std::to_string(cut) + "_bytes",
                        script(open, authenticated, Reply::send_then_close(connect_reply.substr(0, cut))), false,
                        refused});
    // Where the length of the rest depends on what came: the domain's
    // length byte, the name, the port; and the middle of an IPv6 address.
    const std::string domain_reply = ScriptedSocks::domain_reply(0, "bound.example");
    const std::string ipv6_reply = ScriptedSocks::ipv6_reply(0);
    const std::vector<std::pair<std::string, std::string>> cut_replies = {
        {"the_domain_connect_reply_cut_before_its_length_byte", domain_reply.substr(0, 4)},
        {"the_domain_connect_reply_cut_after_its_length_byte", domain_reply.substr(0, 5)},
        {"the_domain_connect_reply_cut_in_the_name", domain_reply.substr(0, 10)},
        {"the_domain_connect_reply_cut_in_the_port", domain_reply.substr(0, domain_reply.size() - 1)},
        {"the_ipv6_connect_reply_cut_in_the_address", ipv6_reply.substr(0, 12)},
    };
    for (const auto &[name, cut] : cut_replies)
        rows.push_back({name, script(open, authenticated, Reply::send_then_close(cut)), false, refused});
    return rows;
}

class SocksFaults : public testing::TestWithParam<Row> {
protected:
    void SetUp() override { default_sigpipe(); }
};

TEST_P(SocksFaults, TheCallThatFailsSaysSoWithinItsBoundAndLeavesNothingOpen)
{
    const Row &row = GetParam();
    const int descriptors_before = testing_support::open_descriptor_count();
    {
        ScriptedDaemon daemon({ScriptedDaemon::read_request(),
                               ScriptedDaemon::send("SPAMD/1.1 0 EX_OK\r\nSpam: True ; 7.5 / 5.0\r\n\r\n")});
        ASSERT_TRUE(daemon.listening());
        // A row that succeeds gets through to the daemon; the others never
        // get that far.
        ScriptedSocks::Script script = row.script;
        if (row.want.failing == Call::none)
            script.relay_port = daemon.port();
        ScriptedSocks socks(script);
        ASSERT_NE(socks.port(), 0);
        std::optional<testing_support::FullListener> full_listener;
        uint16_t socks_port = socks.port();
        if (row.server == Server::refuses_connections)
            socks_port = testing_support::unused_loopback_port();
        if (row.server == Server::never_accepts) {
            full_listener.emplace();
            if (!full_listener->full())
                GTEST_SKIP() << "the kernel did not leave a connect to a full queue waiting";
            socks_port = full_listener->port();
        }

        std::vector<std::string> options = testing_support::loopback_daemon_options(daemon.port());
        options.push_back(timeout_option());
        options.insert(options.end(), row.options.begin(), row.options.end());
        options.push_back("SOCKS_HOST=127.0.0.1");
        options.push_back("SOCKS_PORT=" + std::to_string(socks_port));
        if (row.with_user) {
            options.push_back("SOCKS_USERNAME=mailer");
            options.push_back("SOCKS_PASSWORD=" + kPassword);
        }
        testing_support::SystemHandle system = testing_support::make_system(options);
        ASSERT_TRUE(system);
        expect_outcome(testing_support::run_message(system.get(), small_message()), row.want);
        EXPECT_FALSE(socks.received().early_bytes) << "the plug-in sent ahead of a reply";
    }
    EXPECT_EQ(testing_support::open_descriptor_count(), descriptors_before) << "a descriptor was left open";
}

INSTANTIATE_TEST_SUITE_P(Rows, SocksFaults, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &info) { return info.param.name; });

} // namespace
