// subject_tag.cpp - tagging the Subject of spam, once.
#include "subject_tag.h"

#include "header_text.h"

namespace bmimilter {
namespace {

// Checks the tag's text and puts it in front of a Subject value; is_blank() decides both which
// leading characters are dropped and where a tag already there ends.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A byte of a word: an ASCII letter or digit, or a byte of a UTF-8
// character (most of them are letters).
bool is_word_byte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || byte >= 0x80;
}

bool starts_with_tag(std::string_view subject, std::string_view tag)
{
    if (subject.size() < tag.size() || !same_header_name(subject.substr(0, tag.size()), tag))
        return false;
    return subject.size() == tag.size() || !is_word_byte(tag.back()) || !is_word_byte(subject[tag.size()]);
}

} // namespace

std::string subject_tag_problem(std::string_view tag)
{
    if (tag.empty())
        return "--subject-tag needs a text that is not empty";
    if (tag.size() > kMaxSubjectTag)
        return "--subject-tag is " + std::to_string(tag.size()) + " bytes long; a tag must fit on the Subject's " +
               "first line, " + std::to_string(kMaxSubjectTag) + " bytes at most";
    for (char c : tag) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r' || c == '\n')
            return "--subject-tag must not hold a line break";
        if (byte < 32 || byte == 127)
            return "--subject-tag must not hold control characters (a tab among them)";
    }
    // A leading blank would never be found again: the Subject's own
    // leading blanks are passed over before the tag is looked for.  A
    // trailing one is found, and was always taken.
    if (tag.front() == ' ')
        return "--subject-tag must not start with a blank";
    return {};
}

std::optional<std::string> tagged_subject(std::string_view value, std::string_view tag)
{
    while (!value.empty() && is_blank(value.front()))
        value.remove_prefix(1);
    if (starts_with_tag(value, tag))
        return std::nullopt;
    std::string tagged(tag);
    if (!value.empty()) {
        tagged += ' ';
        tagged += value;
    }
    return folded_header_value("Subject", tagged);
}

} // namespace bmimilter
