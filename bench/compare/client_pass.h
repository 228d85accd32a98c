// client_pass.h - a fixed number of messages on N threads at full speed,
// timed from the moment every thread is ready to the last one's end.
//
// Each thread takes the next message number and calls `one_message` until
// the count is reached; thread start-up is outside the time.  Each thread
// reads its own CPU time (getrusage RUSAGE_THREAD) before and after, so
// `client_cpu` is what the client threads spent, user and system; work a
// call adds through child processes is the caller's to add (`extra_cpu`).
// With a canned daemon, its threads' CPU over the pass gives its busy
// share.
#pragma once

#include <functional>

#include "canned_daemon.h"

namespace compare {

struct PassResult {
    long messages = 0;
    long failures = 0;
    double seconds = 0;
    double client_cpu = 0;  // seconds, all client threads
    double extra_cpu = 0;   // seconds reported by one_message (a child's CPU)
    double daemon_busy = 0; // canned daemon CPU / (wall x its threads); 0 without one
    long daemon_broken = 0; // connections the canned daemon lost during the pass
    double per_second() const { return seconds > 0 ? messages / seconds : 0; }
};

// `one_message(thread)` returns false for a failed message and may add a
// child's CPU seconds to `*extra_cpu` (its own thread's total).
using OneMessage = std::function<bool(int thread, double *extra_cpu)>;

PassResult run_pass(int threads, long messages, const OneMessage &one_message,
                    const load::CannedDaemon *daemon = nullptr);

} // namespace compare
