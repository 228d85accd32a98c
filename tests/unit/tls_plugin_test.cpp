// The plug-in with TLS=1 against fakes on loopback: what start-up refuses,
// and the handshake as part of the connect (its failures are the connect's,
// with the reason in the log at every debug level, within CONNECT_TIMEOUT).
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin_fixtures.h"
#include "plugin_system.h"
#include "records.h"
#include "scripted_daemon.h"
#include "test_support.h"
#include "tls_test_server.h"

namespace {

using plugin_fixtures::global_error_text;
using testing_support::LogCapture;
using testing_support::make_message;
using testing_support::make_system;
using testing_support::ScriptedDaemon;
using testing_support::test_pki_file;
using testing_support::TlsTestServer;
using namespace std::chrono_literals;

// Runs the plug-in's calls in process against loopback servers and compares return codes, error
// texts, log lines and the state left on the message. Each test turns an option list into a
// system, makes a message from it, then calls bmiEndBody, where the connect and handshake happen,
// and, where those succeed, bmiEndMessage, which reads the answer and closes. Servers are declared
// before the system, and the system before its message, so that destruction runs the other way:
// message, system, server. The start-up tests need no server, as they stop at make_system.
TEST(TlsStart, TlsIsOffByDefaultAndOnWithACaFile)
{
    {
        // The inner block gives up the first system before the second is made, so the two
        // configurations do not exist side by side.
        testing_support::SystemHandle system = make_system({"HOST=127.0.0.1"});
        ASSERT_TRUE(system);
        EXPECT_EQ(system->tls, 0);
        EXPECT_EQ(system->tls_context, nullptr);
    }
    testing_support::SystemHandle system =
        make_system({"HOST=127.0.0.1", "TLS=7", "TLS_CA_FILE=" + test_pki_file("ca.crt")});
    // An assertion that ends the test, because the lines after it read through the handle.
    ASSERT_TRUE(system) << global_error_text().value_or("");
    EXPECT_EQ(system->tls, 1) << "any nonzero value acts as 1";
    EXPECT_NE(system->tls_context, nullptr);
}

TEST(TlsStart, StartUpRefusesWhatTlsCannotBeUsedWithAndSaysWhy)
{
    // want_text serves two checks: the log must have it whole, the global error text only its
    // first VSTRING_MAX characters.
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::string want_text;
    };
    // The rows that use this CA file use the one the test above starts with, so their refusal
    // comes from the one thing each of them gets wrong.
    const std::string ca = "TLS_CA_FILE=" + test_pki_file("ca.crt");
    const std::vector<Case> cases = {
        {"a SOCKS server",
         {"HOST=127.0.0.1", "TLS=1", ca, "SOCKS_HOST=127.0.0.1"},
         "TLS to SpamAssassin cannot be used through SOCKS_HOST 127.0.0.1"},
        {"a local socket in the pool",
         {"HOST=127.0.0.1,/run/spamd.sock", "TLS=1", ca},
         "TLS to SpamAssassin cannot be used with the local socket /run/spamd.sock"},
        {"a CA file that is not there",
         {"HOST=127.0.0.1", "TLS=1", "TLS_CA_FILE=/nonexistent/ca.crt"},
         "Error setting up TLS to SpamAssassin: cannot open CA file /nonexistent/ca.crt: No such file or directory"},
        {"a key that does not match the certificate",
         {"HOST=127.0.0.1", "TLS=1", ca, "TLS_CERT_FILE=" + test_pki_file("client.crt"),
          "TLS_KEY_FILE=" + test_pki_file("wrong.key")},
         "Error setting up TLS to SpamAssassin: key file " + test_pki_file("wrong.key") +
             " does not match the certificate in " + test_pki_file("client.crt")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so that a line logged for an earlier row cannot satisfy this
        // one.
        LogCapture log;
        // Starts as 0, the success code, so the value checked below must have been written by the
        // refused start-up.
        BmiError result = 0;
        EXPECT_FALSE(make_system(c.options, &result));
        EXPECT_EQ(result, BMI_E_BAD_ARGUMENT);
        // substr leaves a shorter text as it is. The cut matters for rows that name files, above
        // all the last with its two paths, whose length depends on where the test PKI lies.
        const std::string want = c.want_text.substr(0, VSTRING_MAX);
        EXPECT_EQ(global_error_text(), want);
        EXPECT_TRUE(log.has(c.want_text)) << "the reason is logged at every debug level";
    }
}

// One message to the fake at `port`; what bmiEndBody said and how long.
struct Attempt {
    // The defaults are what a caller gets when no system could be made: 0 would read as success,
    // but the text is empty, and the callers compare the text with a real error, so they fail too.
    BmiError end_body = 0;
    std::string text;
    std::chrono::steady_clock::duration took{};
};

// For connects that are expected to fail. The system and the message are freed on return, so all
// that a caller wants to check is copied into the Attempt first. The row's own options come last,
// after the TLS ones that every attempt shares.
Attempt end_body_with_tls(uint16_t port, const std::vector<std::string> &extra)
{
    std::vector<std::string> options = testing_support::loopback_daemon_options(port);
    // TIMEOUT is set far above the connect bounds used by the tests, so a handshake that ran on
    // the wrong limit would show up in the time taken.
    options.insert(options.end(), {"TLS=1", "TLS_CA_FILE=" + test_pki_file("ca.crt"), "TIMEOUT=60"});
    options.insert(options.end(), extra.begin(), extra.end());
    testing_support::SystemHandle system = make_system(options);
    EXPECT_TRUE(system) << global_error_text().value_or("");
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // one; the failure is recorded by the EXPECT above and the helper leaves by hand.
    if (!system)
        return {};
    testing_support::MessageHandle message = make_message(system.get());
    Attempt attempt;
    // Only bmiEndBody lies between the two clock readings, so making the system is not counted.
    // The steady clock does not jump when the wall clock is set.
    const auto start = std::chrono::steady_clock::now();
    attempt.end_body = bmiEndBody(message.get());
    attempt.took = std::chrono::steady_clock::now() - start;
    attempt.text = testing_support::error_text(message.get());
    // A failed connect must leave neither a descriptor nor a TLS session on the message. Both
    // checks would fail after a successful bmiEndBody, which is why tests of success do not use
    // this helper.
    EXPECT_EQ(message->tcp_sd, -1);
    EXPECT_EQ(message->tls, nullptr);
    return attempt;
}

TEST(TlsConnect, AFailedHandshakeIsAFailedConnectWithItsReasonInTheLog)
{
    // Ends before the port, since each server below has its own and the rest of the line is put
    // together per case.
    const std::string prefix = "TLS handshake with spamd server 127.0.0.1:";
    {
        SCOPED_TRACE("an expired certificate");
        TlsTestServer server({test_pki_file("expired.crt"), test_pki_file("expired.key"), "", 0});
        LogCapture log;
        const Attempt attempt = end_body_with_tls(server.port(), {});
        EXPECT_EQ(attempt.end_body, static_cast<BmiError>(-1));
        // The error text stays the general one for a failed connect; the certificate's reason is
        // looked for in the log.
        EXPECT_EQ(attempt.text, "Error connecting to SpamAssassin server");
        EXPECT_TRUE(log.has(prefix + std::to_string(server.port()) +
                            " failed: certificate verify failed: certificate has expired"));
    }
    {
        SCOPED_TRACE("a server that accepts and says nothing, within CONNECT_TIMEOUT");
        // The TCP connect itself succeeds here, so what uses up the second is the wait for the
        // server's part of the handshake.
        ScriptedDaemon silent({ScriptedDaemon::stall()});
        LogCapture log;
        const Attempt attempt = end_body_with_tls(silent.port(), {"CONNECT_TIMEOUT=1"});
        EXPECT_EQ(attempt.text, "Error connecting to SpamAssassin server");
        EXPECT_TRUE(log.has(prefix + std::to_string(silent.port()) + " failed: handshake timed out"));
        // 10 seconds lies well above the 1 second allowed, which leaves room for a slow machine,
        // and well below the 60 of TIMEOUT, so it still tells the two limits apart.
        EXPECT_LT(attempt.took, 10s) << "CONNECT_TIMEOUT=1 bounds the handshake, not TIMEOUT=60";
    }
}

TEST(TlsConnect, ARequestGoesOverTlsAndTheAnswerIsReadFromIt)
{
    testing_support::TlsServerSetup setup{test_pki_file("server.crt"), test_pki_file("server.key"), "", 0};
    // Content-length stands before the Spam line, where the result is looked for first, so the
    // reader has to step over it to find the verdict.
    setup.answer = "SPAMD/1.1 0 EX_OK\r\nContent-length: 0\r\nSpam: False ; 0.5 / 5.0\r\n\r\n";
    TlsTestServer server(setup);
    std::vector<std::string> options = testing_support::loopback_daemon_options(server.port());
    options.insert(options.end(), {"TLS=1", "TLS_CA_FILE=" + test_pki_file("ca.crt"), "DEBUG=1"});
    testing_support::SystemHandle system = make_system(options);
    ASSERT_TRUE(system) << global_error_text().value_or("");
    testing_support::MessageHandle message = make_message(system.get());
    LogCapture log;
    ASSERT_EQ(bmiEndBody(message.get()), 0u) << testing_support::error_text(message.get());
    // The session stays on the message between the two calls, because bmiEndMessage reads the
    // answer through it; after that call both the session and the descriptor must be gone.
    EXPECT_NE(message->tls, nullptr);
    EXPECT_EQ(bmiEndMessage(message.get()), 0u) << testing_support::error_text(message.get());
    EXPECT_TRUE(log.has("Status line: SPAMD/1.1 0 EX_OK"));
    EXPECT_TRUE(log.has("Skipping length line in result position: Content-length: 0"));
    // The score part of the daemon's Spam line is carried over unchanged under the name Spam-Test.
    // No rule names follow, since the answer to CHECK here has no symbols line.
    EXPECT_EQ(std::string(message->verdict.body), "Spam-Test: False ; 0.5 / 5.0");
    EXPECT_EQ(message->tcp_sd, -1);
    EXPECT_EQ(message->tls, nullptr);
    // Stops the test if the server has no record, as the next line indexes the first one.
    ASSERT_EQ(server.served(1).size(), 1u);
    // No body was accumulated before bmiEndBody, hence the length of 0 and nothing after the blank
    // line.
    EXPECT_EQ(server.served(1)[0].received, "CHECK SPAMC/1.2\r\nContent-length: 0\r\n\r\n")
        << "the bytes of a plain request";
    // The counters have the handshake, and the certificate's end (the test
    // PKI's server certificate is good for years).
    BmiCounters counters{};
    // The size is filled in before the call, and the rest is zero, so each nonzero figure below
    // was written by bmiCopyCounters.
    counters.size = sizeof counters;
    ASSERT_EQ(bmiCopyCounters(system.get(), &counters), 0u);
    EXPECT_EQ(counters.daemons[0].tls_handshakes, 1u);
    // The system is new and this is its first connection, so there is no earlier session to
    // resume.
    EXPECT_EQ(counters.daemons[0].tls_resumptions, 0u);
    EXPECT_EQ(counters.daemons[0].connect_tls_failed, 0u);
    // 86400 seconds are one day. An end more than a day ahead cannot be the zero the struct
    // started with.
    EXPECT_GT(counters.daemons[0].certificate_not_after, static_cast<int64_t>(std::time(nullptr)) + 86400);
    EXPECT_EQ(counters.daemons[0].messages_clean, 1u);
}

// 4 KB that a fixed seed makes the same on every run.
std::string noise()
{
    std::string bytes(4096, '\0');
    // Any seed but 0 would do: shifts and exclusive ors turn 0 into 0, and the string would be
    // 4096 null bytes.
    uint32_t state = 2463534242u;
    for (char &c : bytes) {
        // One xorshift step per byte; the unsigned 32-bit type drops the bits shifted out, so the
        // sequence is the same on every platform.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Keeps the lowest eight bits, so bytes of any value can occur, nulls and line ends among
        // them.
        c = static_cast<char>(state);
    }
    return bytes;
}

// Hostile or odd TLS peers, each on one connection of an in-process
// server: what bmiEndMessage returns and leaves, what the log says, and
// whether the server saw the plug-in's close_notify.
TEST(TlsAnswer, EachPeerGetsTheVerdictOrTheFailureItsAnswerDeserves)
{
    // The length of 40 is more than the rows send: RULE_A,RULE_B,RUL is 17 bytes, 19 with CR LF.
    // Rows that still expect a verdict show that a length that is not reached does not by itself
    // make an answer incomplete.
    const std::string kHead = "SPAMD/1.1 0 EX_OK\r\nContent-length: 40\r\nSpam: True ; 50.0 / 5.0\r\n\r\n";
    // The Spam line's value and the symbols line, joined by a semicolon between blanks.
    const std::string kVerdict = "Spam-Test: True ; 50.0 / 5.0 ; RULE_A,RULE_B,RUL";
    struct Case {
        const char *name;
        testing_support::TlsServerSetup setup;
        BmiError want_result;
        std::string want; // the verdict on success, the error text on failure
        std::string want_log;
        bool want_close_notify = false; // the server saw ours (it waits for it)
    };
    // Starts from a server with a good certificate and lets the row change just the fields it is
    // about. The result is returned by value, so no row sees another's changes.
    auto setup = [](auto change) {
        testing_support::TlsServerSetup made{test_pki_file("server.crt"), test_pki_file("server.key"), "", 0};
        change(made);
        return made;
    };
    const uint32_t failed = static_cast<uint32_t>(-1);
    const std::vector<Case> cases = {
        {"a terminator that waits for our close_notify gets it and then closes", setup([&](auto &s) {
             // The symbols line is ended by CR LF, so the answer is whole before the closing
             // begins and the row is about the shutdown alone.
             s.answer = kHead + "RULE_A,RULE_B,RUL\r\n";
             s.await_client_close_notify = true;
         }),
         0, kVerdict, "Closing connection to SpamAssassin", true},
        {"an answer cut by a TCP close without close_notify fails the symbols line", setup([&](auto &s) {
             s.answer = kHead + "RULE_A,RULE_B,RUL";
             // With neither a line end nor a close_notify, nothing shows that the line is
             // complete: RUL could be the start of a longer name. The call has to fail rather than
             // report a list that may have been cut.
             s.close_notify = false;
         }),
         failed, "Error reading SpamAssassin symbols line",
         "SpamAssassin's TLS stream ended without close_notify before the answer was whole"},
        {"the same bytes ended by close_notify are the whole answer",
         setup([&](auto &s) { s.answer = kHead + "RULE_A,RULE_B,RUL"; }), 0, kVerdict,
         "Symbols line: RULE_A,RULE_B,RUL"},
        {"a TCP close without close_notify after the last line keeps the verdict", setup([&](auto &s) {
             s.answer = kHead + "RULE_A,RULE_B,RUL\r\n";
             // Here CR LF has already ended the last line, so the missing close_notify takes
             // nothing from the answer and the verdict stands.
             s.close_notify = false;
         }),
         0, kVerdict, "Closing connection to SpamAssassin"},
        {"4 KB of noise from a verified peer is no status line", setup([&](auto &s) { s.answer = noise(); }), failed,
         "Error reading SpamAssassin status line", "Error reading status line"},
        {"an HTTP answer over TLS is no status line",
         setup([&](auto &s) { s.answer = "HTTP/1.1 400 Bad Request\r\nXXXXXXTrue ; 50.0 / 5.0\r\n\r\n"; }), failed,
         "Error reading SpamAssassin status line",
         "SpamAssassin's answer is not a spamd answer: it starts \"HTTP/1.1 400 Bad Request\""},
        {"a daemon that holds the connection open after its answer is closed on after the grace", setup([&](auto &s) {
             s.answer = kHead + "RULE_A,RULE_B,RUL\r\n";
             // Must be longer than the plug-in's grace, or the server would close first and the
             // expected log line would not appear.
             s.hold_open = 3s;
         }),
         0, kVerdict, "SpamAssassin did not close the connection after its answer; closing it"},
        {"a renegotiation to a certificate nobody trusts fails with its reason in the log", setup([&](auto &s) {
             // TLS 1.3 has no renegotiation, so the server is held to 1.2 for this row.
             s.max_version = TLS1_2_VERSION;
             // The first handshake still uses the good certificate, so bmiEndBody succeeds; the
             // second certificate is met while bmiEndMessage waits for the status line, which is
             // why that is the error.
             s.renegotiate_cert_file = test_pki_file("rogue.crt");
             s.renegotiate_key_file = test_pki_file("rogue.key");
         }),
         failed, "Error reading SpamAssassin status line",
         "failed: certificate verify failed: unable to get local issuer certificate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server(c.setup);
        std::vector<std::string> options = testing_support::loopback_daemon_options(server.port());
        // USE_CHECK=0 because the rows answer with a symbols line; without the option, as in the
        // test before, the request is a CHECK and the verdict has no symbols.
        options.insert(options.end(),
                       {"TLS=1", "TLS_CA_FILE=" + test_pki_file("ca.crt"), "DEBUG=1", "USE_CHECK=0", "TIMEOUT=60"});
        testing_support::SystemHandle system = make_system(options);
        ASSERT_TRUE(system) << global_error_text().value_or("");
        testing_support::MessageHandle message = make_message(system.get());
        // 7 is the length of hello with its CR and LF.
        ASSERT_EQ(bmiAccumulateBody("hello\r\n", 7, message.get()), 0u);
        ASSERT_EQ(bmiEndBody(message.get()), 0u) << testing_support::error_text(message.get());
        // Starts only after bmiEndBody, so lines from the connect and the first handshake cannot
        // pass for what bmiEndMessage is expected to log.
        LogCapture log;
        const BmiError result = bmiEndMessage(message.get());
        EXPECT_EQ(result, c.want_result) << testing_support::error_text(message.get());
        if (c.want_result == 0)
            EXPECT_EQ(std::string(message->verdict.body), c.want);
        else
            EXPECT_EQ(testing_support::error_text(message.get()), c.want);
        EXPECT_GT(log.count_containing(c.want_log), 0) << "want a log line with: " << c.want_log;
        // Checked for every row, since a failed read must let go of the connection just as a
        // verdict does.
        EXPECT_EQ(message->tcp_sd, -1);
        EXPECT_EQ(message->tls, nullptr);
        const std::vector<testing_support::TlsServed> served = server.served(1);
        ASSERT_EQ(served.size(), 1u);
        // True is expected only where the row sets await_client_close_notify.
        EXPECT_EQ(served[0].client_close_notify, c.want_close_notify);
    }
}

// On a network the daemon's close_notify and its TCP close may arrive
// apart: the plug-in waits for the second too, so that its own FIN still
// comes after the daemon's and the TIME_WAIT stays there.
TEST(TlsConnect, TheDaemonsTcpCloseIsAwaitedAfterItsCloseNotify)
{
    testing_support::TlsServerSetup setup{test_pki_file("server.crt"), test_pki_file("server.key"), "", 0};
    // Puts 300 ms between the end of the TLS stream and the end of the TCP connection; a client
    // that closed on close_notify alone would be the first to close.
    setup.close_delay = 300ms;
    setup.answer = "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 0.5 / 5.0\r\n\r\n";
    TlsTestServer server(setup);
    std::vector<std::string> options = testing_support::loopback_daemon_options(server.port());
    options.insert(options.end(), {"TLS=1", "TLS_CA_FILE=" + test_pki_file("ca.crt")});
    testing_support::SystemHandle system = make_system(options);
    ASSERT_TRUE(system) << global_error_text().value_or("");
    testing_support::MessageHandle message = make_message(system.get());
    ASSERT_EQ(bmiAccumulateBody("hello\r\n", 7, message.get()), 0u); // a last line ended: no half-close
    ASSERT_EQ(bmiEndBody(message.get()), 0u) << testing_support::error_text(message.get());
    // The local port has to be read now, while the descriptor is open: bmiEndMessage closes it and
    // sets tcp_sd to -1.
    const uint16_t port = testing_support::local_port_of(message->tcp_sd);
    EXPECT_EQ(bmiEndMessage(message.get()), 0u) << testing_support::error_text(message.get());
    // The connection is looked up by its two ports, the plug-in's first; false means that the
    // plug-in's side was not the one to close first.
    EXPECT_FALSE(testing_support::tcp_closed_first(port, server.port()));
}

} // namespace
