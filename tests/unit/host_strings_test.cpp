// Bounded strings: every operation cuts at VSTRING_MAX, keeps the NUL slot
// at index `length` free and never touches the bytes after the body.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "mtahost.h"

namespace {

// Goes by the length field, not by a NUL, so it also shows characters after an embedded NUL. The
// length must lie between 0 and the size of the body.
std::string text_of(const vstring &s) { return std::string(s.body, static_cast<size_t>(s.length)); }

// A target whose NUL slot and padding hold a mark, so a write past the
// text's room shows.
struct GuardedString {
    vstring s;
    // The start text may have at most 257 characters. No NUL is put after it, so an operation that
    // looks for the end by a NUL instead of by the length runs into the marks.
    GuardedString(const std::string &start)
    {
        std::memset(&s, '@', sizeof s);
        s.length = static_cast<int32_t>(start.size());
        std::memcpy(s.body, start.data(), start.size());
    }
    // VSTRING_MAX is 257, so body[257] is the NUL slot. It and both padding bytes must still hold
    // the mark after an operation.
    bool guard_intact() const { return s.body[VSTRING_MAX] == '@' && s.pad[0] == '@' && s.pad[1] == '@'; }
};

std::unique_ptr<bigvstring> big_of(const std::string &text)
{
    auto big = std::make_unique<bigvstring>();
    big->length = static_cast<int32_t>(text.size());
    std::memcpy(big->body, text.data(), text.size());
    return big;
}

// One text longer than the room and one that fills it exactly.
const std::string k300(300, 'x');
const std::string k257(257, 'x');

TEST(HostStrings, OperationsCutAtTheBoundAndKeepTheNulSlotFree)
{
    std::string digits;
    // The repeating digits tell positions apart: character 256 is '6', so a copy that starts or
    // stops one place off differs from the expected text.
    for (int i = 0; i < 1025; i++)
        digits += static_cast<char>('0' + i % 10);
    auto big = big_of(digits);

    struct Case {
        const char *name;
        std::string start;
        std::function<void(vstring *)> apply;
        std::string want;
    };
    // The expected texts follow from the room of 257: after 250 characters 7 more fit, so
    // "0123456789" is cut to "0123456", and after "head" 253 digits fit.
    const Case cases[] = {
        {"initstrings copies a short text", "old", [](vstring *t) { initstrings(t, "abc"); }, "abc"},
        {"initstrings with null empties the target", "old", [](vstring *t) { initstrings(t, nullptr); }, ""},
        {"initstrings cuts a long text at 257", "", [](vstring *t) { initstrings(t, k300.c_str()); }, k257},
        {"catvstrings appends", "ab", [](vstring *t) { catvstrings(t, "cd"); }, "abcd"},
        {"catvstrings cuts what does not fit", std::string(250, 'a'), [](vstring *t) { catvstrings(t, "0123456789"); },
         std::string(250, 'a') + "0123456"},
        {"catvstrings on a full target changes nothing", k257, [](vstring *t) { catvstrings(t, "z"); }, k257},
        {"catchar appends one character", "ab", [](vstring *t) { catchar(t, ':'); }, "ab:"},
        {"catchar fills the last place", std::string(256, 'a'), [](vstring *t) { catchar(t, 'z'); },
         std::string(256, 'a') + "z"},
        {"catchar on a full target changes nothing", k257, [](vstring *t) { catchar(t, 'z'); }, k257},
        {"catvstring from a bigvstring is cut at 257", "",
         [&](vstring *t) { catvstring(t, reinterpret_cast<const vstring *>(big.get())); }, digits.substr(0, 257)},
        {"catvstring from a bigvstring fills the room left", "head",
         [&](vstring *t) { catvstring(t, reinterpret_cast<const vstring *>(big.get())); },
         "head" + digits.substr(0, 253)},
        {"catvstring of a target onto itself doubles it", "abc", [](vstring *t) { catvstring(t, t); }, "abcabc"},
        {"copyvstring replaces the text", "old and long",
         [](vstring *t) {
             // The source is a plain zeroed vstring; the marks matter in the target alone.
             vstring source{};
             initstrings(&source, "new");
             copyvstring(t, &source);
         },
         "new"},
        {"trim_blanks removes spaces and tabs at both ends", " \t a b\t ", [](vstring *t) { trim_blanks(t); }, "a b"},
        {"trim_blanks leaves blanks only as empty", " \t  ", [](vstring *t) { trim_blanks(t); }, ""},
        {"trim_blanks keeps other white space", "\r\nx\n", [](vstring *t) { trim_blanks(t); }, "\r\nx\n"},
        {"a target with a wild length is treated as full", "",
         [](vstring *t) {
             // 5000 is beyond the bound, so nothing may be appended. The length must also come
             // back as 257, as text_of goes by it, and the body then reads as 257 untouched marks.
             t->length = 5000;
             catvstrings(t, "z");
         },
         std::string(257, '@')},
        {"a target with a negative length is treated as empty", "",
         [](vstring *t) {
             // The append starts at index 0, not at -3, which would lie before the body.
             t->length = -3;
             catvstrings(t, "ok");
         },
         "ok"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so the marks are whole before the operation runs.
        GuardedString target(c.start);
        c.apply(&target.s);
        EXPECT_EQ(text_of(target.s), c.want);
        EXPECT_TRUE(target.guard_intact()) << "a byte after the room of 257 was written";
    }
}

TEST(HostStrings, CatvstringReadsNoMoreOfAPlainSourceThanItsBody)
{
    // A source that claims more than a vstring holds, alone in its own
    // allocation: reading past its body would be caught by the sanitizer.
    auto source = std::make_unique<vstring>();
    std::memset(source->body, 'q', sizeof source->body);
    source->length = BIGVSTRING_MAX;
    vstring target{};
    // The claimed length exceeds the body, and the source holds no NUL to stop at. The room in the
    // empty target, 257, has to limit the read as well as the write.
    catvstring(&target, source.get());
    EXPECT_EQ(text_of(target), std::string(257, 'q'));
}

} // namespace
