// result_codes.h - the plug-in's result codes, named once.
//
// The host sees plain numbers; where they coincide with errno values
// (ENOENT, EAGAIN, ENOMEM, EACCES, EINVAL) that is for orientation only.
#pragma once

#include <cstdint>

#include "bmi_spamassassin.h"

namespace mtacli {

inline constexpr BmiError kNotSupported = 1;
inline constexpr BmiError kHostNotResolvable = 2;
inline constexpr BmiError kResolverUnusable = 11;
inline constexpr BmiError kNoMemory = 12;
inline constexpr BmiError kOptionsUnreadable = 13;
inline constexpr BmiError kBadArgument = 22;
// A failed send, half-close or answer line: -1, all 32 bits set.
inline constexpr int32_t kExchangeFailed = -1;

} // namespace mtacli
