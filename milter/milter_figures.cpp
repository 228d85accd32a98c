// milter_figures.cpp - the labels of an outcome, and counting one.
#include "milter_figures.h"

namespace bmimilter {

// Turns the two parts of an outcome into the fixed words used as labels, and adds finished
// messages and reloads to atomic counters. Both label tables are indexed by the enumerator's
// number, so they must keep the order of the enums in the header. The counters are updated one by
// one, so a concurrent reader can see a message counted before its check time.
std::string_view action_label(MessageAction action)
{
    constexpr std::string_view kLabels[kMessageActions] = {"passed",    "tagged",  "quarantined", "rejected",
                                                           "discarded", "skipped", "failed"};
    return kLabels[static_cast<std::size_t>(action)];
}

std::string_view reason_label(OutcomeReason reason)
{
    constexpr std::string_view kLabels[kOutcomeReasons] = {"",        "authenticated", "network", "size",
                                                           "connect", "exchange",      "plugin"};
    return kLabels[static_cast<std::size_t>(reason)];
}

// Matches only the start of the text, so these prefixes must stay in step with the wording
// message_skip.h gives.
OutcomeReason skip_reason_of(std::string_view skip_text)
{
    if (skip_text.starts_with("authenticated"))
        return OutcomeReason::authenticated;
    if (skip_text.starts_with("client in"))
        return OutcomeReason::network;
    if (skip_text.starts_with("larger than"))
        return OutcomeReason::size;
    return OutcomeReason::none;
}

void MilterFigures::message_ended(MessageOutcome outcome, std::optional<std::chrono::microseconds> check)
{
    messages[static_cast<std::size_t>(outcome.action)][static_cast<std::size_t>(outcome.reason)].fetch_add(
        1, std::memory_order_relaxed);
    if (!check)
        return;
    const double seconds = static_cast<double>(check->count()) / 1e6;
    // Bounds are inclusive: 5 ms lands in bucket 0, 30 ms in bucket 3 (up to 0.05), and over 30 s
    // in the extra last one.
    std::size_t bucket = 0;
    while (bucket < kCheckSecondsBounds.size() && seconds > kCheckSecondsBounds[bucket])
        bucket++;
    check_buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    // A negative time adds 0, as the unsigned cast would otherwise wrap to a huge sum.
    check_microseconds.fetch_add(static_cast<uint64_t>(check->count() > 0 ? check->count() : 0),
                                 std::memory_order_relaxed);
}

void MilterFigures::reloaded(bool succeeded)
{
    (succeeded ? reloads_succeeded : reloads_failed).fetch_add(1, std::memory_order_relaxed);
}

} // namespace bmimilter
