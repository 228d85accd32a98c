// header_text.cpp - header fields between the milter protocol and the plug-in.
#include "header_text.h"

#include <algorithm>

namespace bmimilter {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes 33 to 126 leave out the blank (32), DEL (127) and, through the unsigned cast, everything
// from 128 up.
bool is_field_name_byte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 33 && byte <= 126 && c != ':';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Where to fold `line`, which has `taken` bytes in front of it on its line:
// the last blank within the limit with something other than blanks on both
// sides; none when there is no such blank.
std::optional<std::size_t> fold_point(std::string_view line, std::size_t taken)
{
    const std::size_t first = line.find_first_not_of(" \t"), last = line.find_last_not_of(" \t");
    // The first test also keeps the unsigned subtraction below from wrapping around.
    if (taken >= kMaxHeaderLine || first == std::string_view::npos)
        return std::nullopt;
    // The index is the length of the piece left in front of the fold, so taken plus it stays
    // within 998: after "Subject: " (9 bytes) the search starts at 989 at the latest. Stopping
    // above first, and starting no later than last, which is no blank, keeps text on both sides.
    for (std::size_t at = std::min(last, kMaxHeaderLine - taken); at > first; at--)
        if (is_blank(line[at]))
            return at;
    return std::nullopt;
}

} // namespace

std::string folded_header_value(std::string_view name, std::string_view value)
{
    std::string folded;
    folded.reserve(value.size() + value.size() / kMaxHeaderLine + 1);
    std::size_t taken = name.size() + 2; // "Name: " in front of the first line
    while (true) {
        const std::size_t end = value.find('\n');
        std::string_view line = value.substr(0, end);
        while (taken + line.size() > kMaxHeaderLine) {
            const std::optional<std::size_t> at = fold_point(line, taken);
            if (!at)
                break;
            folded.append(line.substr(0, *at));
            folded += '\n';
            // The blank stays at the head of the rest, which makes it a continuation line. The
            // next search must go past it to a later blank, so each round shortens the line and
            // the loop ends.
            line.remove_prefix(*at);
            taken = 0;
        }
        folded.append(line);
        if (end == std::string_view::npos)
            return folded;
        folded += '\n';
        value.remove_prefix(end + 1);
        taken = 0;
    }
}

std::string header_wire_form(std::string_view name, std::string_view value, bool value_keeps_leading_space)
{
    std::string line;
    line.reserve(name.size() + value.size() + 8);
    line.append(name);
    line += ':';
    if (!value_keeps_leading_space)
        line += ' ';
    for (std::size_t i = 0; i < value.size(); i++) {
        // A CR LF already in the value stays as it is, so "a\nb" and "a\r\nb" both give "a\r\nb".
        // The test for index 0 keeps the look back inside the value.
        if (value[i] == '\n' && (i == 0 || value[i - 1] != '\r'))
            line += '\r';
        line += value[i];
    }
    line += "\r\n";
    return line;
}

std::optional<std::string> header_name_of_prefix(std::string_view field_prefix, std::string *error)
{
    std::string_view name = field_prefix;
    // Only the full ending is cut: "Spam-Test:" without the blank keeps its colon and is refused
    // below, while a bare "Spam-Test" passes.
    if (name.ends_with(": "))
        name.remove_suffix(2);
    if (name.empty()) {
        *error = "FIELD is empty, so the verdict has no header name";
        return std::nullopt;
    }
    for (char c : name)
        if (!is_field_name_byte(c)) {
            *error = "FIELD \"" + std::string(name) +
                     "\" is no header name: it may hold only printable ASCII without blanks or colons";
            return std::nullopt;
        }
    return std::string(name);
}

std::optional<std::string> verdict_header_value(std::string_view verdict_line, std::string_view field_prefix)
{
    if (!verdict_line.starts_with(field_prefix))
        return std::nullopt;
    std::string_view value = verdict_line.substr(field_prefix.size());
    // A line break inside the value could end the header field early and start another.
    if (value.find_first_of("\r\n") != std::string_view::npos)
        return std::nullopt;
    return std::string(value);
}

bool same_header_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

std::string_view without_angle_brackets(std::string_view address)
{
    // The null path "<>" gives an empty view. The result points into the caller's bytes, which
    // must outlive it.
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
        return address.substr(1, address.size() - 2);
    return address;
}

} // namespace bmimilter
