// metrics_options.h - reading --metrics at the command line.
#pragma once

#include <string>

#include "milter_options.h"

namespace bmimilter {

// --metrics ADDRESS:PORT: refused when it cannot be read
// (metrics_address.h) and in a bmimilter built without what it needs.
std::string take_metrics_address(MilterOptions &options, const hostkit::TakenOption &taken);

// What the options say together that each alone does not: a token file
// without --metrics.  Empty when they agree.
std::string metrics_usage_error(const MilterOptions &options);

} // namespace bmimilter
