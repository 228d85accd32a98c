// verdict_requests.cpp - the requests of several groups, side by side.
#include "verdict_requests.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "answer.h"
#include "connection.h"
#include "counters.h"
#include "debug_gate.h"
#include "in_flight.h"
#include "submit.h"
#include "time_budget.h"
#include "user_groups.h"

namespace mtacli {
namespace {

// How the log names a group's user: spamd's default user for none.
const char *shown_user(const BmiMessage &verdict)
{
    return verdict.user.length > 0 ? verdict.user.body : "(no User line)";
}

// The failed step has logged its line and left its text; the user is
// named, and every connection the message still holds goes, each
// request ended, so that its MAX_IN_FLIGHT slot is free at once, not when
// the host frees the message.
BmiError fail_groups(BmiMessage &message, const BmiMessage &failed, BmiError code)
{
    if (logs_progress(*message.system))
        debug_write_line("SpamAssassin request for user %s failed\n", shown_user(failed));
    for_each_verdict(message, [](BmiMessage &verdict) {
        adopt_connection(verdict).reset();
        count_request_end(verdict, RequestEnd::abandoned);
    });
    return code;
}

// The groups' connects.  Without MAX_IN_FLIGHT, each in turn.  Under it a
// message holds its slots while it connects the rest, so a message that
// waited for a slot holding others could wait for one that another such
// message holds, and that one for its: each group takes a slot only where
// one is free, and when one finds every daemon at its bound the message
// lets all its connections go and looks again, holding nothing, until
// IN_FLIGHT_WAIT has gone.
BmiError connect_groups(BmiMessage &message, zel_deadline phase_end, bool verbose)
{
    const BmiSystem &system = *message.system;
    const bool bounded = bounds_in_flight(system);
    const int64_t started = monotonic_nanoseconds();
    const zel_deadline wait_end =
        stricter(phase_end, started + static_cast<int64_t>(system.in_flight_wait) * 1'000'000);
    for (;;) {
        BmiMessage *verdict = &message;
        BmiError failed = 0;
        for (; verdict != nullptr; verdict = verdict->next_verdict) {
            if (verbose)
                debug_write_line("Connecting the SpamAssassin request for user %s\n", shown_user(*verdict));
            failed = connect_verdict_request(message, *verdict, phase_end, !bounded);
            if (failed != 0)
                break;
        }
        if (failed == 0)
            return 0;
        if (!bounded || failed != static_cast<BmiError>(EBUSY))
            return fail_groups(message, *verdict, failed);
        for_each_verdict(message, [](BmiMessage &held) {
            adopt_connection(held).reset();
            withdraw_request(held);
        });
        const zel_deadline now = monotonic_nanoseconds();
        if (now >= wait_end) {
            note_every_daemon_at_bound(system, now - started);
            return fail_groups(message, *verdict, failed);
        }
        const timespec pause{0, static_cast<long>(std::min<int64_t>(kInFlightPollNs, wait_end - now))};
        nanosleep(&pause, nullptr);
    }
}

} // namespace

BmiError send_verdict_requests(BmiMessage &message)
{
    if (message.next_verdict == nullptr)
        return send_message(&message);
    const BmiSystem &system = *message.system;
    const bool verbose = logs_progress(system);
    const zel_deadline phase_end = deadline_after(monotonic_nanoseconds(), system.connect_timeout);
    if (const BmiError failed = connect_groups(message, phase_end, verbose); failed != 0)
        return failed;
    const zel_deadline answer_by = deadline_after(monotonic_nanoseconds(), system.timeout);
    for_each_verdict(message, [answer_by](BmiMessage &verdict) { verdict.answer_by = answer_by; });
    for (BmiMessage *verdict = &message; verdict != nullptr; verdict = verdict->next_verdict) {
        if (verbose)
            debug_write_line("Sending the SpamAssassin request for user %s\n", shown_user(*verdict));
        if (const BmiError failed = send_verdict_request(message, *verdict); failed != 0)
            return fail_groups(message, *verdict, failed);
    }
    return 0;
}

BmiError read_verdict_answers(BmiMessage &message)
{
    if (message.next_verdict == nullptr)
        return read_check_answer(message, message);
    for (BmiMessage *verdict = &message; verdict != nullptr; verdict = verdict->next_verdict) {
        if (logs_progress(*message.system))
            debug_write_line("Reading the SpamAssassin answer for user %s\n", shown_user(*verdict));
        // Every connection was open when the first was: bmiEndBody opens
        // all or none, and this call closes all.
        if (verdict->tcp_sd < 0)
            return fail_groups(message, *verdict, BMI_E_BAD_ARGUMENT);
        if (const BmiError failed = read_check_answer(message, *verdict); failed != 0)
            return fail_groups(message, *verdict, failed);
    }
    return 0;
}

} // namespace mtacli
