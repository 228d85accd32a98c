// run_messages.h - a batch of messages through one plug-in system, on one
// or more threads.
//
// Workers take the next job as they finish one; outcomes are handed to
// `emit` on the calling thread in input order, so --jobs 8 prints what
// --jobs 1 prints.  A job's memory is released as soon as it has run.
// `emit` clears the progress line first when it writes to the same
// terminal.
#pragma once

#include <functional>
#include <vector>

#include "message_check.h"
#include "progress_line.h"
#include "report.h"

namespace bmicheck {

struct BatchResult {
    Tally tally;
    std::vector<Duration> latencies;
    Duration elapsed{};
};

// What a worker does with one job; called on many threads at once.
using JobRunner = std::function<MessageOutcome(const MessageJob &)>;

BatchResult run_messages(std::vector<MessageJob> jobs, int threads, const JobRunner &run_job,
                         const std::function<void(const MessageOutcome &)> &emit, ProgressLine &progress);

// Each job checked by `checker`.
BatchResult run_messages(std::vector<MessageJob> jobs, int threads, const MessageChecker &checker,
                         const std::function<void(const MessageOutcome &)> &emit, ProgressLine &progress);

} // namespace bmicheck
