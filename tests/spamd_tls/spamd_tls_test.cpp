// spamd_tls_test.cpp - the plug-in over TLS to the real SpamAssassin daemon
// (spamd --ssl), started by the spamd_tls fixture with a private PKI, and
// the plain spamd of the spamd fixture beside it.
//
// What a mail server must see: the same verdicts over TLS as over plain
// TCP; a later message resuming the session of an earlier one; every bad
// certificate, a plain peer and a refused client certificate failing at
// the connect with the connect's text and a log line of its own; a pool
// that goes round a daemon it cannot trust.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_driver.h"
#include "loopback_socket.h"
#include "mtahost.hpp"
#include "plugin_system.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using testing_support::HostRun;
using testing_support::LogCapture;
using testing_support::peer_value;
using testing_support::run_message;
using testing_support::sample_message;

// What the tests expect as the message's failure text when a connection cannot be set up. It is
// the same for every cause, so the reason for a failed handshake has to be looked for in the log.
constexpr const char *kConnectFailed = "Error connecting to SpamAssassin server";

// Reads where the running daemons are and builds option lines for them. A missing peer fails in
// SetUp() with a fatal assertion, after which GoogleTest does not run the test body, so the tests
// can rely on pki_ and plain_port_ being filled.
class TlsSpamd : public ::testing::Test {
protected:
    void SetUp() override
    {
        pki_ = peer_value("spamd_tls", "PKI");
        ASSERT_FALSE(pki_.empty()) << "the spamd_tls peer is not running: no PKI in " MTACLI_PEER_DIR "/spamd_tls/env";
        plain_port_ = peer_value("spamd", "PORT");
        ASSERT_FALSE(plain_port_.empty()) << "the spamd peer is not running";
    }

    // The argument is the prefix of a key in the peer's environment: port("GOOD") asks for
    // GOOD_PORT.
    std::string port(const char *daemon) const { return peer_value("spamd_tls", std::string(daemon) + "_PORT"); }
    std::string file(const char *name) const { return pki_ + "/" + name; }

    // TLS to one of the fixture's daemons, trusting the test CA.
    std::vector<std::string> tls_options(const char *daemon, const std::vector<std::string> &extra = {}) const
    {
        std::vector<std::string> lines{
            "HOST=127.0.0.1", "PORT=" + port(daemon),         "TIMEOUT=60", "CONNECT_TIMEOUT=10", "USE_CHECK=0",
            "TLS=1",          "TLS_CA_FILE=" + file("ca.crt")};
        // The extra lines go last because some repeat a key already set above: the bad-peer cases
        // give PORT or TLS_CA_FILE a second time and count on the later line taking effect.
        lines.insert(lines.end(), extra.begin(), extra.end());
        return lines;
    }

    std::string pki_;
    std::string plain_port_;
};

// The plain daemon's answer is the reference: each sample goes over plain TCP first, and its
// verdict line must then come back unchanged from both TLS systems. The two samples keep a verdict
// that is the same for every message from passing unnoticed only if their lines differ, so keep
// both.
TEST_F(TlsSpamd, VerdictsOverTlsAreTheVerdictsOverPlainTcp)
{
    testing_support::SystemHandle plain =
        testing_support::make_system({"HOST=127.0.0.1", "PORT=" + plain_port_, "TIMEOUT=60", "USE_CHECK=0"});
    testing_support::SystemHandle tls = testing_support::make_system(tls_options("GOOD"));
    // With HALF_CLOSE=1 the FIN goes under the TLS stream.
    testing_support::SystemHandle half_closing = testing_support::make_system(tls_options("GOOD", {"HALF_CLOSE=1"}));
    ASSERT_TRUE(plain);
    ASSERT_TRUE(tls);
    ASSERT_TRUE(half_closing);
    for (const char *sample : {"gtube.eml", "plain.eml"}) {
        SCOPED_TRACE(sample);
        // Asserted before the TLS runs, since a failed plain exchange would leave nothing to
        // compare with.
        const HostRun over_plain = run_message(plain.get(), sample_message(sample));
        ASSERT_TRUE(over_plain.exchange_succeeded()) << over_plain.summary();
        for (BmiSystem *system : {tls.get(), half_closing.get()}) {
            const HostRun over_tls = run_message(system, sample_message(sample));
            ASSERT_TRUE(over_tls.exchange_succeeded()) << over_tls.summary();
            EXPECT_EQ(over_tls.verdict_line, over_plain.verdict_line);
            EXPECT_FALSE(over_tls.connection_left_open);
        }
    }
}

// Resumption has to work with either way of naming the server, so both are run with the same three
// messages and the same expected counts.
TEST_F(TlsSpamd, ALaterMessageResumesTheSessionAndTheNameCanBeTheAddress)
{
    struct Case {
        const char *name;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"the HOST entry's address, verified as an address", {}},
        {"a DNS name the certificate carries", {"TLS_SERVER_NAME=localhost"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = tls_options("GOOD", c.extra);
        options.push_back("DEBUG=1");
        // Each case gets a system of its own, so its first message finds no session left by the
        // case before and the count of resumed handshakes starts afresh.
        testing_support::SystemHandle system = testing_support::make_system(options);
        ASSERT_TRUE(system);
        LogCapture log;
        for (int i = 0; i < 3; i++) {
            const HostRun run = run_message(system.get(), sample_message("gtube.eml"));
            ASSERT_TRUE(run.exchange_succeeded()) << run.summary();
            ASSERT_TRUE(run.verdict_line.has_value());
            // The sample carries GTUBE, the test pattern that SpamAssassin scores as spam. "True"
            // therefore shows that the message and its reply crossed the TLS stream, not merely
            // that the handshake worked.
            EXPECT_NE(run.verdict_line->find("True"), std::string::npos) << *run.verdict_line;
        }
        // The first message makes the session, the next two resume it.
        EXPECT_EQ(log.count_containing("TLS with spamd server 127.0.0.1:" + port("GOOD") + ": TLSv1.3"), 3);
        // Two and not three: a count of 3 would mean that the first message found a session it
        // should not have, and 0 that every message paid for a full handshake.
        EXPECT_EQ(log.count_containing(", resumed"), 2);
    }
}

// Each row changes the peer or the trust settings in one respect and names the text expected in
// the log. The host sees one and the same error for all of them, so the reason is what proves that
// a row failed for its own cause.
TEST_F(TlsSpamd, EveryBadPeerFailsAtTheConnectWithItsOwnLogLine)
{
    struct Case {
        const char *name;
        std::vector<std::string> options;
        const char *want_reason; // after "TLS handshake with spamd server ADDRESS failed: "
    };
    // Given as an extra line, this replaces the TLS port with that of the plain daemon while TLS
    // stays on.
    const std::string plain = "PORT=" + plain_port_;
    // In TLS 1.3 a client finishes its side of the handshake before the server has judged the
    // client certificate. The two VERIFY rows still want the refusal at the connect, so the
    // connect may not report success until such an alert has had its chance to arrive.
    const Case cases[] = {
        {"a certificate from a CA that is not trusted", tls_options("ROGUE"), "unable to get local issuer certificate"},
        {"trust in another CA alone", tls_options("GOOD", {"TLS_CA_FILE=" + file("other-ca.crt")}),
         "unable to get local issuer certificate"},
        {"a name the certificate does not carry", tls_options("GOOD", {"TLS_SERVER_NAME=spamd.example.org"}),
         "hostname mismatch"},
        {"a plain spamd on the port", tls_options("GOOD", {plain}), "wrong version number"},
        {"no client certificate for spamd --ssl-verify", tls_options("VERIFY"), "alert"},
        {"a client certificate spamd --ssl-verify does not trust",
         tls_options("VERIFY", {"TLS_CERT_FILE=" + file("stranger.crt"), "TLS_KEY_FILE=" + file("stranger.key")}),
         "alert unknown ca"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::SystemHandle system = testing_support::make_system(c.options);
        ASSERT_TRUE(system);
        LogCapture log;
        const HostRun run = run_message(system.get(), sample_message("gtube.eml"));
        EXPECT_EQ(run.end_body_error, kConnectFailed) << run.summary();
        // No descriptor may remain in the message once bmiEndBody has failed.
        EXPECT_FALSE(run.connection_opened);
        // Exactly one line, so a single host is neither tried twice for one message nor reported
        // twice.
        EXPECT_EQ(log.count_containing("TLS handshake with spamd server 127.0.0.1:"), 1);
        EXPECT_EQ(log.count_containing(c.want_reason), 1) << "the log must say why";
    }
}

// The counterpart of the two refused VERIFY rows: the same daemon accepts the message once the
// certificate comes from a CA it trusts, which shows that those rows fail because of the
// certificate.
TEST_F(TlsSpamd, AClientCertificateFromTheTrustedCaIsAccepted)
{
    testing_support::SystemHandle system = testing_support::make_system(
        tls_options("VERIFY", {"TLS_CERT_FILE=" + file("client.crt"), "TLS_KEY_FILE=" + file("client.key")}));
    ASSERT_TRUE(system);
    const HostRun run = run_message(system.get(), sample_message("gtube.eml"));
    ASSERT_TRUE(run.exchange_succeeded()) << run.summary();
    // With no verdict line, value_or("") makes the search fail as an expectation instead of
    // reading an empty optional.
    EXPECT_NE(run.verdict_line.value_or("").find("True"), std::string::npos);
}

// The opposite mismatch to the plain spamd row above. Here the TCP connect succeeds, so bmiEndBody
// reports no error and the failure appears only when bmiEndMessage waits for a status line.
TEST_F(TlsSpamd, PlainTcpToATlsPortFailsCleanlyWithinTheTimeOut)
{
    testing_support::SystemHandle system =
        testing_support::make_system({"HOST=127.0.0.1", "PORT=" + port("GOOD"), "TIMEOUT=3", "USE_CHECK=0"});
    ASSERT_TRUE(system);
    const HostRun run = run_message(system.get(), sample_message("gtube.eml"));
    // spamd takes the request for a broken handshake and closes.
    EXPECT_EQ(run.end_body, 0u) << run.summary();
    EXPECT_NE(run.end_message, 0u) << run.summary();
    EXPECT_EQ(run.end_message_error, "Error reading SpamAssassin status line");
    EXPECT_FALSE(run.connection_left_open);
    // The bound is 9 seconds for both calls together, three times the TIMEOUT of 3, which leaves
    // room for more than one wait but not for a hang.
    EXPECT_LT(run.end_body_seconds + run.end_message_seconds, 3 * 3.0) << "bounded by TIMEOUT";
}

TEST_F(TlsSpamd, APoolGoesRoundTheDaemonItCannotTrust)
{
    // The rogue daemon is listed first, and HOST_RETRY=0 goes with the expectation that a failure
    // does not keep it out of the rotation: it must be tried again within these four messages for
    // the counts below to hold.
    testing_support::SystemHandle system = testing_support::make_system(
        {"HOST=127.0.0.1:" + port("ROGUE") + ",127.0.0.1:" + port("GOOD"), "TIMEOUT=60", "CONNECT_TIMEOUT=10",
         "USE_CHECK=0", "TLS=1", "TLS_CA_FILE=" + file("ca.crt"), "HOST_RETRY=0"});
    ASSERT_TRUE(system);
    LogCapture log;
    for (int i = 0; i < 4; i++) {
        const HostRun run = run_message(system.get(), sample_message("gtube.eml"));
        ASSERT_TRUE(run.exchange_succeeded()) << run.summary();
        EXPECT_NE(run.verdict_line.value_or("").find("True"), std::string::npos);
    }
    // Every other message starts at the rogue daemon and fails over.
    EXPECT_EQ(log.count_containing("TLS handshake with spamd server 127.0.0.1:" + port("ROGUE") + " failed"), 2);
    // One failover for each failed handshake; the messages themselves all succeed, so the host
    // never notices the rogue daemon.
    EXPECT_EQ(log.count_containing("Failing over from spamd server 127.0.0.1:" + port("ROGUE")), 2);
}

} // namespace

namespace {

// Runs bmicheck as a program against one good and one rogue daemon. The exit status must be 0
// although one handshake fails, so the failure has to be read from the report.
TEST_F(TlsSpamd, TheDeploymentCheckShowsEachDaemonsTls)
{
    // Holds the options file, so it has to outlive the bmicheck run.
    testing_support::TempDir dir;
    const std::string options =
        dir.write("tls.options", "HOST=127.0.0.1:" + port("GOOD") + ",127.0.0.1:" + port("ROGUE") +
                                     "\nTIMEOUT=60\nCONNECT_TIMEOUT=10\nTLS=1\nTLS_CA_FILE=" + file("ca.crt") + "\n");
    const tool_testing::ToolRun run = tool_testing::run_bmicheck({"--options", options, "--check"});
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("TLS to each daemon:\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("127.0.0.1:" + port("GOOD")), std::string::npos);
    // The text stops after the first two digits of the year, so the expectation does not depend on
    // the day the certificate was made.
    EXPECT_NE(run.out.find(" TLSv1.3, TLS_AES_256_GCM_SHA384, certificate CN=localhost, valid until 20"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(" TLS handshake failed: certificate verify failed: unable to get local issuer certificate"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("warning: the certificate"), std::string::npos) << "825 days are left";
}

} // namespace
