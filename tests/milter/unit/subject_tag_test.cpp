// --subject-tag: which texts may be a tag, and the Subject of spam with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "subject_tag.h"

namespace {

// subject_tag_problem() answers with an empty string for a usable tag and otherwise with the full
// message, which the rows compare word for word.
TEST(SubjectTag, ATagThatWouldBreakTheHeaderIsRefused)
{
    struct Case {
        std::string tag;
        const char *want;
    };
    // The limit of 989 is the 998 bytes a header line may have less the 9 of "Subject: ", so 989
    // passes and 990 does not. CR and LF are control characters too, yet the rows want the line
    // break message for them, so that test has to come before the general one. A blank is refused
    // in front but accepted at the end.
    const Case cases[] = {
        {"[SPAM]", ""},
        {"***SPAM***", ""},
        {"=?UTF-8?Q?[Werbung]?=", ""},
        {"** SPAM **", ""},
        {std::string(989, 'x'), ""},
        {std::string(990, 'x'),
         "--subject-tag is 990 bytes long; a tag must fit on the Subject's first line, 989 bytes at most"},
        {std::string(70000, 'x'),
         "--subject-tag is 70000 bytes long; a tag must fit on the Subject's first line, 989 bytes at most"},
        {"[SPAM]\twith a tab", "--subject-tag must not hold control characters (a tab among them)"},
        {" [SPAM]", "--subject-tag must not start with a blank"},
        {"[SPAM] ", ""},
        {"", "--subject-tag needs a text that is not empty"},
        {"[SPAM]\r\nBcc: victim@example.org", "--subject-tag must not hold a line break"},
        {"[SPAM]\n", "--subject-tag must not hold a line break"},
        {"\r", "--subject-tag must not hold a line break"},
        {"[SPAM]\x1b[0m", "--subject-tag must not hold control characters (a tab among them)"},
        {"[SPAM]\x7f", "--subject-tag must not hold control characters (a tab among them)"},
    };
    for (const Case &c : cases) {
        // Cut to 40 bytes so that a failure in the row with 70000 bytes does not flood the output.
        SCOPED_TRACE(c.tag.substr(0, 40));
        EXPECT_EQ(bmimilter::subject_tag_problem(c.tag), c.want);
    }
}

// nullopt means the tag is already there and the Subject needs no change. Otherwise blanks, tabs
// and a fold in front of the value are dropped before the tag and one blank are added; with
// nothing left, the tag stands alone without a blank behind it. Folds further inside stay as they
// are.
TEST(SubjectTag, TheTagGoesInFrontOnce)
{
    struct Case {
        const char *name;
        std::string value;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"a plain Subject", "cheap pills", "[SPAM] cheap pills"},
        {"a Subject with its leading blank", " cheap pills", "[SPAM] cheap pills"},
        {"a Subject with blanks and a tab in front", " \t cheap pills", "[SPAM] cheap pills"},
        {"a folded Subject keeps its folding", "cheap\n\tpills", "[SPAM] cheap\n\tpills"},
        {"a Subject that starts with its fold", "\n\tcheap pills", "[SPAM] cheap pills"},
        {"an empty Subject", "", "[SPAM]"},
        {"a Subject of blanks", "  ", "[SPAM]"},
        {"the tag is there already", "[SPAM] cheap pills", std::nullopt},
        {"the tag is there already behind a blank", " [SPAM] cheap pills", std::nullopt},
        {"the tag is there already in another case", "[spam] cheap pills", std::nullopt},
        {"the tag is the whole Subject", "[SPAM]", std::nullopt},
        {"the tag is there, then a tab", "[SPAM]\tcheap pills", std::nullopt},
        {"the tag glued to the text is there already", "[SPAM]cheap pills", std::nullopt},
        {"the tag later in the Subject", "Re: [SPAM] cheap pills", "[SPAM] Re: [SPAM] cheap pills"},
        {"a part of the tag", "[SPA", "[SPAM] [SPA"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bmimilter::tagged_subject(c.value, "[SPAM]"), c.want);
    }
}

// A tag given with its blank, as command lines written for the older rule
// have it, goes in front once and is found again.
TEST(SubjectTag, ATagEndingInABlankIsFoundAgain)
{
    // Two blanks are right here: the tag brings one and the join adds another. The second call
    // below shows that the result is still recognised, so a message passing twice is not tagged
    // twice.
    const std::optional<std::string> tagged = bmimilter::tagged_subject("cheap pills", "[SPAM] ");
    ASSERT_TRUE(tagged);
    EXPECT_EQ(*tagged, "[SPAM]  cheap pills");
    EXPECT_EQ(bmimilter::tagged_subject(*tagged, "[SPAM] "), std::nullopt);
}

// The tag is compared without regard to case, but what follows it decides. A colon, a hyphen or
// the end of the value ends the word; a letter, a digit or a byte of a UTF-8 character continues
// it, so "Spammers" gets the tag. A tag ending in "]" has no such condition, as "[SPAM]cheap
// pills" above shows.
TEST(SubjectTag, ATagEndingInALetterMustEndAWordToBeThere)
{
    struct Case {
        const char *value;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"SPAM: cheap pills", std::nullopt},
        {"spam-free offer", std::nullopt},
        {"SPAM", std::nullopt},
        {"Spammers wanted", "SPAM Spammers wanted"},
        {"SPAM2 offers", "SPAM SPAM2 offers"},
        {"SPAM\xc3\xa9 offers", "SPAM SPAM\xc3\xa9 offers"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(bmimilter::tagged_subject(c.value, "SPAM"), c.want);
    }
}

// "Subject: " and a line of the value: the length of the line on the wire.
std::size_t longest_line(const std::string &value)
{
    std::size_t longest = 0, start = 0;
    // `taken` is 9 for the first line, the length of "Subject: ", and 0 for the others. For
    // "[SPAM]\n " and 983 letters the lines are 9 + 6 = 15 and 1 + 983 = 984, so 984 is returned.
    for (std::size_t taken = 9;; taken = 0) {
        const std::size_t end = value.find('\n', start);
        longest = std::max(longest, taken + (end == std::string::npos ? value.size() : end) - start);
        if (end == std::string::npos)
            return longest;
        start = end + 1;
    }
}

TEST(SubjectTag, ATaggedSubjectPastTheLineLimitIsFoldedAndNoneWithin)
{
    const std::string tag(980, 't');
    struct Case {
        const char *name;
        std::string tag, value, want;
    };
    // "[SPAM] " with 982 letters makes 9 + 7 + 982 = 998 bytes and stays whole; one letter more
    // makes 999 and folds. A fold puts "\n" before the blank, which then starts the next line.
    // With 600 a's and 600 b's the whole would be 1219 bytes, so it breaks between them, where the
    // first line has 616.
    const Case cases[] = {
        {"a long tag and a long word: folded at the tag's blank", tag, std::string(20, 'h'),
         tag + "\n " + std::string(20, 'h')},
        {"a Subject that just fits stays on one line", "[SPAM]", std::string(982, 's'),
         "[SPAM] " + std::string(982, 's')},
        {"one byte more folds after the tag", "[SPAM]", std::string(983, 's'), "[SPAM]\n " + std::string(983, 's')},
        {"a long Subject of words is folded at its last blank within the limit", "[SPAM]",
         std::string(600, 'a') + " " + std::string(600, 'b') + " c",
         "[SPAM] " + std::string(600, 'a') + "\n " + std::string(600, 'b') + " c"},
        {"a folded Subject folds only its long line", "[SPAM]",
         "short\n\t" + std::string(700, 'a') + " " + std::string(700, 'b'),
         "[SPAM] short\n\t" + std::string(700, 'a') + "\n " + std::string(700, 'b')},
        {"one long word cannot be folded and stays", "[SPAM]", std::string(2000, 'w'),
         "[SPAM]\n " + std::string(2000, 'w')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> got = bmimilter::tagged_subject(c.value, c.tag);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want);
        // Only the row with the 2000-byte word is left out: even after the fold behind the tag its
        // second line has 2001 bytes, with no blank to break at.
        if (c.value.size() < 2000) { // but for the word that cannot be folded
            EXPECT_LE(longest_line(*got), 998u);
        }
    }
}

} // namespace
