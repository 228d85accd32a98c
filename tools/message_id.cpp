// message_id.cpp - finding the Message-ID field in a header.
#include "message_id.h"

#include <strings.h>

namespace bmicheck {
namespace {

constexpr std::string_view kName = "Message-ID:";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The line at `start` without its line end, and where the next one starts.
std::string_view line_at(std::string_view header, std::size_t start, std::size_t *next)
{
    const std::size_t end = header.find('\n', start);
    *next = end == std::string_view::npos ? header.size() : end + 1;
    std::string_view line = header.substr(start, (end == std::string_view::npos ? header.size() : end) - start);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

std::string trimmed(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

} // namespace

std::string message_id(std::string_view header)
{
    std::size_t next = 0;
    for (std::size_t start = 0; start < header.size(); start = next) {
        const std::string_view line = line_at(header, start, &next);
        if (line.size() < kName.size() || strncasecmp(line.data(), kName.data(), kName.size()) != 0)
            continue;
        std::string value(line.substr(kName.size()));
        // A folded field goes on in the lines that start with a blank.
        while (next < header.size() && (header[next] == ' ' || header[next] == '\t'))
            value += line_at(header, next, &next);
        return trimmed(value);
    }
    return {};
}

} // namespace bmicheck
