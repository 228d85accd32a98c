// result_codes.h - the plug-in's result codes under the names its own code
// uses; the public header names them for hosts.
#pragma once

#include <cstdint>

#include "bmi_spamassassin.h"

namespace mtacli {

inline constexpr BmiError kNotSupported = BMI_E_NOT_SUPPORTED;
inline constexpr BmiError kHostNotResolvable = BMI_E_HOST_NOT_FOUND;
inline constexpr BmiError kResolverUnusable = BMI_E_RESOLVER;
inline constexpr BmiError kNoMemory = BMI_E_NO_MEMORY;
inline constexpr BmiError kOptionsUnreadable = BMI_E_OPTIONS_FILE;
inline constexpr BmiError kBadArgument = BMI_E_BAD_ARGUMENT;
// A failed send, half-close or answer line: -1, all 32 bits set, which is
// BMI_E_EXCHANGE as the host sees it.
inline constexpr int32_t kExchangeFailed = -1;
static_assert(static_cast<BmiError>(kExchangeFailed) == BMI_E_EXCHANGE);

} // namespace mtacli
