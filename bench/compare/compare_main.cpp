// compare_main.cpp - mtacli_compare: what the plug-in costs next to the
// least a client can do, and next to spamc started per message.
//
// The default mode compares the three against a canned daemon in this
// process (canned_compare.h); --real-spamd runs the plug-in and spamc
// against a running spamd (real_spamd.h).  --count-pass is the child that
// the system call count runs under perf (or strace).
#include "canned_compare.h"
#include "compare_options.h"
#include "real_spamd.h"

int main(int argc, char **argv)
{
    compare::CompareOptions options;
    if (const int status = compare::parse_options(argc, argv, &options); status != 0)
        return status < 0 ? 0 : status;
    switch (options.mode) {
    case compare::Mode::count_pass:
        return compare::count_pass(options);
    case compare::Mode::real_spamd:
        return compare::run_real_spamd(options);
    case compare::Mode::canned:
        break;
    }
    return compare::run_canned_compare(options);
}
