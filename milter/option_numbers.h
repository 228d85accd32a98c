// option_numbers.h - the numbers of bmimilter's policy options, read
// strictly: a value that is negative, not a number, or has anything after
// the number is refused, never read as far as it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bmimilter {

// A spam score: a decimal number of at least 0 ("15", "7.5").
std::optional<double> parse_score(std::string_view text);

// A size in bytes: a whole number of at least 1, without sign or unit.
std::optional<std::uint64_t> parse_byte_count(std::string_view text);

} // namespace bmimilter
