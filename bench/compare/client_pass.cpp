// client_pass.cpp - a start latch, an atomic counter, joined threads.
#include "client_pass.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace compare {
namespace {

using Clock = std::chrono::steady_clock;

// Times a fixed number of calls spread over several threads. run_pass() starts the workers, waits
// on one latch until all are running, releases them through a second and joins them. The workers
// share an atomic counter that hands out the messages, but each writes to its own tally, and the
// sums are taken after the joins, so no lock is needed. A failed getrusage() counts as zero CPU
// time.
double thread_cpu_seconds()
{
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return 0;
    auto seconds = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct ThreadTally {
    long failures = 0;
    double cpu = 0;
    double extra_cpu = 0;
};

} // namespace

PassResult run_pass(int threads, long messages, const OneMessage &one_message, const load::CannedDaemon *daemon)
{
    std::atomic<long> next{0};
    // The extra one is this thread's own arrival: with 4 workers the latch starts at 5.
    std::latch ready(threads + 1);
    std::latch go(1);
    std::vector<ThreadTally> tallies(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            ThreadTally &tally = tallies[t];
            ready.count_down();
            go.wait();
            const double cpu_before = thread_cpu_seconds();
            // fetch_add() returns the old value, so 3 messages on 2 threads run for 0, 1 and 2,
            // while 3 and 4 end the loops.
            while (next.fetch_add(1, std::memory_order_relaxed) < messages)
                if (!one_message(t, &tally.extra_cpu))
                    tally.failures++;
            tally.cpu = thread_cpu_seconds() - cpu_before;
        });
    ready.arrive_and_wait();
    const load::CannedDaemon::Counts daemon_before = daemon ? daemon->counts() : load::CannedDaemon::Counts{};
    const Clock::time_point started = Clock::now();
    go.count_down();
    for (std::thread &worker : workers)
        worker.join();
    const Clock::time_point ended = Clock::now();

    PassResult result;
    result.messages = messages;
    result.seconds = std::chrono::duration<double>(ended - started).count();
    for (const ThreadTally &tally : tallies) {
        result.failures += tally.failures;
        result.client_cpu += tally.cpu;
        result.extra_cpu += tally.extra_cpu;
    }
    if (daemon != nullptr && result.seconds > 0) {
        const load::CannedDaemon::Counts daemon_after = daemon->counts();
        const double daemon_cpu = std::chrono::duration<double>(daemon_after.cpu - daemon_before.cpu).count();
        // 6 CPU seconds in 2 seconds of wall time on 6 threads give 0.5.
        result.daemon_busy = daemon_cpu / (result.seconds * daemon->workers());
        result.daemon_broken = static_cast<long>(daemon_after.broken() - daemon_before.broken());
    }
    return result;
}

} // namespace compare
