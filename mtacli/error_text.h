// error_text.h - the two holders of failure texts.
//
// A text is stored as exactly its characters with no terminator; the NUL
// is added only when bmiCreateStrFromError hands a copy out.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "mtahost.h"

namespace mtacli {

// The text of the last failed bmiInitSystem; empty while the library is
// loaded and after every successful bmiInitSystem.
extern vstring global_error_message;

inline void store_error_text(vstring &holder, std::string_view text)
{
    const auto n = std::min<std::size_t>(text.size(), VSTRING_MAX);
    std::memcpy(holder.body, text.data(), n);
    holder.length = static_cast<int32_t>(n);
}

} // namespace mtacli
