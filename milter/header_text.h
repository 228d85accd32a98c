// header_text.h - header fields as the milter protocol hands them over and
// as the plug-in wants them.
//
// The MTA hands over a header field as a name and a value: the value
// without the field's final line end, its folded lines separated by a bare
// LF, and without the blank after the colon unless the milter asked for it
// (SMFIP_HDR_LEADSPC).  The plug-in wants the field as the SMTP client
// sent it: CR LF line ends, folding kept.
//
// The verdict header's name comes from FIELD: the plug-in's field prefix
// is the name, a colon and a blank ("Spam-Test: "), and every verdict line
// starts with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bmimilter {

// "Name:" + value + CR LF, each bare LF of the value made CR LF; a blank
// goes after the colon unless `value_keeps_leading_space` (the value then
// starts with what followed the colon on the wire).
std::string header_wire_form(std::string_view name, std::string_view value, bool value_keeps_leading_space);

// The header name of a field prefix ("Spam-Test: " gives "Spam-Test"), or
// none with `*error` saying why the prefix names no header: it is empty,
// or the name holds a byte a header name may not (only printable ASCII
// without blank or colon, RFC 5322).
std::optional<std::string> header_name_of_prefix(std::string_view field_prefix, std::string *error);

// The verdict line without its prefix, the value of the verdict header; none
// when the line does not start with the prefix or holds a CR or LF.
std::optional<std::string> verdict_header_value(std::string_view verdict_line, std::string_view field_prefix);

// RFC 5322's limit on a line of a message, without its CR LF.
inline constexpr std::size_t kMaxHeaderLine = 998;

// The value of a field named `name` with each of its lines that is longer
// than kMaxHeaderLine folded: a line break (LF, as the milter protocol
// separates folded lines) goes in front of the last blank that keeps the
// line within the limit, "Name: " counted on the first line.  A fold never
// leaves a line of blanks alone, so a line with no such blank, one long
// word, stays as it is.  Lines within the limit and the value's own
// folding are kept; unfolding the result (taking out every LF) gives what
// unfolding the value gives.
std::string folded_header_value(std::string_view name, std::string_view value);

// Header names compare without regard to ASCII case.
bool same_header_name(std::string_view a, std::string_view b);

// An envelope address without the angle brackets of its SMTP path.
std::string_view without_angle_brackets(std::string_view address);

} // namespace bmimilter
