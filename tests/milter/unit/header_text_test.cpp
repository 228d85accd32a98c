// Header fields between the milter protocol and the plug-in: the wire form
// of a field libmilter hands over, the verdict header's name and value,
// and the comparisons the milter makes on names and addresses.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "header_text.h"

namespace {

// The text in a buffer of exactly its size, with no terminator behind it,
// so that AddressSanitizer sees a read past its end.
class ExactBuffer {
public:
    // Copies the range without a terminator, so the byte after the text lies outside the vector's
    // elements.
    explicit ExactBuffer(std::string_view text) : bytes_(text.begin(), text.end()) {}
    // The view points into bytes_ and is valid only while this object lives. For an empty text
    // data() may be null with size 0, so the functions under test must not read through it.
    std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

private:
    // A vector, because a std::string keeps a NUL behind its text, and a read one byte too far
    // would then go unnoticed.
    std::vector<char> bytes_;
};

// The wire form is the name, a colon, one blank unless the value kept its own, the value, and a
// closing CR LF. Inside the value an LF gets a CR in front only when it has none: "a\r\n b\n c"
// keeps its first line end and has the second completed.
TEST(HeaderWireForm, EachFieldComesOutAsItWasOnTheWire)
{
    struct Case {
        const char *name;
        std::string field;
        std::string value;
        // True means the value still holds whatever followed the colon, so adding a blank would
        // change the bytes: " hello" must give "Subject: hello", not two blanks.
        bool keeps_leading_space;
        std::string want;
    };
    // The literals are split before "e" because a hex escape takes in every hex digit that
    // follows, and "\x9fe" would be one number. Texts with a NUL carry their length, as a plain
    // literal would end there: "X-Nul: " is 7 bytes, the value 3 and CR LF 2, which makes 12.
    const Case cases[] = {
        {"a plain field gets its blank and CR LF", "Subject", "hello", false, "Subject: hello\r\n"},
        {"a value that keeps its leading blank gets none added", "Subject", " hello", true, "Subject: hello\r\n"},
        {"a value that keeps its leading tab stays with the tab", "Subject", "\thello", true, "Subject:\thello\r\n"},
        {"a field sent without a blank after the colon stays so", "Subject", "hello", true, "Subject:hello\r\n"},
        {"a folded value gets CR LF at each fold", "Received", "from a\n\tby b\n\tfor c", false,
         "Received: from a\r\n\tby b\r\n\tfor c\r\n"},
        {"a folded value with its leading blank", "Received", " from a\n by b", true, "Received: from a\r\n by b\r\n"},
        {"a value that already holds CR LF is not given a second CR", "Received", "from a\r\n\tby b", false,
         "Received: from a\r\n\tby b\r\n"},
        {"CR LF and bare LF mixed in one value", "X-Long", "a\r\n b\n c", false, "X-Long: a\r\n b\r\n c\r\n"},
        {"a value that starts with its fold", "X-Fold", "\n\tfirst", true, "X-Fold:\r\n\tfirst\r\n"},
        {"two LFs in a row each become CR LF", "X-Odd", "a\n\n b", false, "X-Odd: a\r\n\r\n b\r\n"},
        {"a lone CR is passed unchanged", "X-Cr", "a\rb", false, "X-Cr: a\rb\r\n"},
        {"an empty value", "X-Empty", "", false, "X-Empty: \r\n"},
        {"an empty value with nothing after the colon", "X-Empty", "", true, "X-Empty:\r\n"},
        {"bytes past ASCII pass unchanged", "Subject",
         "Gr\xc3\xbc\xc3\x9f"
         "e",
         false,
         "Subject: Gr\xc3\xbc\xc3\x9f"
         "e\r\n"},
        {"a NUL byte inside the value is kept", "X-Nul", std::string("a\0b", 3), false,
         std::string("X-Nul: a\0b\r\n", 12)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ExactBuffer name(c.field);
        const ExactBuffer value(c.value);
        EXPECT_EQ(bmimilter::header_wire_form(name.view(), value.view(), c.keeps_leading_space), c.want);
    }
}

// One trailing ": " is taken off the prefix, and what is left must be a valid name. "Spam-Test : "
// leaves "Spam-Test " with a blank and fails. "Spam-Test:" does not end in colon and blank, so its
// colon stays and fails too.
TEST(HeaderNameOfPrefix, OnlyAPrefixThatNamesAHeaderGivesItsName)
{
    struct Case {
        const char *name;
        std::string prefix;
        std::optional<std::string> want;
        std::string want_error; // when there is no name
    };
    // Starts with the closing quote of the quoted name, so that a case adds only the opening words
    // and the name as it stood after the cut.
    const std::string rule = "\" is no header name: it may hold only printable ASCII without blanks or colons";
    // The accepted bytes run from '!' to '~' without the colon. Blank and DEL, the neighbours just
    // outside that range, have cases of their own.
    const Case cases[] = {
        {"the default FIELD", "Spam-Test: ", "Spam-Test", ""},
        {"another FIELD", "X-Spam-Status: ", "X-Spam-Status", ""},
        {"one character", "X: ", "X", ""},
        {"every printable ASCII byte but the colon",
         "!\"#$%&'()*+,-./09;<=>?@AZ[\\]^_`az{|}~: ", "!\"#$%&'()*+,-./09;<=>?@AZ[\\]^_`az{|}~", ""},
        {"an empty prefix (FIELD empty)", "", std::nullopt, "FIELD is empty, so the verdict has no header name"},
        {"a prefix of only the colon and blank", ": ", std::nullopt,
         "FIELD is empty, so the verdict has no header name"},
        {"a colon inside the name", "Spam:Test: ", std::nullopt, "FIELD \"Spam:Test" + rule},
        {"a colon without its blank stays in the name", "Spam-Test:", std::nullopt, "FIELD \"Spam-Test:" + rule},
        {"a blank inside the name", "Spam Test: ", std::nullopt, "FIELD \"Spam Test" + rule},
        {"a blank before the colon", "Spam-Test : ", std::nullopt, "FIELD \"Spam-Test " + rule},
        {"a tab inside the name", "Spam\tTest: ", std::nullopt, "FIELD \"Spam\tTest" + rule},
        {"a CR LF inside the name", "X\r\nBcc: ", std::nullopt, "FIELD \"X\r\nBcc" + rule},
        {"a NUL inside the name", std::string("X\0Y: ", 5), std::nullopt, "FIELD \"" + std::string("X\0Y", 3) + rule},
        {"DEL inside the name", "X\x7fY: ", std::nullopt, "FIELD \"X\x7fY" + rule},
        {"a byte past ASCII", "Spam-T\xc3\xa9st: ", std::nullopt, "FIELD \"Spam-T\xc3\xa9st" + rule},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ExactBuffer prefix(c.prefix);
        // Fresh for each case, so that a message left by one case cannot satisfy or spoil the
        // next.
        std::string error;
        EXPECT_EQ(bmimilter::header_name_of_prefix(prefix.view(), &error), c.want);
        // Checked on success as well, where the error must stay empty.
        EXPECT_EQ(error, c.want_error);
    }
}

// The line must begin with the whole prefix, and the rest is the value, provided it holds neither
// CR nor LF. A line break gives no value at all rather than a shortened one, even at the very end
// of the line.
TEST(VerdictHeaderValue, IsTheLineAfterItsPrefixAndNeverSpansALine)
{
    struct Case {
        const char *name;
        std::string line;
        std::string prefix;
        std::optional<std::string> want;
    };
    // An empty value and no value are different results: the bare prefix gives "", another field's
    // line gives nullopt. "Spam" has 4 bytes against the prefix's 11, so a comparison that ignored
    // the line's length would run past the buffer.
    const Case cases[] = {
        {"a spam verdict", "Spam-Test: True ; 7.5 / 5.0", "Spam-Test: ", "True ; 7.5 / 5.0"},
        {"a verdict with symbols", "Spam-Test: True ; 999.0 / 5.0 ; ALL_TRUSTED,GTUBE",
         "Spam-Test: ", "True ; 999.0 / 5.0 ; ALL_TRUSTED,GTUBE"},
        {"a line that is only the prefix gives an empty value", "Spam-Test: ", "Spam-Test: ", ""},
        {"a line of another field", "X-Spam: True ; 7.5 / 5.0", "Spam-Test: ", std::nullopt},
        {"a line shorter than the prefix", "Spam", "Spam-Test: ", std::nullopt},
        {"a CR LF in the value would start a forged field", "Spam-Test: False ; 0.0 / 5.0\r\nX-Spam-Flag: NO",
         "Spam-Test: ", std::nullopt},
        {"a bare LF in the value", "Spam-Test: False\nX: 1", "Spam-Test: ", std::nullopt},
        {"a bare CR in the value", "Spam-Test: False\rX: 1", "Spam-Test: ", std::nullopt},
        {"a CR LF at the end", "Spam-Test: True ; 7.5 / 5.0\r\n", "Spam-Test: ", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ExactBuffer line(c.line);
        const ExactBuffer prefix(c.prefix);
        EXPECT_EQ(bmimilter::verdict_header_value(line.view(), prefix.view()), c.want);
    }
}

TEST(SameHeaderName, IgnoresAsciiCaseAndNothingElse)
{
    struct Case {
        const char *name;
        std::string a;
        std::string b;
        bool want;
    };
    // '@' and '`', '[' and '{', and the bytes C4 and E4 differ by 0x20, just as 'A' and 'a' do. A
    // comparison that masked that bit without first checking for a letter would call them equal.
    const Case cases[] = {
        {"the same text", "Spam-Test", "Spam-Test", true},
        {"other case", "Spam-Test", "sPAM-tEST", true},
        {"all capitals", "SPAM-TEST", "spam-test", true},
        {"one name a prefix of the other", "Spam-Test", "Spam-Tes", false},
        {"one name longer", "Spam-Test", "Spam-Test2", false},
        {"a trailing blank counts", "Spam-Test", "Spam-Test ", false},
        {"'@' is not the capital of '`'", "X@", "X`", false},
        {"'[' is not the capital of '{'", "X[", "X{", false},
        {"'-' and '_' differ", "Spam-Test", "Spam_Test", false},
        {"bytes past ASCII do not fold (Latin-1 capital and small A umlaut)", "X\xc4", "X\xe4", false},
        {"two empty names", "", "", true},
        {"an empty name and another", "", "X", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ExactBuffer a(c.a);
        const ExactBuffer b(c.b);
        EXPECT_EQ(bmimilter::same_header_name(a.view(), b.view()), c.want);
        // Swapped as well, since a loop over the first name's length alone would find "Spam-Tes"
        // equal to "Spam-Test" in one direction.
        EXPECT_EQ(bmimilter::same_header_name(b.view(), a.view()), c.want) << "the other way round";
    }
}

// A fold puts an LF before a blank and keeps the blank, so taking the LF out gives the old value
// back. The text in front of a fold must hold something other than blanks. When no such place
// exists, the line stays too long.
TEST(FoldedHeaderValue, FoldsALineOnlyPastTheLimitAndNeverIntoALineOfBlanks)
{
    // One word of 500 bytes fits in a line, but two with a blank between them make 1001 and do
    // not.
    const std::string a(500, 'a'), b(500, 'b');
    struct Case {
        const char *name;
        std::string field, value, want;
    };
    // The limit shown here is 998 bytes a line. "X: " and 995 bytes reach it exactly and stay
    // whole; "Subject: " is 9 bytes, and 9 + 500 + 1 + 489 = 999 folds. A continuation line counts
    // only its own blank and text, 1 + 997.
    const Case cases[] = {
        {"within the limit, with the name counted", "X", std::string(995, 'v'), std::string(995, 'v')},
        {"the name pushes the first line past it", "Subject", a + " " + std::string(489, 'b'),
         a + "\n " + std::string(489, 'b')},
        {"a tab is a blank to fold at", "X", a + "\t" + b, a + "\n\t" + b},
        {"blanks in a row: folded at the last one", "X", a + "   " + b, a + "  \n " + b},
        {"a continuation line has no name in front", "X", "x\n " + std::string(997, 'c'),
         "x\n " + std::string(997, 'c')},
        {"a long line of blanks stays: no fold leaves blanks alone", "X", std::string(1200, ' '),
         std::string(1200, ' ')},
        {"blanks before the only word are no fold point", "X", std::string(600, ' ') + std::string(600, 'w'),
         std::string(600, ' ') + std::string(600, 'w')},
        {"a line of four long words folds at each blank", "X", a + " " + b + " " + a + " " + b,
         a + "\n " + b + "\n " + a + "\n " + b},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary buffer lives until the end of the full expression, so its view is still
        // valid during the call.
        EXPECT_EQ(bmimilter::folded_header_value(c.field, ExactBuffer(c.value).view()), c.want);
    }
}

// Brackets go only when the text starts with '<' and also ends with '>', and only once, so "<<a>>"
// would give "<a>". The null sender "<>" becomes empty, the same result as for an empty text.
TEST(WithoutAngleBrackets, TakesOffOnePairAroundTheWholeAddress)
{
    struct Case {
        const char *name;
        std::string address;
        std::string want;
    };
    const Case cases[] = {
        {"a path in brackets", "<anna@example.org>", "anna@example.org"},
        {"a bare address stays", "anna@example.org", "anna@example.org"},
        {"the null sender", "<>", ""},
        {"an empty text", "", ""},
        {"a lone opening bracket", "<", "<"},
        {"a lone closing bracket", ">", ">"},
        {"an opening bracket only", "<anna@example.org", "<anna@example.org"},
        {"a closing bracket only", "anna@example.org>", "anna@example.org>"},
        {"brackets in the wrong order", ">anna@example.org<", ">anna@example.org<"},
        {"only the outer pair goes", "<<anna@example.org>>", "<anna@example.org>"},
        {"a source route keeps its inside", "<@relay.example:anna@example.org>", "@relay.example:anna@example.org"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ExactBuffer address(c.address);
        EXPECT_EQ(bmimilter::without_angle_brackets(address.view()), c.want);
    }
}

} // namespace
