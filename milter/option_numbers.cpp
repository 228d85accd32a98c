// option_numbers.cpp - strict numbers for the policy options.
#include "option_numbers.h"

#include <charconv>
#include <cmath>

namespace bmimilter {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::optional<double> parse_score(std::string_view text)
{
    // Only digits with at most one point: from_chars would also take an
    // exponent, "inf" and "nan", none of which an administrator means.
    int points = 0;
    int digits = 0;
    for (char c : text) {
        if (c == '.')
            points++;
        else if (is_digit(c))
            digits++;
        else
            return std::nullopt;
    }
    if (digits == 0 || points > 1)
        return std::nullopt;
    double value = 0;
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (failure != std::errc{} || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parse_byte_count(std::string_view text)
{
    if (text.empty() || !is_digit(text.front()))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc{} || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

} // namespace bmimilter
