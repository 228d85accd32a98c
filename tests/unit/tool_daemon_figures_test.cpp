// The per-daemon figures bmicheck --check prints after its probes.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "daemon_figures.h"

namespace {

// Fills a BmiCounters by hand and compares the whole text that format_daemon_figures makes of it.
// The present is passed in as this constant, so the days left on a certificate do not depend on
// the clock.
constexpr int64_t kNow = 1'800'000'000;

// Zeroes the rest of the row, so figures a test does not set print as 0 or are left out.
BmiDaemonCounters row(const char *shown)
{
    BmiDaemonCounters daemon{};
    std::snprintf(daemon.shown, sizeof daemon.shown, "%s", shown);
    return daemon;
}

TEST(ToolDaemonFigures, EachDaemonGetsItsRequestsConnectsMarksAndTls)
{
    BmiCounters counters{};
    counters.size = sizeof counters;
    counters.daemon_count = 3;
    counters.daemons[0] = row("127.0.0.1:783");
    counters.daemons[0].messages_clean = 1;
    counters.daemons[0].messages_spam = 1;
    counters.daemons[0].latency_count = 2;
    // 25,000,000 ns over 2 answers is the mean of 12.5 ms; rows without answers print no mean.
    counters.daemons[0].latency_sum_nanoseconds = 25'000'000;
    counters.daemons[0].tls_handshakes = 2;
    counters.daemons[0].tls_resumptions = 1;
    // The 5 odd seconds are dropped: 30 whole days are left.
    counters.daemons[0].certificate_not_after = kNow + 30 * 86400 + 5;
    counters.daemons[1] = row("[::1]:784");
    counters.daemons[1].connect_refused = 1;
    counters.daemons[1].failovers = 1;
    counters.daemons[1].marks = 1;
    counters.daemons[1].marked_down = 1;
    // The escape byte must come out as the text \x1b, or it would act on the terminal.
    counters.daemons[2] = row("/run/spamd\x1b[2J.sock");
    counters.daemons[2].tls_handshakes = 1;
    // One second past its end already counts as expired.
    counters.daemons[2].certificate_not_after = kNow - 1;
    counters.messages_unconnected = 0;
    EXPECT_EQ(bmicheck::format_daemon_figures(counters, kNow),
              "Counters of the plug-in after the probes:\n"
              "  127.0.0.1:783: 1 clean, 1 spam, 0 failed; no connect failed; 0 failovers, 0 marks; mean 12.5 ms\n"
              "    TLS: 2 handshakes, 1 resumed; the certificate has 30 days left\n"
              "  [::1]:784: 0 clean, 0 spam, 0 failed; 1 connects failed (refused 1, timed out 0, unreachable 0, "
              "TLS 0, other 0); 1 failovers, 1 marks, marked down now\n"
              "  /run/spamd\\x1b[2J.sock: 0 clean, 0 spam, 0 failed; no connect failed; 0 failovers, 0 marks\n"
              "    TLS: 1 handshakes, 0 resumed; the certificate has expired\n");
    // With daemon_count 0 the rows filled above must not be printed.
    counters.messages_unconnected = 2;
    counters.daemon_count = 0;
    EXPECT_EQ(bmicheck::format_daemon_figures(counters, kNow),
              "Counters of the plug-in after the probes:\n  2 requests reached no daemon\n");
}

} // namespace
