// system_error_text.h - a failed system call as one line of bmimilter's log.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace bmimilter {

// "`what`: " and the text of errno; call it before anything else can
// change errno.
inline std::string with_system_error(const std::string &what) { return what + ": " + std::strerror(errno); }

} // namespace bmimilter
