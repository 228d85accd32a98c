// The one log line per message: every field in its place, the unknown
// ones left out.
#include <gtest/gtest.h>

#include <string>

#include "message_report.h"

namespace {

using bmimilter::MessageReport;
using bmimilter::VerdictScore;

// Each case fills a MessageReport and compares the whole line from message_report_line, so the
// order of the fields, their spacing and the omissions are all fixed. A new field in the report,
// or a moved one, means changing the expected lines here.
TEST(MessageReport, EachMessageGetsOneLineWithWhatIsKnownOfIt)
{
    const VerdictScore with_rules{true, 7.5, 5.0, true, {"RULE_A", "RULE_B", "RULE_C"}};
    // -0.25 is exact in binary and lies midway between -0.2 and -0.3; the lines expect -0.2, which
    // is the tie rounded to the even digit.
    const VerdictScore without_rules{false, -0.25, 5.0, false, {}};
    struct Case {
        const char *name;
        MessageReport report;
        std::string want;
    };
    // The reports are filled by position, so a member added in the middle would shift the values
    // behind it. Empty does not mean the same for each field: an empty sender prints "from=<>", an
    // empty message id or daemon is left out, and the user is left out when absent but prints
    // user="" when empty. "rules=0" appears although the score's own flag is false, so the
    // report's flag decides whether the count is printed.
    const Case cases[] = {
        {"a judged message with everything",
         {"4XkQ2v0Xyz", "192.0.2.7", "a@example.org", 2, with_rules, true, 84, "127.0.0.1:783", false, "rejected",
          "<20270102.1@example.org>", std::nullopt},
         "4XkQ2v0Xyz: client=192.0.2.7 from=<a@example.org> rcpts=2 message-id=<20270102.1@example.org> score=7.5 "
         "required=5.0 rules=3 time=84ms daemon=127.0.0.1:783 action=rejected"},
        {"no rules asked, no daemon named",
         {"4XkQ2v0Xyz", "2001:db8::25", "a@example.org", 1, without_rules, false, 3, "", false, "passed", "",
          std::nullopt},
         "4XkQ2v0Xyz: client=2001:db8::25 from=<a@example.org> rcpts=1 score=-0.2 required=5.0 time=3ms "
         "action=passed"},
        {"rules asked, none hit",
         {"Q", "192.0.2.7", "a@example.org", 1, without_rules, true, 3, "", false, "tagged", "", std::nullopt},
         "Q: client=192.0.2.7 from=<a@example.org> rcpts=1 score=-0.2 required=5.0 rules=0 time=3ms action=tagged"},
        {"a skipped bounce",
         {"NOQUEUE", "10.1.2.3", "", 1, std::nullopt, false, std::nullopt, "", false,
          "skipped: client in --skip-networks", "<x@y>", std::nullopt},
         "NOQUEUE: client=10.1.2.3 from=<> rcpts=1 message-id=<x@y> action=skipped: client in --skip-networks"},
        {"a failure answered with 451",
         {"Q", "192.0.2.7", "a@example.org", 3, std::nullopt, false, 30001, "", true,
          "failed: bmiEndBody failed with code -1: Error connecting", "", std::nullopt},
         "Q: client=192.0.2.7 from=<a@example.org> rcpts=3 time=30001ms reply=451 action=failed: bmiEndBody failed "
         "with code -1: Error connecting"},
        {"judged for the user the recipients map to",
         {"Q", "192.0.2.7", "a@example.org", 2, without_rules, false, 3, "", false, "passed", "<x@y>", "alice"},
         "Q: client=192.0.2.7 from=<a@example.org> rcpts=2 user=alice message-id=<x@y> score=-0.2 required=5.0 "
         "time=3ms action=passed"},
        {"judged for no user, under the mapping",
         {"Q", "192.0.2.7", "a@example.org", 1, without_rules, false, 3, "", false, "passed", "", ""},
         "Q: client=192.0.2.7 from=<a@example.org> rcpts=1 user=\"\" score=-0.2 required=5.0 time=3ms "
         "action=passed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bmimilter::message_report_line(c.report), c.want);
    }
}

} // namespace
