// message_check.h - one message through the plug-in, in the host's
// calling order, from bmiInitMessage to bmiFreeMessage.
//
// Every call's result is checked; the first one that fails ends the
// message (bmiFreeMessage still runs) and is reported by name, code and
// the text from bmiCreateStrFromError.  The header and the body are handed
// over in pieces of hostkit::kChunkBytes.  The latency is measured on the
// monotonic clock from just before bmiInitMessage to just after
// bmiFreeMessage.  Safe to use from many threads at once with one
// BmiSystem: each check has its own message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "calling_order.h"
#include "latency_stats.h"
#include "message_source.h"
#include "verdict_reading.h"

namespace bmicheck {

// A verdict as the kit reads it, judged by the plug-in's own rule.
struct VerdictReport : hostkit::VerdictRead {
    bool spam = false;
};

// learned and known are --learn's: spamd changed its database, or knew
// the message already (or it was sent once already in this run).
enum class Outcome { ham, spam, failed, learned, known };

struct MessageOutcome {
    std::string name;
    Outcome outcome = Outcome::failed;
    std::string problem;          // the input could not be checked (then no call was made)
    hostkit::CallFailure failure; // the first call that failed, its code and the plug-in's text
    std::vector<VerdictReport> verdicts;
    // Each verdict's user is worth showing: there are several verdicts, or
    // the one there is was judged for another user than USERNAME.
    bool shows_users = false;
    std::string duplicate_of;    // --learn: the input of this run that had the same Message-ID
    bool reached_plugin = false; // false for an input that was never sent
    Duration latency{};
};

// Bounds on the verdict and recipient walks, against a plug-in whose
// list never ends.
inline constexpr int kMaxVerdicts = 64;
inline constexpr std::size_t kMaxRecipients = 100000;

class MessageChecker {
public:
    // `username`: USERNAME of the options file, against which a single
    // verdict's user is shown; none shows users only for several verdicts.
    MessageChecker(const hostkit::PluginCalls &calls, BmiSystem *system, hostkit::Envelope envelope,
                   std::string field_prefix, std::optional<std::string> username = std::nullopt)
        : calls_(calls), system_(system), envelope_(std::move(envelope)), field_prefix_(std::move(field_prefix)),
          username_(std::move(username))
    {
    }

    MessageOutcome check(std::string name, const WireMessage &message) const;
    // Loads the job's bytes first; an input problem becomes a failed outcome.
    MessageOutcome check_job(const MessageJob &job) const;

private:
    void read_verdicts(hostkit::MessageCalls &message, MessageOutcome &outcome) const;

    const hostkit::PluginCalls &calls_;
    BmiSystem *system_;
    hostkit::Envelope envelope_;
    std::string field_prefix_;
    std::optional<std::string> username_;
};

} // namespace bmicheck
