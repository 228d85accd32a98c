// verdict_score.cpp - reading score, required score and rules from a verdict.
#include "verdict_score.h"

#include <charconv>
#include <cmath>

namespace bmimilter {
namespace {

// Splits a verdict value at its separators and reads the numbers strictly. read_verdict_score()
// takes off the rules part, if there is one, then divides the rest at the slash. number() must
// accept both halves or the whole value gives none, while an odd rules list never causes that.
constexpr std::string_view kPartSeparator = " ; ";

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

std::optional<double> number(std::string_view text)
{
    text = trimmed(text);
    double value = 0;
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text left after the number, as in "7.5x", fails, and so do "inf" and "nan", which from_chars
    // accepts; callers thus compare finite values only.
    if (text.empty() || failure != std::errc{} || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::vector<std::string> rule_names(std::string_view list)
{
    std::vector<std::string> names;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view name = trimmed(list.substr(0, comma));
        // Empty names are dropped, so "A,,B" gives A and B.
        if (!name.empty())
            names.emplace_back(name);
        // Without this exit, npos + 1 would wrap to 0 and the last name would be read again
        // without end.
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return names;
}

} // namespace

std::optional<VerdictScore> read_verdict_score(std::string_view value)
{
    const std::size_t first = value.find(kPartSeparator);
    if (first == std::string_view::npos)
        return std::nullopt;
    VerdictScore read;
    read.spam = value.starts_with('T');
    std::string_view numbers = value.substr(first + kPartSeparator.size());
    if (const std::size_t second = numbers.find(kPartSeparator); second != std::string_view::npos) {
        read.rules_listed = true;
        read.rules = rule_names(numbers.substr(second + kPartSeparator.size()));
        // The rules must be off before the slash splits the rest, or number() would get "5.0 ;
        // RULE_A" and refuse it.
        numbers = numbers.substr(0, second);
    }
    const std::size_t slash = numbers.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::optional<double> score = number(numbers.substr(0, slash));
    const std::optional<double> required = number(numbers.substr(slash + 1));
    if (!score || !required)
        return std::nullopt;
    read.score = *score;
    read.required = *required;
    return read;
}

} // namespace bmimilter
