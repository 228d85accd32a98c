// blanks.h - what the host layer calls a blank, and trimming by it.
//
// A blank is a space or a tab, wherever the layer trims or skips them:
// option keys and values, vstrings, address texts, SOCKS daemon names.
#pragma once

#include <string_view>

namespace mtahost {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace mtahost
