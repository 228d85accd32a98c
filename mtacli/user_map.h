// user_map.h - USER_MAP_FILE: which spamd user the map file names for a
// recipient, read once at bmiInitSystem and owned by the system.
//
// The file's format and its mistakes are user_map_format.h's.  The map is
// one allocation (the sorted entries and the keys and users they view),
// released with the system.
#pragma once

#include <string_view>

#include "bmi_spamassassin.h"
#include "records.h"

namespace mtacli {

// Reads USER_MAP_FILE into system.user_map (USER_BY_RECIPIENT=map only).
// A failure stores its text in global_error_message and leaves the map
// null:
//   BMI_E_BAD_ARGUMENT  no USER_MAP_FILE; a file larger than
//                       kMostUserMapBytes; the first bad line, by number
//   BMI_E_OPTIONS_FILE  the file cannot be opened or read, or is not a
//                       regular file
//   BMI_E_NO_MEMORY     no room for the file or the map
BmiError load_user_map(BmiSystem &system);

// Gives the map back; null is fine.
void release_user_map(UserMap *map);

// The user the map names for `address` (a bare address: brackets and
// blanks gone): its own entry, else its domain's "@domain" entry, else the
// default "*"; an empty view when there is no map or none applies.
// Borrowed from the system.
std::string_view user_from_map(const BmiSystem &system, std::string_view address);

} // namespace mtacli
