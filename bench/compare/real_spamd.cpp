// real_spamd.cpp - not yet.
#include "real_spamd.h"

#include <cstdio>

namespace compare {

int run_real_spamd(const CompareOptions &) {
    std::fprintf(stderr, "mtacli_compare: --real-spamd is not built yet\n");
    return 2;
}

} // namespace compare
