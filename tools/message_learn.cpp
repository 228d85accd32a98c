// message_learn.cpp - a message through the calling order to
// bmiTellMessage.
#include "message_learn.h"

#include <chrono>
#include <optional>

#include "message_id.h"

namespace bmicheck {

// Teaches one job's message to spamd and sorts out repeats within a run. learn_job loads the
// bytes, puts them in wire form and, when there is a Message-ID, asks claim whether another job
// holds it. The claim map is shared by the threads and touched under the mutex alone; the plug-in
// calls run outside that lock.
std::string MessageLearner::claim(const std::string &id, const std::string &name) const
{
    std::lock_guard lock(mutex_);
    // emplace leaves an existing entry as it is, so lookup and claim are one step under the lock.
    const auto [it, inserted] = claimed_.emplace(id, name);
    return inserted ? std::string() : it->second;
}

MessageOutcome MessageLearner::learn_job(const MessageJob &job) const
{
    MessageOutcome outcome;
    outcome.name = job.name;
    LoadedMessage loaded = load_message(job);
    if (!loaded.problem.empty()) {
        outcome.problem = std::move(loaded.problem);
        return outcome;
    }
    const WireMessage wire = to_wire(loaded.raw, job.from_mbox);
    loaded = {};
    if (const std::string id = message_id(wire.header()); !id.empty()) {
        outcome.duplicate_of = claim(id, job.name);
        if (!outcome.duplicate_of.empty()) {
            outcome.outcome = Outcome::known;
            return outcome;
        }
    }
    const std::optional<std::string> user = learning_user(users_, calls_, system_, envelope_);
    outcome.reached_plugin = true;
    const auto started = std::chrono::steady_clock::now();
    BmiBool changed = BMI_FALSE;
    {
        // The inner block destroys the message before the clock is read again, so its clean-up
        // counts towards the latency.
        hostkit::MessageCalls message(calls_, system_);
        hostkit::hand_over_content(message, envelope_, {wire.header(), wire.body()});
        message.tell(what_, user ? user->c_str() : nullptr, &changed);
        outcome.failure = message.failure();
        if (!message.failed())
            outcome.outcome = changed == BMI_TRUE ? Outcome::learned : Outcome::known;
    }
    outcome.latency = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
    return outcome;
}

} // namespace bmicheck
