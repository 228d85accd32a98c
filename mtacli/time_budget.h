// time_budget.h - one time budget per message, as arithmetic alone.
//
// A message's exchange with the daemon has two phases, and each takes one
// deadline when it starts:
//  - the connect: every attempt of the pool, through SOCKS the connect to
//    the SOCKS server and its handshake, ends within CONNECT_TIMEOUT of the
//    phase's start;
//  - the request and the whole answer end within TIMEOUT of the end of the
//    connect: bmiEndBody sends by that deadline and keeps it in the
//    message, and bmiEndMessage reads by what is left of it.
// Every call inside a phase is handed the time left, never a fresh
// time-out, so a message takes at most CONNECT_TIMEOUT + TIMEOUT however
// many daemons it tries and however the peers pace their bytes (curl's
// Curl_timeleft keeps one budget the same way).  0 or less is no bound.
//
// Within the connect, each attempt gets an even share of what is left
// among itself and the daemons still to try after it, the last attempt
// all of it (curl shares a connect among the addresses of a name in the
// same spirit): a daemon that does not answer cannot use up the time of
// those behind it, a daemon that refuses at once leaves its share to the
// rest, and the phase still ends in time.
//
// Deadlines are zel_deadline values (nanoseconds on the monotonic clock,
// ZEL_NO_DEADLINE for none); the functions take the present as an
// argument, so they are tested without waiting.
#pragma once

#include <chrono>
#include <cstdint>

#include "mtahost.h"

namespace mtacli {

inline constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

// The present on the clock deadlines are taken on.
inline zel_deadline monotonic_nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// `seconds` after `start`; no bound for 0 or less.  An int32_t of seconds
// from any point of a running system's clock stays far inside int64_t.
constexpr zel_deadline deadline_after(zel_deadline start, int32_t seconds)
{
    return seconds > 0 ? start + static_cast<int64_t>(seconds) * kNanosecondsPerSecond : ZEL_NO_DEADLINE;
}

// The stricter of two deadlines.
constexpr zel_deadline stricter(zel_deadline a, zel_deadline b) { return a < b ? a : b; }

// The deadline of one connect attempt made at `now` in a connect phase
// that ends at `phase_end`, with `daemons_after` daemons still to try
// after it: its even share of the time left, all of it for the last.
// Once the phase is over, its end (a connect that completes at once still
// succeeds; one that has to wait fails at once).
constexpr zel_deadline attempt_deadline(zel_deadline now, zel_deadline phase_end, int daemons_after)
{
    if (phase_end == ZEL_NO_DEADLINE || daemons_after <= 0 || now >= phase_end)
        return phase_end;
    return stricter(phase_end, now + (phase_end - now) / (static_cast<int64_t>(daemons_after) + 1));
}

} // namespace mtacli
