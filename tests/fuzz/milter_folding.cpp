// milter_folding.cpp - fuzz target: a header value folded to RFC 5322's
// line limit (folded_header_value).
//
// Input: a byte, the length of the field's name (0..255 bytes of 'N'),
// then the value.  The value is made long by repeating it up to 4096
// bytes when it is shorter than the limit, so that most inputs need a
// fold.  Checked:
//  - unfolding (taking out every LF) gives the value unfolded: no byte is
//    lost, added or moved;
//  - every LF that was not in the value goes in front of a blank, and
//    after something other than blanks on its line;
//  - a line longer than 998 bytes ("Name: " counted on the first) holds no
//    blank within the limit with other bytes than blanks on either side,
//    where it could have been folded.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "header_text.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (true) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            return lines;
        text.remove_prefix(end + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzing::InputReader input(data, size);
    const std::string name(input.byte(), 'N');
    std::string value(input.rest());
    if (!value.empty())
        while (value.size() < 4096 && value.size() <= bmimilter::kMaxHeaderLine)
            value += value;

    const std::string folded = bmimilter::folded_header_value(name, value);
    FUZZ_REQUIRE(fuzzing::unfolded(folded) == fuzzing::unfolded(value), "folding changed the text");

    const std::vector<std::string_view> given = lines_of(value), got = lines_of(folded);
    FUZZ_REQUIRE(got.size() >= given.size(), "%zu lines folded to %zu", given.size(), got.size());
    // Walk the value's lines; each is one or more lines of the result.
    std::size_t at = 0;
    for (std::size_t line = 0; line < given.size(); line++) {
        std::string_view rest = given[line];
        std::size_t taken = line == 0 ? name.size() + 2 : 0;
        while (true) {
            FUZZ_REQUIRE(at < got.size(), "the result has too few lines");
            const std::string_view piece = got[at++];
            FUZZ_REQUIRE(rest.starts_with(piece), "line %zu does not continue the value", at);
            rest.remove_prefix(piece.size());
            if (taken + piece.size() > bmimilter::kMaxHeaderLine) {
                const std::size_t first = piece.find_first_not_of(" \t"),
                                  last = (std::string(piece) + std::string(rest)).find_last_not_of(" \t");
                for (std::size_t i = first == std::string_view::npos ? piece.size() : first + 1;
                     i < piece.size() && i + taken <= bmimilter::kMaxHeaderLine; i++)
                    FUZZ_REQUIRE(!is_blank(piece[i]) || last == std::string::npos || i >= last,
                                 "a line of %zu bytes not folded at the blank at %zu", taken + piece.size(), i);
            }
            if (rest.empty())
                break;
            FUZZ_REQUIRE(is_blank(rest.front()), "a fold in front of a byte %d that is no blank", rest.front());
            FUZZ_REQUIRE(piece.find_first_not_of(" \t") != std::string_view::npos, "a fold left a line of blanks");
            taken = 0;
        }
    }
    FUZZ_REQUIRE(at == got.size(), "the result has %zu lines more", got.size() - at);
    return 0;
}
