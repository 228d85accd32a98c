// user_map.cpp - placeholder: no map is read yet, so none names a user.
#include "user_map.h"

namespace mtacli {

std::string_view user_from_map(const BmiSystem &, std::string_view) { return {}; }

} // namespace mtacli
