// message_learn.h - one message taught to spamd through the plug-in
// (bmicheck --learn): the host's calling order up to the body, then
// bmiTellMessage in place of bmiEndBody and bmiEndMessage.
//
// Within one run a Message-ID goes to spamd once: the first job to reach
// it sends it, and a later one with the same Message-ID is counted as
// already known, naming the first, without a request.  A message without
// a Message-ID is always sent.  Safe to use from many threads at once
// with one BmiSystem.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "learning_user.h"
#include "message_check.h"

namespace bmicheck {

class MessageLearner {
public:
    MessageLearner(const hostkit::PluginCalls &calls, BmiSystem *system, hostkit::Envelope envelope, BmiTellClass what,
                   LearningUsers users)
        : calls_(calls), system_(system), envelope_(std::move(envelope)), what_(what), users_(std::move(users))
    {
    }

    // learned, known or failed; loads the job's bytes first, and an input
    // problem becomes a failed outcome.
    MessageOutcome learn_job(const MessageJob &job) const;

private:
    // The name of the job that claimed `id` before `name`; empty when
    // `name` claims it now.
    std::string claim(const std::string &id, const std::string &name) const;

    const hostkit::PluginCalls &calls_;
    BmiSystem *system_;
    hostkit::Envelope envelope_;
    BmiTellClass what_;
    LearningUsers users_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, std::string> claimed_; // Message-ID -> the job that sends it
};

} // namespace bmicheck
