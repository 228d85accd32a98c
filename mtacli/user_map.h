// user_map.h - USER_MAP_FILE: which spamd user the map file names for a
// recipient, read once at bmiInitSystem and owned by the system.
#pragma once

#include <string_view>

#include "records.h"

namespace mtacli {

// The user the map names for `address` (a bare address: brackets and
// blanks gone): its own entry, else its domain's "@domain" entry, else the
// default "*"; an empty view when there is no map or none applies.
std::string_view user_from_map(const BmiSystem &system, std::string_view address);

} // namespace mtacli
