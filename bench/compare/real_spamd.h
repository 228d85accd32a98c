// real_spamd.h - the plug-in and spamc against a real spamd: what share of
// the CPU a message costs on the mail server's side, next to the daemon's.
//
// For each concurrency (messages at once) the plug-in (dlopen, the host's
// calling order, one system shared by the threads) and spamc (started per
// message) each send `real_messages` messages, taken in turn from the
// given files, read as bmicheck reads them, so both send the same bytes.
// Measured per run: messages per second; the client's CPU per message
// (user and system: the plug-in's threads from RUSAGE_THREAD, spamc's
// processes from wait4 plus the threads that started them); and spamd's
// CPU over the run, from /proc/<pid>/stat of its parent (whose children's
// times arrive there as they are reaped) and of each live child.
//
// Exit status: 0 every message had its answer, 1 some failed, 2 start-up
// error.
#pragma once

#include "compare_options.h"

namespace compare {

int run_real_spamd(const CompareOptions &options);

} // namespace compare
