// Texts from outside printed with every control byte escaped and every
// other byte as it came.
#include <gtest/gtest.h>

#include <string>

#include "terminal_text.h"

namespace {

TEST(TerminalText, ControlBytesAreEscapedWhereverTheyStand)
{
    struct Case {
        std::string text;
        std::string printed;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text, kept whole", "plain text, kept whole"},
        {"a\r\nForged: line", "a\\r\\nForged: line"},
        {"\ttab first", "\\ttab first"},
        {"last\x1b", "last\\x1b"},
        {std::string("nul\0in the middle", 17), "nul\\x00in the middle"},
        {"del\x7f and \x01\x1f", "del\\x7f and \\x01\\x1f"},
        {"\xc3\xa9t\xc3\xa9 and \x80", "\xc3\xa9t\xc3\xa9 and \x80"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hostkit::terminal_safe(c.text), c.printed) << c.printed;
}

} // namespace
