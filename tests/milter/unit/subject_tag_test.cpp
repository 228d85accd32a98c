// --subject-tag: which texts may be a tag, and the Subject of spam with it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "subject_tag.h"

namespace {

// The tag is judged before any mail is handled, and the complaint is compared word for word; an
// empty string means the tag may be used. The rows also fix which complaint wins: CR and LF are
// control characters too, yet they must be reported as a line break. A tab is the one control
// character here that passes.
TEST(SubjectTag, ATagThatWouldBreakTheHeaderIsRefused)
{
    struct Case {
        std::string tag;
        const char *want;
    };
    const Case cases[] = {
        {"[SPAM]", ""},
        {"***SPAM***", ""},
        {"[SPAM]\twith a tab", ""},
        {"=?UTF-8?Q?[Werbung]?=", ""},
        {"", "--subject-tag needs a text that is not empty"},
        {"[SPAM]\r\nBcc: victim@example.org", "--subject-tag must not hold a line break"},
        {"[SPAM]\n", "--subject-tag must not hold a line break"},
        {"\r", "--subject-tag must not hold a line break"},
        {"[SPAM]\x1b[0m", "--subject-tag must not hold control characters"},
        {"[SPAM]\x7f", "--subject-tag must not hold control characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(bmimilter::subject_tag_problem(c.tag), c.want);
    }
}

// tagged_subject returns the whole new value, not just a prefix: leading blanks, tabs and folds
// are dropped, then the tag and one space go in front, while a fold further in stays.
TEST(SubjectTag, TheTagGoesInFrontOnce)
{
    struct Case {
        const char *name;
        std::string value;
        // No value means the Subject must be left alone, which differs from "[SPAM]", the new
        // value for an empty Subject.
        std::optional<std::string> want;
    };
    // The tag counts as present only at the start, in either case, and followed by a blank, a tab
    // or the end. So "[SPAM]cheap pills" is tagged again.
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
        {"the tag's text glued to a word is not the tag", "[SPAM]cheap pills", "[SPAM] [SPAM]cheap pills"},
        {"the tag later in the Subject", "Re: [SPAM] cheap pills", "[SPAM] Re: [SPAM] cheap pills"},
        {"a part of the tag", "[SPA", "[SPAM] [SPA"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bmimilter::tagged_subject(c.value, "[SPAM]"), c.want);
    }
}

} // namespace
