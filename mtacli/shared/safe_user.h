// safe_user.h - which spamd user names may travel on a User line, said
// once for a TELL's user, the map file's users and the recipients' own.
#pragma once

#include <string_view>

#include "mtahost.h"

namespace mtacli {

// A name that may stand on a User line: not empty, no longer than a
// vstring holds, no byte at or below the blank and no DEL, so that it can
// neither end nor split the line.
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
