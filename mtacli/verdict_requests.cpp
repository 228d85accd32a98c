// verdict_requests.cpp - the requests of several groups, side by side.
#include "verdict_requests.h"

#include "answer.h"
#include "connection.h"
#include "debug_gate.h"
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
// named, and every connection the message still holds goes.
BmiError fail_groups(BmiMessage &message, const BmiMessage &failed, BmiError code)
{
    if (logs_progress(*message.system))
        debug_write_line("SpamAssassin request for user %s failed\n", shown_user(failed));
    for_each_verdict(message, [](BmiMessage &verdict) { adopt_connection(verdict).reset(); });
    return code;
}

} // namespace

BmiError send_verdict_requests(BmiMessage &message)
{
    if (message.next_verdict == nullptr)
        return send_message(&message);
    const BmiSystem &system = *message.system;
    const bool verbose = logs_progress(system);
    const zel_deadline phase_end = deadline_after(monotonic_nanoseconds(), system.connect_timeout);
    for (BmiMessage *verdict = &message; verdict != nullptr; verdict = verdict->next_verdict) {
        if (verbose)
            debug_write_line("Connecting the SpamAssassin request for user %s\n", shown_user(*verdict));
        if (const BmiError failed = connect_verdict_request(message, *verdict, phase_end); failed != 0)
            return fail_groups(message, *verdict, failed);
    }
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
