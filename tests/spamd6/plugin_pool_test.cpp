// The plug-in against the real spamd over IPv6 and over a local socket, as
// entries of HOST, and in a pool whose first entry is dead.
#include <gtest/gtest.h>

#include <string>

#include "host_driver.h"
#include "plugin_system.h"
#include "scripted_daemon.h" // unused_loopback_port
#include "test_support.h"

namespace {

using testing_support::peer_value;

// GTUBE through a system built from `host`: its verdict line, or the
// failure seen on the way.
std::string gtube_verdict(const std::string &host)
{
    const testing_support::SystemHandle system =
        testing_support::make_system({"HOST=" + host, "TIMEOUT=60", "CONNECT_TIMEOUT=5"});
    if (!system)
        return "(no system)";
    const testing_support::HostRun run =
        testing_support::run_message(system.get(), testing_support::sample_message("gtube.eml"));
    if (!run.exchange_succeeded())
        return run.summary();
    return run.verdict_line.value_or("(no verdict line)");
}

TEST(PluginPool, ReachesSpamdOverIpv6AndOverALocalSocket)
{
    const std::string host6 = peer_value("spamd6", "HOST");
    const std::string port6 = peer_value("spamd6", "PORT");
    const std::string socket = peer_value("spamd_local", "SOCKET");
    ASSERT_FALSE(port6.empty()) << "the spamd6 fixture wrote no PORT";
    ASSERT_FALSE(socket.empty()) << "the spamd_local fixture wrote no SOCKET";
    const std::string dead = "127.0.0.1:" + std::to_string(testing_support::unused_loopback_port());
    struct Case {
        const char *name;
        std::string host;
    };
    const Case cases[] = {
        {"an IPv6 literal in brackets with its port", "[" + host6 + "]:" + port6},
        {"a local socket", socket},
        {"a dead first entry, then IPv6", dead + ", [" + host6 + "]:" + port6},
        {"a dead first entry, then the local socket", dead + ", " + socket},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(gtube_verdict(c.host).starts_with("Spam-Test: True ; ")) << gtube_verdict(c.host);
    }
}

} // namespace
