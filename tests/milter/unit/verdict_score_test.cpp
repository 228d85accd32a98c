// Score, required score and rules read from a verdict header's value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "verdict_score.h"

namespace {

TEST(VerdictScore, TheNumbersAndRulesAreReadFromEveryFormSpamdAnswersIn)
{
    struct Case {
        const char *value;
        bool spam;
        double score;
        double required;
        // Kept apart from the list itself, because a third field can be there and empty: "True ;
        // 7.5 / 5.0 ; " gives true with no rules.
        bool rules_listed;
        std::vector<std::string> rules;
    };
    const Case cases[] = {
        {"True ; 7.5 / 5.0", true, 7.5, 5.0, false, {}},
        {"False ; 0.2 / 5.0", false, 0.2, 5.0, false, {}},
        {"False ; -1.9 / 5.0", false, -1.9, 5.0, false, {}},
        {"True ; 1000.0 / 5.0 ; GTUBE,NO_RECEIVED", true, 1000.0, 5.0, true, {"GTUBE", "NO_RECEIVED"}},
        {"True ; 7.5 / 5.0 ; RULE_A", true, 7.5, 5.0, true, {"RULE_A"}},
        {"False ; 15.00 / 15.00", false, 15.0, 15.0, false, {}}, // rspamd
        {"true ; 7.5 / 5.0", false, 7.5, 5.0, false, {}},        // only a capital T is spam
        {"True ; 7 / 5", true, 7, 5, false, {}},
        {"True ; 7.5 / 5.0 ; ", true, 7.5, 5.0, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const auto read = bmimilter::read_verdict_score(c.value);
        // Must be an ASSERT, since the lines below dereference the result.
        ASSERT_TRUE(read);
        EXPECT_EQ(read->spam, c.spam);
        EXPECT_DOUBLE_EQ(read->score, c.score);
        EXPECT_DOUBLE_EQ(read->required, c.required);
        EXPECT_EQ(read->rules_listed, c.rules_listed);
        EXPECT_EQ(read->rules, c.rules);
    }
}

// Reading is all or nothing: "True ; 7.5" yields no result rather than a flag and half the
// numbers. The blanks around the separators are required, and nan and inf are refused although
// common number parsers accept them.
TEST(VerdictScore, AValueWithoutReadableNumbersGivesNone)
{
    for (const char *value :
         {"", "True", "True ; ", "True ; 7.5", "True ; 7.5 /", "True ; / 5.0", "True ; x / 5.0", "True ; 7.5 / 5.0x",
          "True ; nan / 5.0", "True ; inf / 5.0", "True ; 7.5 5.0", "True;7.5/5.0", "True ; 7.5.1 / 5.0 ; A"}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(bmimilter::read_verdict_score(value));
    }
}

} // namespace
