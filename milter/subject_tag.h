// subject_tag.h - the text put in front of the Subject of spam
// (--subject-tag "[SPAM]").
//
// The tag goes in once: a Subject that already starts with it (in any
// case) is left alone, as SpamAssassin's own rewrite_header leaves it, so
// a message that passes two filters, or comes back in a reply, does not
// collect tags.  Only a tag that ends in a letter or digit must end a word
// there: "SPAM" does not take "Spammers wanted" for tagged, while "[SPAM]"
// takes "[SPAM]hello" for tagged.
//
// A tag fits on the Subject's first line ("Subject: " and 989 bytes, RFC
// 5322's 998), and the tagged Subject is folded where a line of it would
// be longer than that, so tagging never makes a line the standard forbids
// out of one it allows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bmimilter {

// The longest tag: "Subject: " and the tag make a line of 998 bytes.
inline constexpr std::size_t kMaxSubjectTag = 989;

// Empty when `tag` can stand in a Subject; otherwise why not: it is empty
// or longer than kMaxSubjectTag, holds a line break or another control
// character (a tab among them), which would end the header field or
// smuggle in another one, or starts with a blank (which would hide the
// tag from the check that it is there already).
std::string subject_tag_problem(std::string_view tag);

// The new value of a Subject whose value is `value` (as the milter got it,
// its leading blanks and folding included): the tag, a blank and the old
// text without its leading blanks, folded as folded_header_value folds;
// none when the tag is there already.  The new value has no leading blank.
std::optional<std::string> tagged_subject(std::string_view value, std::string_view tag);

} // namespace bmimilter
