// text_trim.h - blanks and tabs off both ends of a text, as HOST's
// entries and bmimilter's network lists are read.
#pragma once

#include <string_view>

namespace mtacli {

inline std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace mtacli
