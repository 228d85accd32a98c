// subject_tag.cpp - tagging the Subject of spam, once.
#include "subject_tag.h"

#include "header_text.h"

namespace bmimilter {
namespace {

// Checks the tag's text and puts it in front of a Subject value; is_blank() decides both which
// leading characters are dropped and where a tag already there ends.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

std::string subject_tag_problem(std::string_view tag)
{
    if (tag.empty())
        return "--subject-tag needs a text that is not empty";
    for (char c : tag) {
        // As a signed char, a UTF-8 byte would be negative, fall below 32 and be refused as a
        // control character.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r' || c == '\n')
            return "--subject-tag must not hold a line break";
        if ((byte < 32 && c != '\t') || byte == 127)
            return "--subject-tag must not hold control characters";
    }
    return {};
}

std::optional<std::string> tagged_subject(std::string_view value, std::string_view tag)
{
    while (!value.empty() && is_blank(value.front()))
        value.remove_prefix(1);
    // With the tag "[SPAM]", "[spam] Hi" gives none, but "[SPAM]Hi" is tagged again because no
    // blank follows.
    if (value.size() >= tag.size() && same_header_name(value.substr(0, tag.size()), tag) &&
        (value.size() == tag.size() || is_blank(value[tag.size()])))
        return std::nullopt;
    std::string tagged(tag);
    if (!value.empty()) {
        tagged += ' ';
        tagged += value;
    }
    return tagged;
}

} // namespace bmimilter
