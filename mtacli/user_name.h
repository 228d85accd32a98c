// user_name.h - which spamd user names may travel on a User line.
#pragma once

#include <string_view>

#include "mtahost.h"

namespace mtacli {

// A name that may stand on a User line: not empty, no longer than a
// vstring holds, no byte at or below the blank and no DEL.  The line ends
// at CR LF, so a name holding a CR, an LF or any other control byte could
// end it or start a header of the sender's making; a blank would split
// the name as spamd reads it.
inline bool is_safe_user(std::string_view user)
{
    if (user.empty() || user.size() > VSTRING_MAX)
        return false;
    for (const char c : user) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

} // namespace mtacli
