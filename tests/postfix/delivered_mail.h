// delivered_mail.h - the header of a message as the Postfix tests read it
// from a delivered file (LF or CR LF line ends).
#pragma once

#include <string>
#include <vector>

namespace postfix_testing {

// The header block's fields, each with its folded lines joined by LF (CR
// dropped); reading stops at the first empty line.
std::vector<std::string> header_fields(const std::string &text);

// The values of the fields named `name` (any case), as they stand after
// the colon.
std::vector<std::string> field_values(const std::string &text, const std::string &name);

} // namespace postfix_testing
