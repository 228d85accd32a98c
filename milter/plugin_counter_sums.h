// plugin_counter_sums.h - the plug-in's counters across SIGHUP reloads.
//
// Each reload starts a new plug-in system, whose counters start at 0,
// while messages in flight finish on the old one.  So that what a scrape
// shows only grows, bmimilter follows every system it has started until
// the system is freed: a scrape sums the figures of the systems alive
// (bmiCopyCounters) and the final figures of those gone, daemon by daemon
// by the daemon's name ("127.0.0.1:783").  A system's final figures are
// taken as it is freed, when no message holds it any more, so nothing a
// message counted is lost.  The figures of now (in flight, marked down,
// a certificate's end) are the live systems' alone.
//
// The lock is taken by a scrape, a reload and the free of a system, never
// by a message.  A plug-in without bmiCopyCounters (older than 1.3.0) has
// no figures: `known` is false.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bmi_spamassassin.h"
#include "plugin_loader.h"

namespace bmimilter {

struct PluginFigures {
    bool known = false; // the plug-in copies its counters out
    uint64_t messages_unconnected = 0;
    std::vector<BmiDaemonCounters> daemons; // in the order they were first seen; `shown` names each
};

// Adds the figures of `from` into `into`: every count, and with `now` also
// the figures of now.
void add_figures(BmiDaemonCounters &into, const BmiDaemonCounters &from, bool now);

class PluginCounterSums;

// Member of a ServedSystem, declared after its system so that it goes
// first: its end hands the system's final figures to the sums.
class FollowedSystem {
public:
    FollowedSystem() = default;
    ~FollowedSystem();
    FollowedSystem(const FollowedSystem &) = delete;
    FollowedSystem &operator=(const FollowedSystem &) = delete;
    // A moved one hands over the duty; a ServedSystem is moved only
    // before it is served, in practice.
    FollowedSystem(FollowedSystem &&other) noexcept
        : sums_(std::exchange(other.sums_, nullptr)), copy_(other.copy_), system_(other.system_)
    {
    }
    FollowedSystem &operator=(FollowedSystem &&) = delete;

private:
    friend class PluginCounterSums;
    PluginCounterSums *sums_ = nullptr;
    decltype(&bmiCopyCounters) copy_ = nullptr;
    const BmiSystem *system_ = nullptr;
};

class PluginCounterSums {
public:
    // Follow `system` (copied out with `copy`, which may be null) until
    // `followed` ends, which must be before `system` is freed.
    void follow(FollowedSystem &followed, decltype(&bmiCopyCounters) copy, const BmiSystem *system);
    PluginFigures figures() const;

private:
    friend class FollowedSystem;
    struct Live {
        decltype(&bmiCopyCounters) copy;
        const BmiSystem *system;
    };
    void retire(const Live &gone);

    mutable std::mutex mutex_;
    std::vector<Live> live_;
    PluginFigures retired_;
};

} // namespace bmimilter
