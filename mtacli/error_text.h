// error_text.h - the two holders of failure texts.
//
// A text is stored as exactly its characters with no terminator; the NUL
// is added only when bmiCreateStrFromError hands a copy out.
#pragma once

#include <string_view>

#include "mtahost.h"
#include "vstring_text.h"

namespace mtacli {

// The text of the last failed bmiInitSystem; empty while the library is
// loaded and after every successful bmiInitSystem.
extern vstring global_error_message;

inline void store_error_text(vstring &holder, std::string_view text) { set_text(holder, text); }

// How every failure of the plug-in ends: its text stays in `holder` (the
// message's error_message, or global_error_message) and its code goes back
// to the host.  Whatever the failure must release, and its debug line, come
// before, where the failure happens.
template <typename Code> Code fail_with(vstring &holder, std::string_view text, Code code)
{
    store_error_text(holder, text);
    return code;
}

} // namespace mtacli
