// message_id.h - the Message-ID of a message, as --learn tells one
// message from another within a run.
#pragma once

#include <string>
#include <string_view>

namespace bmicheck {

// The value of the first Message-ID field of `header` (the name in any
// case; folded lines unfolded; blanks at both ends dropped), or empty when
// there is none or it is empty.  `header` is the header as the plug-in
// receives it, CR LF or LF line ends.
std::string message_id(std::string_view header);

} // namespace bmicheck
