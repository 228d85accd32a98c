// load_run.h - messages back to back at full speed on N host threads
// sharing one system, measured in blocks.
//
// The run is cut into blocks of `interval` messages.  Inside a block every
// thread takes the next message number and sends it until the block's
// count is reached; between blocks all threads wait at a barrier while the
// sample is taken, so the census sees no connection in flight and the
// counting never lands in a block's time.  A block's time runs from its
// start barrier to its end barrier; the host threads' CPU time is each
// thread's own clock (CLOCK_THREAD_CPUTIME_ID) over the same span, so it
// holds the plug-in, the host layer and their system calls, and nothing
// of the canned daemon's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "canned_daemon.h"
#include "host_message.h"
#include "process_census.h"

namespace load {

struct RunShape {
    long messages = 200000;
    int threads = 1;
    std::size_t message_bytes = 4096;
    long interval = 20000;
};

struct FirstFailure {
    long message = 0; // its number in the run, from 1
    std::string call;
    BmiError code = 0;
    std::string text;
};

struct Sample {
    long messages = 0;      // so far
    long block = 0;         // in this block
    double seconds = 0;     // the block's wall time
    double thread_us = 0;   // wall time x threads / messages: one message's cost on one thread
    double wall_us = 0;     // wall time / messages
    double host_cpu_us = 0; // the host threads' CPU time (user and system) / messages: the plug-in's cost
    long failures = 0;      // so far
    double daemon_busy = 0; // the daemon threads' CPU time over their wall time in the block
    Census census;
};

struct RunResult {
    Census before; // taken before the first message
    std::vector<Sample> samples;
    long failures = 0;
    std::optional<FirstFailure> first_failure;
};

RunResult run_load(const hostkit::PluginCalls &calls, BmiSystem *system, const CannedDaemon &daemon,
                   const RunShape &shape, const std::function<void(const Sample &, const RunResult &)> &on_sample);

} // namespace load
