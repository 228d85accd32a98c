// milter_subject_tag.cpp - fuzz target: which --subject-tag texts are
// refused, and the Subject of spam with a tag (subject_tag.h).
//
// Input: the tag up to the first NUL byte, then the Subject's value as the
// milter would hand it over.  Checked, for a tag that is not refused:
//  - it is 1..989 bytes, with no control byte and no blank in front;
//  - a tagged Subject starts with the tag and, unfolded (every LF taken
//    out), is the tag, a blank and the value without its leading blanks,
//    or the tag alone for a value of blanks;
//  - tagging the tagged Subject again changes nothing: the tag goes in once.
// (How the lines are folded is the folding target's.)
// A value left alone must start with the tag, in any case, after its blanks.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "header_text.h"
#include "subject_tag.h"

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) { return bmimilter::same_header_name(a, b); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view tag = input.substr(0, nul);
    const std::string_view value = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    const std::string problem = bmimilter::subject_tag_problem(tag);
    if (!problem.empty())
        return 0;
    FUZZ_REQUIRE(!tag.empty() && tag.size() <= bmimilter::kMaxSubjectTag, "a tag of %zu bytes", tag.size());
    FUZZ_REQUIRE(tag.front() != ' ', "a tag with a blank in front");
    for (char c : tag)
        FUZZ_REQUIRE(static_cast<unsigned char>(c) >= 32 && c != 127, "a tag with the control byte %d", c);

    std::string_view trimmed = value;
    while (!trimmed.empty() && std::string_view(" \t\r\n").find(trimmed.front()) != std::string_view::npos)
        trimmed.remove_prefix(1);
    const std::optional<std::string> tagged = bmimilter::tagged_subject(value, tag);
    if (!tagged) {
        FUZZ_REQUIRE(trimmed.size() >= tag.size() && same_ignoring_case(trimmed.substr(0, tag.size()), tag),
                     "a Subject left alone that does not start with the tag");
        return 0;
    }
    FUZZ_REQUIRE(tagged->starts_with(tag), "the tagged Subject does not start with the tag");
    const std::string want = trimmed.empty() ? std::string(tag) : std::string(tag) + " " + std::string(trimmed);
    FUZZ_REQUIRE(fuzzing::unfolded(*tagged) == fuzzing::unfolded(want), "the tagged Subject unfolds to another text");
    FUZZ_REQUIRE(!bmimilter::tagged_subject(*tagged, tag), "the tag went in twice");
    return 0;
}
