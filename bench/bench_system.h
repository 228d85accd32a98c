// bench_system.h - the system context of the micro-benchmarks that reach
// no daemon (its HOST is never connected to).
//
// One for the whole program, made on first use and never freed: it must
// outlive every benchmark, and the process ends right after them.  A
// failure to make it ends the program, as no figure would mean anything.
#pragma once

#include <cstdlib>

#include "bmi_spamassassin.h"
#include "plugin_system.h"

inline BmiSystem *bench_system()
{
    static BmiSystem *const system = [] {
        auto made = testing_support::make_system({"HOST=127.0.0.1", "PORT=1"});
        if (!made)
            std::abort();
        return made.release();
    }();
    return system;
}
