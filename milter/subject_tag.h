// subject_tag.h - the text put in front of the Subject of spam
// (--subject-tag "[SPAM]").
//
// The tag goes in once: a Subject that already starts with it (in any
// case, followed by a blank or nothing) is left alone, as SpamAssassin's
// own rewrite_header leaves it, so a message that passes two filters, or
// comes back in a reply, does not collect tags.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bmimilter {

// Empty when `tag` can stand in a Subject; otherwise why not: it is empty,
// or holds a line break or another control byte, which would end the
// header field or smuggle in another one.
std::string subject_tag_problem(std::string_view tag);

// The new value of a Subject whose value is `value` (as the milter got it,
// its leading blanks and folding included): the tag, a blank and the old
// text without its leading blanks; none when the tag is there already.
// The new value has no leading blank.
std::optional<std::string> tagged_subject(std::string_view value, std::string_view tag);

} // namespace bmimilter
