// milter_figures.h - what bmimilter counts of its own work: messages by
// what became of them, the time their checks took, milter sessions and
// messages open, and reloads.
//
// Every figure is a relaxed atomic: the callbacks of many libmilter
// threads add to them and a scrape reads them (metrics_exposition.h) with
// no lock between.  Counting costs a message a few atomic additions,
// whether or not --metrics serves them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bmimilter {

// What became of a message: its action and, for a skipped or failed one,
// why, as a few fixed words (label values must not grow with the mail).
enum class MessageAction { passed, tagged, quarantined, rejected, discarded, skipped, failed };
enum class OutcomeReason {
    none,
    authenticated, // skipped: the client authenticated (--skip-authenticated)
    network,       // skipped: the client is in --skip-networks
    size,          // skipped: larger than --skip-larger-than
    connect,       // failed: no daemon took the connect
    exchange,      // failed: a daemon took it, then the request or the answer failed
    plugin,        // failed: before any connect, or no usable verdict
};
inline constexpr std::size_t kMessageActions = 7;
inline constexpr std::size_t kOutcomeReasons = 7;

struct MessageOutcome {
    MessageAction action = MessageAction::passed;
    OutcomeReason reason = OutcomeReason::none;
    bool operator==(const MessageOutcome &) const = default;
};

std::string_view action_label(MessageAction action);
std::string_view reason_label(OutcomeReason reason); // "" for none

// The skip reason of message_skip.h as its fixed word.
OutcomeReason skip_reason_of(std::string_view skip_text);

// Upper bounds of the check-time histogram, in seconds; one more bucket
// counts the rest.
inline constexpr std::array<double, 12> kCheckSecondsBounds{0.005, 0.01, 0.025, 0.05, 0.1,  0.25,
                                                            0.5,   1.0,  2.5,   5.0,  10.0, 30.0};

struct MilterFigures {
    std::atomic<uint64_t> messages[kMessageActions][kOutcomeReasons]{};
    // Each on its own, not cumulative; their sum is the count of checks.
    std::atomic<uint64_t> check_buckets[kCheckSecondsBounds.size() + 1]{};
    std::atomic<uint64_t> check_microseconds{0};
    std::atomic<int64_t> sessions_open{0};
    std::atomic<uint64_t> sessions{0};
    std::atomic<int64_t> messages_open{0};
    std::atomic<uint64_t> reloads_succeeded{0};
    std::atomic<uint64_t> reloads_failed{0};

    // A message ended; `check` is the plug-in's time for one it checked.
    void message_ended(MessageOutcome outcome, std::optional<std::chrono::microseconds> check);
    void reloaded(bool succeeded);
};

// Held by a milter session for its life: counts it open, and once in all.
class SessionCounted {
public:
    explicit SessionCounted(MilterFigures &figures) : figures_(figures)
    {
        figures_.sessions.fetch_add(1, std::memory_order_relaxed);
        figures_.sessions_open.fetch_add(1, std::memory_order_relaxed);
    }
    ~SessionCounted() { figures_.sessions_open.fetch_sub(1, std::memory_order_relaxed); }
    SessionCounted(const SessionCounted &) = delete;
    SessionCounted &operator=(const SessionCounted &) = delete;

private:
    MilterFigures &figures_;
};

// Held by a message from its envelope sender to its end or abort: counts
// it open.
class MessageCounted {
public:
    explicit MessageCounted(MilterFigures &figures) : figures_(figures)
    {
        figures_.messages_open.fetch_add(1, std::memory_order_relaxed);
    }
    ~MessageCounted() { figures_.messages_open.fetch_sub(1, std::memory_order_relaxed); }
    MessageCounted(const MessageCounted &) = delete;
    MessageCounted &operator=(const MessageCounted &) = delete;

private:
    MilterFigures &figures_;
};

} // namespace bmimilter
