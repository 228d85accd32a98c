// run_messages.cpp - the worker threads and the in-order hand-over.
#include "run_messages.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace bmicheck {
namespace {

constexpr auto kProgressTick = std::chrono::milliseconds(250);

class Batch {
public:
    Batch(std::vector<MessageJob> jobs, const JobRunner &run_job)
        : jobs_(std::move(jobs)), done_(jobs_.size()), run_job_(run_job)
    {
    }

    void work()
    {
        for (;;) {
            std::size_t index = next_.fetch_add(1);
            if (index >= jobs_.size())
                return;
            MessageOutcome outcome = run_one(jobs_[index]);
            jobs_[index] = MessageJob{};
            std::lock_guard lock(mutex_);
            done_[index] = std::move(outcome);
            ready_.notify_one();
        }
    }

    // Waits a little for the next outcome in order; empty when none came.
    std::optional<MessageOutcome> take(std::size_t index)
    {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, kProgressTick, [&] { return done_[index].has_value(); });
        if (!done_[index].has_value())
            return std::nullopt;
        std::optional<MessageOutcome> outcome = std::move(done_[index]);
        done_[index].reset();
        return outcome;
    }

    std::size_t size() const { return jobs_.size(); }

    // No job is started after this; those running finish.
    void stop() { next_.store(jobs_.size()); }

private:
    MessageOutcome run_one(const MessageJob &job)
    {
        try {
            return run_job_(job);
        } catch (const std::exception &error) {
            // Out of memory for a huge file: that message fails, the batch
            // goes on, and no exception ends the worker thread.
            MessageOutcome outcome;
            outcome.name = job.name;
            outcome.problem = std::string("cannot be checked: ") + error.what();
            return outcome;
        }
    }

    std::vector<MessageJob> jobs_;
    std::vector<std::optional<MessageOutcome>> done_;
    const JobRunner &run_job_;
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable ready_;
};

// Joins every worker on every path out.  Leaving early (an exception on
// the calling thread, or a thread that cannot start) stops the batch first,
// so the join waits for the messages in hand, not for the rest.  A thread
// destroyed unjoined would abort the program.
class Workers {
public:
    Workers(int count, Batch &batch) : batch_(batch)
    {
        try {
            threads_.reserve(static_cast<std::size_t>(count));
            for (int i = 0; i < count; i++)
                threads_.emplace_back([&batch] { batch.work(); });
        } catch (...) {
            stop_and_join();
            throw;
        }
    }
    ~Workers() { stop_and_join(); }
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

private:
    void stop_and_join()
    {
        batch_.stop(); // after a full run nothing is left to stop
        for (std::thread &thread : threads_)
            thread.join();
    }

    Batch &batch_;
    std::vector<std::thread> threads_;
};

} // namespace

BatchResult run_messages(std::vector<MessageJob> jobs, int threads, const MessageChecker &checker,
                         const std::function<void(const MessageOutcome &)> &emit, ProgressLine &progress)
{
    const JobRunner check = [&checker](const MessageJob &job) { return checker.check_job(job); };
    return run_messages(std::move(jobs), threads, check, emit, progress);
}

BatchResult run_messages(std::vector<MessageJob> jobs, int threads, const JobRunner &run_job,
                         const std::function<void(const MessageOutcome &)> &emit, ProgressLine &progress)
{
    BatchResult result;
    auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started); };
    Batch batch(std::move(jobs), run_job);
    result.latencies.reserve(batch.size());
    {
        std::size_t wanted = static_cast<std::size_t>(std::max(threads, 1));
        int count = static_cast<int>(std::min(wanted, batch.size()));
        Workers workers(count, batch);
        for (std::size_t index = 0; index < batch.size();) {
            if (std::optional<MessageOutcome> outcome = batch.take(index)) {
                emit(*outcome);
                result.tally.count(outcome->outcome);
                if (outcome->reached_plugin)
                    result.latencies.push_back(outcome->latency);
                index++;
            }
            progress.update(result.tally, elapsed());
        }
    }
    progress.clear();
    result.elapsed = elapsed();
    return result;
}

} // namespace bmicheck
