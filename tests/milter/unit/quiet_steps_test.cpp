// The steps bmimilter asks the MTA not to wait for: only those the MTA
// offers, never one that can turn a client away, and none over TCP.
#include <gtest/gtest.h>

#include "quiet_steps.h"

namespace {

using bmimilter::kQuietSteps;
using bmimilter::quiet_steps_to_ask;

// Every SMFIP_* bit of protocol version 6, as Postfix and Sendmail offer them.
constexpr unsigned long kEveryStep = 0x001FFFFFL;

TEST(QuietSteps, OnALocalSocketTheStepsThatOnlyGoOnAreAskedForAsOffered)
{
    struct Case {
        const char *what;
        unsigned long offered;
        unsigned long asked;
    };
    const Case cases[] = {
        {"an MTA that offers every step", kEveryStep, kQuietSteps},
        {"an MTA before protocol version 6", SMFIP_NOCONNECT | SMFIP_NOHELO | SMFIP_NOHDRS, 0},
        {"an MTA that offers some", SMFIP_NR_HDR | SMFIP_NR_BODY | SMFIP_NR_MAIL, SMFIP_NR_HDR | SMFIP_NR_BODY},
    };
    for (const Case &c : cases)
        EXPECT_EQ(quiet_steps_to_ask(c.offered, true, false), c.asked) << c.what;
}

TEST(QuietSteps, RcptIsAnsweredWhenRecipientsMayBeDeferred)
{
    EXPECT_EQ(quiet_steps_to_ask(kEveryStep, true, true), kQuietSteps & ~SMFIP_NR_RCPT);
    EXPECT_EQ(quiet_steps_to_ask(kEveryStep, false, true), 0UL);
}

TEST(QuietSteps, TheStepsThatCanRefuseAreAlwaysAnswered)
{
    EXPECT_EQ(kQuietSteps & (SMFIP_NR_MAIL | SMFIP_NR_DATA | SMFIP_NR_UNKN), 0UL);
    EXPECT_EQ(kQuietSteps, SMFIP_NR_CONN | SMFIP_NR_HELO | SMFIP_NR_RCPT | SMFIP_NR_HDR | SMFIP_NR_EOH | SMFIP_NR_BODY);
}

TEST(QuietSteps, OverTcpEveryStepIsAnswered) { EXPECT_EQ(quiet_steps_to_ask(kEveryStep, false, false), 0UL); }

} // namespace
