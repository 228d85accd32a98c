// SpamAssassin's conventional header fields from a verdict, and their
// folding.  The folded values were made by SpamAssassin's own folding
// (Mail::SpamAssassin::Util::wrap, as PerMsgStatus calls it).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "spam_headers.h"

namespace {

using bmimilter::HeaderField;
using bmimilter::VerdictScore;

// Rules given by name count as listed by themselves; rules_listed is needed only to say that a
// list was there and was empty.
VerdictScore verdict(bool spam, double score, double required, std::vector<std::string> rules = {},
                     bool rules_listed = false)
{
    // Items in a braced list are evaluated from left to right, so rules.empty() is read before the
    // vector is moved from. Swapping the two would break that.
    return {spam, score, required, rules_listed || !rules.empty(), std::move(rules)};
}

// The fields are compared as an ordered list, so their order counts as well as their values.
// X-Spam-Flag is expected for spam only, while ham still gets an X-Spam-Level, empty when the
// score is below one point.
TEST(SpamHeaders, SpamAndHamGetTheFieldsSpamAssassinWrites)
{
    struct Case {
        const char *name;
        VerdictScore verdict;
        // Matters when the verdict names no rules: if they were asked for, the status ends in
        // "tests=none", otherwise it has no tests part. Rules that are present are written either
        // way, as the GTUBE row shows.
        bool rules_asked;
        std::vector<HeaderField> want;
    };
    // Stars count whole points of the score as shown, up to fifty: 7.5 gives seven. A ham score of
    // 5.0 against 5.0 is shown as 4.9 and so gets four. 3.25 is shown as 3.2, not 3.3.
    const Case cases[] = {
        {"spam without rules",
         verdict(true, 7.5, 5.0),
         false,
         {{"X-Spam-Flag", "YES"},
          {"X-Spam-Score", "7.5"},
          {"X-Spam-Level", "*******"},
          {"X-Spam-Status", "Yes, score=7.5 required=5.0"}}},
        {"spam with its rules, sorted",
         verdict(true, 7.5, 5.0, {"RULE_B", "RULE_A"}),
         true,
         {{"X-Spam-Flag", "YES"},
          {"X-Spam-Score", "7.5"},
          {"X-Spam-Level", "*******"},
          {"X-Spam-Status", "Yes, score=7.5 required=5.0 tests=RULE_A,RULE_B"}}},
        {"ham with no rule hit, rules asked",
         verdict(false, 0.4, 5.0),
         true,
         {{"X-Spam-Score", "0.4"}, {"X-Spam-Level", ""}, {"X-Spam-Status", "No, score=0.4 required=5.0 tests=none"}}},
        {"ham below zero has no stars",
         verdict(false, -2.6, 5.0),
         false,
         {{"X-Spam-Score", "-2.6"}, {"X-Spam-Level", ""}, {"X-Spam-Status", "No, score=-2.6 required=5.0"}}},
        {"ham that spamd rounded up to the required score shows a tenth less",
         verdict(false, 5.0, 5.0),
         false,
         {{"X-Spam-Score", "4.9"}, {"X-Spam-Level", "****"}, {"X-Spam-Status", "No, score=4.9 required=5.0"}}},
        {"one whole point is one star",
         verdict(false, 1.0, 5.0),
         false,
         {{"X-Spam-Score", "1.0"}, {"X-Spam-Level", "*"}, {"X-Spam-Status", "No, score=1.0 required=5.0"}}},
        {"more than fifty points are fifty stars",
         verdict(true, 1000.0, 5.0, {"GTUBE"}),
         false,
         {{"X-Spam-Flag", "YES"},
          {"X-Spam-Score", "1000.0"},
          {"X-Spam-Level", std::string(50, '*')},
          {"X-Spam-Status", "Yes, score=1000.0 required=5.0 tests=GTUBE"}}},
        {"a required score of rspamd's form",
         verdict(false, 3.25, 15.0),
         false,
         {{"X-Spam-Score", "3.2"}, {"X-Spam-Level", "***"}, {"X-Spam-Status", "No, score=3.2 required=15.0"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bmimilter::spam_headers(c.verdict, c.rules_asked), c.want);
    }
}

// A fold goes after a comma, or replaces the space before "tests=", and the next line starts with
// a tab. A rule name is not split, even when it is too long for a line.
TEST(SpamHeaders, LongStatusLinesAreFoldedAsSpamAssassinFoldsThem)
{
    struct Case {
        std::string value;
        std::string want;
    };
    // Longer than a line by itself, so it shows that "tests=" moves down together with its first
    // rule and that the rule then stays whole.
    const std::string long_a(84, 'A');
    // The width includes the name: "X-Spam-Status: " takes 15 columns and "Yes, score=7.5
    // required=5.0 tests=" takes 34. With 28 letters and ",B" that makes 79 and stays on one line;
    // ",BB" or a 29th letter makes 80 and folds.
    const Case cases[] = {
        {"Yes, score=7.5 required=5.0 tests=RULE_A,RULE_B", "Yes, score=7.5 required=5.0 tests=RULE_A,RULE_B"},
        {"Yes, score=17.5 required=5.0 tests=BAYES_99,BAYES_999,DATE_IN_PAST_96_XX,FREEMAIL_FROM,HTML_MESSAGE,"
         "MIME_HTML_ONLY,RDNS_NONE,SPF_HELO_NONE",
         "Yes, score=17.5 required=5.0 tests=BAYES_99,BAYES_999,\n\tDATE_IN_PAST_96_XX,FREEMAIL_FROM,HTML_MESSAGE,"
         "MIME_HTML_ONLY,RDNS_NONE,\n\tSPF_HELO_NONE"},
        {"No, score=-0.3 required=5.0 tests=" + long_a + ",B",
         "No, score=-0.3 required=5.0\n\ttests=" + long_a + ",\n\tB"},
        {"Yes, score=7.5 required=5.0 tests=" + std::string(57, 'A') + "," + std::string(87, 'B') + ",C",
         "Yes, score=7.5 required=5.0\n\ttests=" + std::string(57, 'A') + ",\n\t" + std::string(87, 'B') + ",\n\tC"},
        // A line of 79 columns with the name stays whole; one of 80 is folded.
        {"Yes, score=7.5 required=5.0 tests=" + std::string(28, 'A') + ",B",
         "Yes, score=7.5 required=5.0 tests=" + std::string(28, 'A') + ",B"},
        {"Yes, score=7.5 required=5.0 tests=" + std::string(28, 'A') + ",BB",
         "Yes, score=7.5 required=5.0 tests=" + std::string(28, 'A') + ",\n\tBB"},
        {"Yes, score=7.5 required=5.0 tests=" + std::string(29, 'A') + ",B",
         "Yes, score=7.5 required=5.0 tests=" + std::string(29, 'A') + ",\n\tB"},
        {"Yes, score=7.5 required=5.0 tests=ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789,ABCDEFGHIJKLMNOPQRSTUVWXYZ_01",
         "Yes, score=7.5 "
         "required=5.0\n\ttests=ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789,\n\tABCDEFGHIJKLMNOPQRSTUVWXYZ_01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // The name is passed for its width alone; the returned text is the value without it.
        EXPECT_EQ(bmimilter::fold_as_spamassassin("X-Spam-Status", c.value), c.want);
    }
}

// The index is the field's place in the order Flag, Score, Level, Status, the order in which
// spam_headers() writes them for spam.
TEST(SpamHeaders, TheirNamesAreKnownInAnyCase)
{
    struct Case {
        const char *name;
        std::optional<std::size_t> want;
    };
    // The whole name has to match: "X-Spam" and "X-Spam-Flags" are both unknown. Blanks after the
    // name are ignored, as in "X-Spam-Status \t", but a blank before it makes the name unknown.
    const Case cases[] = {
        {"X-Spam-Flag", 0},    {"x-spam-flag", 0},
        {"X-SPAM-SCORE", 1},   {"X-Spam-Level", 2},
        {"x-Spam-status", 3},  {"X-Spam-Status \t", 3},
        {"X-Spam", {}},        {"X-Spam-Flags", {}},
        {"X-Spam-Report", {}}, {"X-Spam-Checker-Version", {}},
        {"Spam-Test", {}},     {"", {}},
        {" X-Spam-Flag", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bmimilter::spam_header_index(c.name), c.want) << c.name;
}

} // namespace
