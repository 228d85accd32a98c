// load_run.cpp - the host threads, the block barrier and the samples.
#include "load_run.h"
#include "run_figures.h"

#include <time.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace load {
namespace {

using Clock = std::chrono::steady_clock;

// What the threads share.  `block_end` is written by the coordinator
// only while every thread waits at the barrier.
struct Shared {
    Shared(const hostkit::PluginCalls &calls, BmiSystem *system, const RunShape &shape)
        : calls(calls), system(system), message(make_message(shape.message_bytes)), gate(shape.threads + 1)
    {
    }

    const hostkit::PluginCalls &calls;
    BmiSystem *system;
    HostMessage message;
    // One place for each host thread and one for run_load; with any other count the barrier would
    // never open or would open early.
    std::barrier<> gate;
    std::atomic<long> next{0};
    long block_end = 0;
    // A plain bool is enough here, as with block_end: it is written before run_load arrives at the
    // gate and read only after the gate opens, and the barrier orders the two.
    bool finished = false;
    std::atomic<long> failures{0};
    std::atomic<long long> host_cpu_ns{0}; // of the block under way
    std::mutex first_lock;
    std::optional<FirstFailure> first;
};

// Failures arrive in any order, so the lowest message number wins rather than the first to take
// the lock: if 7 is noted and then 5, 5 replaces it, and a later 6 changes nothing.
void note_failure(Shared &shared, long number, hostkit::CallFailure &&failure)
{
    shared.failures.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(shared.first_lock);
    if (!shared.first || number < shared.first->message)
        shared.first = FirstFailure{number, failure.call, failure.code, std::move(failure.text)};
}

// Each block passes the gate twice, matching the two waits in run_load. The last pass uses only
// the first wait, so `finished` must be checked right after it.
void host_thread(Shared &shared)
{
    for (;;) {
        shared.gate.arrive_and_wait(); // the block starts
        if (shared.finished)
            return;
        const long long cpu_start = thread_cpu_ns();
        const long end = shared.block_end;
        // Numbers count from 0 across the whole run. With 4 threads and a block end of 20000, each
        // thread leaves the loop on a number of its own from 20000 to 20003, which it does not
        // send.
        for (long number = shared.next.fetch_add(1); number < end; number = shared.next.fetch_add(1)) {
            hostkit::CallFailure failure = run_message(shared.calls, shared.system, shared.message);
            if (failure.call != nullptr)
                note_failure(shared, number + 1, std::move(failure));
        }
        // Added before the end barrier, which makes every thread's share visible to run_load; the
        // relaxed order relies on that.
        shared.host_cpu_ns.fetch_add(thread_cpu_ns() - cpu_start, std::memory_order_relaxed);
        shared.gate.arrive_and_wait(); // the block is done
    }
}

double seconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

// `shape.interval` must be above 0, or `done` would never advance. With no messages to send, the
// result has the first census and no samples.
RunResult run_load(const hostkit::PluginCalls &calls, BmiSystem *system, const CannedDaemon &daemon,
                   const RunShape &shape, const std::function<void(const Sample &, const RunResult &)> &on_sample)
{
    RunResult result;
    result.before = take_census(daemon.port());
    Shared shared(calls, system, shape);
    std::vector<std::thread> threads;
    for (int i = 0; i < shape.threads; i++)
        threads.emplace_back([&shared] { host_thread(shared); });

    long done = 0;
    while (done < shape.messages) {
        // The last block may be shorter: 50000 messages at an interval of 20000 run as 20000,
        // 20000 and 10000.
        const long block = std::min(shape.interval, shape.messages - done);
        shared.block_end = done + block;
        const CannedDaemon::Counts daemon_before = daemon.counts();
        const Clock::time_point started = Clock::now();
        // Reset while no thread is inside a block, so nothing of the previous block is carried
        // over.
        shared.host_cpu_ns.store(0);
        shared.gate.arrive_and_wait();
        shared.gate.arrive_and_wait();
        const Clock::time_point ended = Clock::now();
        const CannedDaemon::Counts daemon_after = daemon.counts();
        // A thread that overshot the block's end took a number and left it;
        // the next block starts exactly at its own first number.
        shared.next.store(done + block);
        done += block;

        Sample sample;
        sample.messages = done;
        sample.block = block;
        sample.seconds = seconds_between(started, ended);
        sample.wall_us = sample.seconds * 1e6 / static_cast<double>(block);
        // For example, 20000 messages in 2 s on 4 threads give a wall_us of 100 and a thread_us of
        // 400.
        sample.thread_us = sample.wall_us * shape.threads;
        sample.host_cpu_us = static_cast<double>(shared.host_cpu_ns.load()) / 1e3 / static_cast<double>(block);
        sample.failures = shared.failures.load();
        const double daemon_cpu = std::chrono::duration<double>(daemon_after.cpu - daemon_before.cpu).count();
        // A share of all workers together: 3 s of CPU time over a 2 s block with 6 workers is
        // 0.25.
        sample.daemon_busy = daemon_cpu / (sample.seconds * daemon.workers());
        sample.census = take_census(daemon.port());
        {
            std::lock_guard lock(shared.first_lock);
            result.first_failure = shared.first;
        }
        result.failures = sample.failures;
        result.samples.push_back(sample);
        on_sample(sample, result);
    }
    // Set before the arrival that releases the threads, so that they return instead of starting
    // another block; the joins then end their use of `shared`, which lives on this stack.
    shared.finished = true;
    shared.gate.arrive_and_wait();
    for (std::thread &thread : threads)
        thread.join();
    return result;
}

} // namespace load
