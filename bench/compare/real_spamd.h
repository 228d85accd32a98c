// real_spamd.h - the plug-in and spamc against a real spamd.
#pragma once

#include "compare_options.h"

namespace compare {

int run_real_spamd(const CompareOptions &options);

} // namespace compare
