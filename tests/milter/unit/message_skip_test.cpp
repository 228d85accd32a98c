// Which messages are skipped, and why the log says they were.
#include <gtest/gtest.h>

#include <string>

#include "message_skip.h"

namespace {

using bmimilter::SkipRules;

// Turns on all three rules at once, so that a row can show which reason is given when more than
// one applies.
SkipRules all_rules()
{
    std::string error;
    SkipRules rules;
    rules.authenticated = true;
    rules.networks = bmimilter::ClientNetworks::parse("10.0.0.0/8,2001:db8::/32", &error);
    rules.larger_than = 1000;
    return rules;
}

TEST(MessageSkip, AClientIsSkippedWhenItAuthenticatedOrLiesInTheNetworks)
{
    struct Case {
        const char *name;
        SkipRules rules;
        const char *authenticated_as;
        const char *client;
        std::string want;
    };
    const Case cases[] = {
        {"an authenticated client", all_rules(), "alice", "203.0.113.9", "authenticated as alice"},
        {"an authenticated client inside the networks", all_rules(), "alice", "10.1.2.3", "authenticated as alice"},
        {"a client inside the networks", all_rules(), nullptr, "10.1.2.3", "client in --skip-networks"},
        {"an IPv6 client inside the networks", all_rules(), "", "2001:db8::25", "client in --skip-networks"},
        {"an empty {auth_authen} is no authentication", all_rules(), "", "203.0.113.9", ""},
        {"neither", all_rules(), nullptr, "203.0.113.9", ""},
        {"authenticated, without --skip-authenticated", SkipRules{}, "alice", "10.1.2.3", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bmimilter::client_skip_reason(c.rules, c.authenticated_as, c.client), c.want);
    }
}

// The bound itself still passes: 1000 bytes give no reason, 1001 do.
TEST(MessageSkip, AMessageIsSkippedOnlyWhenLargerThanTheBound)
{
    EXPECT_EQ(bmimilter::size_skip_reason(all_rules(), 999), "");
    EXPECT_EQ(bmimilter::size_skip_reason(all_rules(), 1000), "");
    EXPECT_EQ(bmimilter::size_skip_reason(all_rules(), 1001), "larger than 1000 bytes");
    // With no bound set even the largest 64-bit size goes through, so an unset larger_than must
    // not be read as a bound of 0.
    EXPECT_EQ(bmimilter::size_skip_reason(SkipRules{}, UINT64_MAX), "");
}

} // namespace
