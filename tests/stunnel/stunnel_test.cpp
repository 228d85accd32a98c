// stunnel_test.cpp - the plug-in over TLS to Debian's stunnel4 in front of
// a plain spamd (the stunnel fixture), configured as a site configures it.
//
// stunnel passes spamd's close on as its close_notify and then holds the
// connection until the client's close_notify comes (its TIMEOUTclose, a
// minute by default): a client that waits for the TCP close instead waits
// for that minute, or for its own TIMEOUT.  The plug-in answers with its
// own close_notify and sees the close within its short grace: the log
// shows no wait that ran out, and the CTest entry's time-out (60 s, see
// tests/CMakeLists.txt) bounds the two messages, each with TIMEOUT=300.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_driver.h"
#include "plugin_system.h"
#include "test_support.h"

namespace {

using testing_support::HostRun;
using testing_support::LogCapture;
using testing_support::peer_value;
using testing_support::run_message;
using testing_support::sample_message;

TEST(Stunnel, MessagesThroughATlsTerminatorEndAtTheDaemonsCloseNotWhenTimeoutRunsOut)
{
    const std::string pki = peer_value("stunnel", "PKI");
    ASSERT_FALSE(pki.empty()) << "the stunnel peer is not running: no PKI in " MTACLI_PEER_DIR "/stunnel/env";
    const std::string plain_port = peer_value("stunnel", "SPAMD_PORT");
    testing_support::SystemHandle plain =
        testing_support::make_system({"HOST=127.0.0.1", "PORT=" + plain_port, "TIMEOUT=60", "USE_CHECK=0"});
    // TIMEOUT=300, as the site that found the fault had it: a plug-in that
    // waited for stunnel's TCP close would wait a minute a message.
    testing_support::SystemHandle tls =
        testing_support::make_system({"HOST=127.0.0.1", "PORT=" + peer_value("stunnel", "PORT"), "TIMEOUT=300",
                                      "USE_CHECK=0", "DEBUG=1", "TLS=1", "TLS_CA_FILE=" + pki + "/ca.crt"});
    ASSERT_TRUE(plain);
    ASSERT_TRUE(tls);
    LogCapture log;
    for (const char *sample : {"gtube.eml", "plain.eml"}) {
        SCOPED_TRACE(sample);
        const HostRun over_plain = run_message(plain.get(), sample_message(sample));
        ASSERT_TRUE(over_plain.exchange_succeeded()) << over_plain.summary();
        const HostRun through_stunnel = run_message(tls.get(), sample_message(sample));
        ASSERT_TRUE(through_stunnel.exchange_succeeded()) << through_stunnel.summary();
        EXPECT_EQ(through_stunnel.verdict_line, over_plain.verdict_line);
        EXPECT_FALSE(through_stunnel.connection_left_open);
    }
    EXPECT_EQ(log.count_containing("TLS with spamd server 127.0.0.1:"), 2) << "both went over TLS";
    EXPECT_EQ(log.count_containing("Closing connection to SpamAssassin"), 2);
    EXPECT_EQ(log.count_containing("did not close the connection"), 0)
        << "stunnel closed within the grace once it had our close_notify";
}

} // namespace
