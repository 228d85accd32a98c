// spam_headers.cpp - SpamAssassin's conventional header fields from a verdict.
#include "spam_headers.h"

#include <algorithm>
#include <cstdio>

#include "header_text.h"

namespace bmimilter {
namespace {

constexpr std::size_t kFoldColumns = 79;
constexpr int kMostStars = 50;
// SpamAssassin folds "NAME!!VALUE", so that the break after ": " cannot
// fall between the name and its value; "!!" is as wide as ": ".
constexpr std::string_view kNameMark = "!!";

std::string one_decimal(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%2.1f", value);
    return text;
}

// The score as SpamAssassin shows it: a message that is not spam never
// shows a score at or above the required one, which spamd's rounding can
// give (4.96 is "5.0"); it shows the required score less a tenth, printed
// as Perl prints a number.
std::string shown_score(const VerdictScore &verdict)
{
    const std::string score = one_decimal(verdict.score);
    const std::string required = one_decimal(verdict.required);
    if (verdict.spam || std::stod(score) < std::stod(required))
        return score;
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", std::stod(required) - 0.1);
    return text;
}

std::string stars(double score)
{
    const int count = score >= kMostStars ? kMostStars : score >= 1 ? static_cast<int>(score) : 0;
    return std::string(static_cast<std::size_t>(count), '*');
}

std::string tests_text(std::vector<std::string> rules)
{
    if (rules.empty())
        return "none";
    std::sort(rules.begin(), rules.end());
    std::string text;
    for (const std::string &rule : rules) {
        if (!text.empty())
            text += ',';
        text += rule;
    }
    return text;
}

std::size_t columns(std::string_view line)
{
    return line.size() + 7 * static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t'));
}

bool is_break_after(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ','; }

// The pieces of the text, each ending after a blank or a comma.
std::vector<std::string> pieces_of(std::string_view text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); i++)
        if (is_break_after(text[i])) {
            pieces.emplace_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    if (start < text.size())
        pieces.emplace_back(text.substr(start));
    return pieces;
}

void strip_trailing_blanks(std::string &line)
{
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
}

bool is_blank_line(std::string_view line)
{
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

} // namespace

std::string fold_as_spamassassin(std::string_view name, std::string_view value)
{
    // Lines fill piece by piece; a piece that would pass the last column
    // starts the next line, and the line it leaves loses its trailing
    // blanks.  A line's first piece always stays on it, however long.
    std::vector<std::string> lines;
    std::string line;
    bool line_has_piece = false;
    for (const std::string &piece : pieces_of(std::string(name) + std::string(kNameMark) + std::string(value))) {
        if (line_has_piece && columns(line) + columns(piece) > kFoldColumns) {
            strip_trailing_blanks(line);
            lines.push_back(std::move(line));
            line = "\t";
        }
        line += piece;
        line_has_piece = true;
    }
    lines.push_back(std::move(line));

    std::string folded;
    for (const std::string &each : lines) {
        if (is_blank_line(each))
            continue;
        if (!folded.empty())
            folded += '\n';
        folded += each;
    }
    return folded.substr(name.size() + kNameMark.size());
}

std::vector<HeaderField> spam_headers(const VerdictScore &verdict, bool rules_asked)
{
    const std::string score = shown_score(verdict);
    std::string status =
        std::string(verdict.spam ? "Yes" : "No") + ", score=" + score + " required=" + one_decimal(verdict.required);
    if (rules_asked || verdict.rules_listed)
        status += " tests=" + tests_text(verdict.rules);

    std::vector<HeaderField> fields;
    if (verdict.spam)
        fields.push_back({"X-Spam-Flag", "YES"});
    fields.push_back({"X-Spam-Score", score});
    fields.push_back({"X-Spam-Level", stars(std::stod(score))});
    fields.push_back({"X-Spam-Status", status});
    for (HeaderField &field : fields)
        field.value = fold_as_spamassassin(field.name, field.value);
    return fields;
}

std::optional<std::size_t> spam_header_index(std::string_view name)
{
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    for (std::size_t i = 0; i < std::size(kSpamHeaderNames); i++)
        if (same_header_name(name, kSpamHeaderNames[i]))
            return i;
    return std::nullopt;
}

} // namespace bmimilter
