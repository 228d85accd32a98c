// The arithmetic of one time budget per message, with the present given
// as an argument: no test here waits.
#include <gtest/gtest.h>

#include "mtahost.h"
#include "time_budget.h"

namespace {

using mtacli::attempt_deadline;
using mtacli::deadline_after;
using mtacli::kNanosecondsPerSecond;

constexpr zel_deadline kStart = 5'000 * kNanosecondsPerSecond;

TEST(TimeBudget, APhaseEndsItsSecondsAfterItsStartAndZeroOrLessIsNoBound)
{
    EXPECT_EQ(deadline_after(kStart, 1), kStart + kNanosecondsPerSecond);
    EXPECT_EQ(deadline_after(kStart, 3600), kStart + 3600 * kNanosecondsPerSecond);
    EXPECT_EQ(deadline_after(kStart, INT32_MAX), kStart + INT32_MAX * kNanosecondsPerSecond);
    EXPECT_EQ(deadline_after(kStart, 0), ZEL_NO_DEADLINE);
    EXPECT_EQ(deadline_after(kStart, -5), ZEL_NO_DEADLINE);
}

TEST(TimeBudget, AnAttemptSharesWhatIsLeftEvenlyWithTheDaemonsAfterItAndTheLastTakesAll)
{
    const zel_deadline end = deadline_after(kStart, 3); // CONNECT_TIMEOUT=3
    struct Case {
        const char *name;
        zel_deadline now;
        int after;
        zel_deadline want;
    };
    const Case cases[] = {
        {"the first of three", kStart, 2, kStart + kNanosecondsPerSecond},
        {"the second, after the first waited its share", kStart + kNanosecondsPerSecond, 1,
         kStart + 2 * kNanosecondsPerSecond},
        {"the second, after the first was refused at once", kStart, 1, kStart + 3 * kNanosecondsPerSecond / 2},
        {"the last gets the rest", kStart + 2 * kNanosecondsPerSecond, 0, end},
        {"a pool of one: the whole phase", kStart, 0, end},
        {"once the phase is over, its end", end + 1, 3, end},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attempt_deadline(c.now, end, c.after), c.want);
    }
    EXPECT_EQ(attempt_deadline(kStart, ZEL_NO_DEADLINE, 3), ZEL_NO_DEADLINE) << "CONNECT_TIMEOUT=0";
}

// However many daemons a message tries, its attempts end by the phase's
// end, and the request and answer have TIMEOUT after that: the most a
// message can take is CONNECT_TIMEOUT + TIMEOUT.
TEST(TimeBudget, EveryAttemptOfAPoolEndsWithinThePhase)
{
    const zel_deadline end = deadline_after(kStart, 1);
    zel_deadline now = kStart;
    for (int after = 31; after >= 0; after--) {
        const zel_deadline by = attempt_deadline(now, end, after);
        EXPECT_LE(by, end);
        EXPECT_GT(by, now) << "an attempt with time left is given some of it";
        now = by; // the attempt waited all it was given
    }
    EXPECT_EQ(now, end);
    EXPECT_EQ(deadline_after(now, 3) - kStart, 4 * kNanosecondsPerSecond);
}

} // namespace
