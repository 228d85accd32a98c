// vstring_text.h - putting a known text into a vstring, and reading one.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "mtahost.h"

namespace mtacli {

// Exactly the text's characters, cut to VSTRING_MAX, no terminator.
inline void set_text(vstring &target, std::string_view text)
{
    const auto n = std::min<std::size_t>(text.size(), VSTRING_MAX);
    std::memcpy(target.body, text.data(), n);
    target.length = static_cast<int32_t>(n);
}

// The text a vstring holds, whatever its length field claims.
inline std::string_view text_of(const vstring &text)
{
    return {text.body, static_cast<std::size_t>(std::clamp<int32_t>(text.length, 0, VSTRING_MAX))};
}

// A NUL right after the text, so the body can be handed on as a C string;
// a vstring always has room for it.
inline void terminate(vstring &text) { text.body[text.length] = '\0'; }

} // namespace mtacli
