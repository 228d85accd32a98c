// milter_score.cpp - fuzz target: the numbers bmimilter reads, a verdict
// value's score, required score and rules (read_verdict_score), and the
// --action-score and --skip-larger-than values (parse_score,
// parse_byte_count).
//
// Input: the text, whole, to all three readers.  Checked:
//  - a score read is finite, and --action-score's is at least 0;
//  - a byte count is at least 1, and only digits were given;
//  - a verdict read has finite numbers, its spam flag is the text's first
//    byte being 'T', its rules are listed only when a second " ; " part is
//    there, and no rule name is empty or has a blank or comma at an end.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "option_numbers.h"
#include "verdict_score.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    if (const std::optional<double> score = bmimilter::parse_score(text))
        FUZZ_REQUIRE(std::isfinite(*score) && *score >= 0, "--action-score read as %g", *score);

    if (const std::optional<std::uint64_t> bytes = bmimilter::parse_byte_count(text)) {
        FUZZ_REQUIRE(*bytes >= 1, "--skip-larger-than read as 0");
        FUZZ_REQUIRE(!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos,
                     "a byte count read from a text that is not all digits");
    }

    if (const std::optional<bmimilter::VerdictScore> read = bmimilter::read_verdict_score(text)) {
        FUZZ_REQUIRE(std::isfinite(read->score) && std::isfinite(read->required), "score %g / %g", read->score,
                     read->required);
        FUZZ_REQUIRE(read->spam == text.starts_with('T'), "spam flag %d", read->spam);
        const std::size_t first = text.find(" ; ");
        FUZZ_REQUIRE(first != std::string_view::npos, "a verdict read without \" ; \"");
        FUZZ_REQUIRE(read->rules_listed == (text.find(" ; ", first + 3) != std::string_view::npos), "rules_listed %d",
                     read->rules_listed);
        FUZZ_REQUIRE(read->rules_listed || read->rules.empty(), "rules without a rules part");
        for (const std::string &rule : read->rules)
            FUZZ_REQUIRE(!rule.empty() && rule.front() != ' ' && rule.back() != ' ' &&
                             rule.find(',') == std::string::npos,
                         "rule name \"%s\"", rule.c_str());
    }
    return 0;
}
