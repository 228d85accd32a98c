// verdict.cpp - what the host reads back: the verdict, its destination,
// its recipients and a copy of its line; and the calls that are accepted
// without effect or not supported at all.
//
// A message has a verdict per group of recipients that share a spamd
// user (user_groups.h): the message itself, the only one without
// USER_BY_RECIPIENT, then the records linked from it, each covering its
// own recipients.  Every call below reads one verdict alone, so it works
// alike on each; a recipient's node points back at the message, whose
// system every verdict shares.  The verdict is spam when the daemon's result, which
// follows the field prefix in the verdict line, starts with a capital T
// (its "True").  The destination follows from that and MODE:
//
//   mode        spam                          not spam
//   1           the verdict line              "Default"
//   2           the verdict line              the verdict line
//   3           the verdict line              VERDICT, even when empty
//   any other   VERDICT, or null when empty   "Default"
//
// Every text handed out is terminated: the verdict line always carries a
// NUL after its last character, from bmiInitMessage on.
#include <algorithm>
#include <cstring>

#include "allocation.h"
#include "debug_gate.h"
#include "export.h"
#include "records.h"
#include "settings.h"
#include "vstring_text.h"

namespace mtacli {
namespace {

const char default_string[] = "Default";
const char null_string[] = "<Null>";

// Reading only what the line holds: a line no longer than the prefix (an
// empty result, or no verdict built yet) is not spam.
bool is_spam(const BmiVerdict &verdict)
{
    return verdict_is_spam(text_of(verdict.verdict), text_of(verdict.system->field));
}

const char *configured_verdict(const BmiSystem &system)
{
    return system.verdict.length != 0 ? system.verdict.body : nullptr;
}

const char *destination(const BmiVerdict &verdict)
{
    const BmiSystem &system = *verdict.system;
    const bool spam = is_spam(verdict);
    switch (system.mode) {
    case 1:
        return spam ? verdict.verdict.body : default_string;
    case 2:
        return verdict.verdict.body;
    case 3:
        return spam ? verdict.verdict.body : system.verdict.body;
    default:
        return spam ? configured_verdict(system) : default_string;
    }
}

} // namespace
} // namespace mtacli

BMI_EXPORT BmiError bmiAccessFirstVerdict(const BmiMessage *message, const BmiVerdict **verdict)
{
    if (message == nullptr || verdict == nullptr)
        return BMI_E_BAD_ARGUMENT;
    *verdict = message;
    return 0;
}

// The one after `previous_verdict` when it is one of this message's;
// anything else (null, another message's verdict) ends the walk.
BMI_EXPORT BmiError bmiAccessNextVerdict(const BmiMessage *message, const BmiVerdict *previous_verdict,
                                         const BmiVerdict **verdict)
{
    if (message == nullptr || verdict == nullptr)
        return BMI_E_BAD_ARGUMENT;
    *verdict = nullptr;
    for (const BmiVerdict *own = message; own != nullptr; own = own->next_verdict)
        if (own == previous_verdict) {
            *verdict = own->next_verdict;
            break;
        }
    return 0;
}

BMI_EXPORT const char *bmiVerdictAccessDestination(const BmiVerdict *verdict)
{
    if (verdict == nullptr)
        return nullptr;
    const char *chosen = mtacli::destination(*verdict);
    if (mtacli::logs_destinations(*verdict->system))
        debug_write_line("Mode %d verdict of %s\n", verdict->system->mode,
                         chosen != nullptr ? chosen : mtacli::null_string);
    return chosen;
}

// BMI_TRUE exactly where the destination is "Default"; 22 through the
// BmiBool for a null verdict.
BMI_EXPORT BmiBool bmiVerdictDestinationIsDefault(const BmiVerdict *verdict)
{
    if (verdict == nullptr)
        return static_cast<BmiBool>(BMI_E_BAD_ARGUMENT);
    const int32_t mode = verdict->system->mode;
    if (mode == 2 || mode == 3)
        return BMI_FALSE;
    return mtacli::is_spam(*verdict) ? BMI_FALSE : BMI_TRUE;
}

// Reports no failure of the message: its exchange's code came from
// bmiEndBody or bmiEndMessage.
BMI_EXPORT BmiError bmiVerdictError(const BmiVerdict *verdict) { return verdict == nullptr ? BMI_E_BAD_ARGUMENT : 0; }

BMI_EXPORT const BmiRecipient *bmiVerdictAccessFirstRecipient(const BmiVerdict *verdict)
{
    return verdict == nullptr ? nullptr : verdict->recipients;
}

BMI_EXPORT const BmiRecipient *bmiVerdictAccessNextRecipient(const BmiVerdict *, const BmiRecipient *previous_recipient)
{
    return previous_recipient == nullptr ? nullptr : previous_recipient->link;
}

BMI_EXPORT const char *bmiRecipientAccessAddress(const BmiRecipient *recipient)
{
    if (recipient == nullptr)
        return nullptr;
    // The node points back at its message, and through it at the system.
    const auto *message = static_cast<const BmiMessage *>(recipient->index);
    if (message != nullptr && message->system != nullptr && mtacli::logs_destinations(*message->system))
        debug_write_line("  Recipient for current verdict %s\n", recipient->val.body);
    return recipient->val.body;
}

// A failed copy still answers 0: the host sees it by the null *str.
BMI_EXPORT BmiError bmiCreateStrFromVerdict(const BmiVerdict *verdict, char **str)
{
    if (verdict == nullptr || str == nullptr)
        return BMI_E_BAD_ARGUMENT;
    const vstring &line = verdict->verdict;
    // Up to the NUL, and never past the body, whatever `length` says.
    const std::size_t length =
        strnlen(line.body, static_cast<std::size_t>(std::clamp<int32_t>(line.length, 0, VSTRING_MAX)));
    char *copy = mtacli::allocate_host_string(length + 1);
    *str = copy;
    if (copy != nullptr) {
        std::memcpy(copy, line.body, length);
        copy[length] = '\0';
    }
    return 0;
}

BMI_EXPORT BmiError bmiCreateVerdictFromStr(const char *, BmiVerdict **) { return BMI_E_NOT_SUPPORTED; }

// The verdict is the message; it goes with bmiFreeMessage.
BMI_EXPORT BmiError bmiFreeVerdict(BmiVerdict *) { return BMI_E_NOT_SUPPORTED; }

// Opt-in is not a thing this plug-in does: accepted, ignored.
BMI_EXPORT BmiError bmiOptinSet(BmiOptin *, const char *) { return 0; }

BMI_EXPORT BmiError bmiOptinMset(BmiOptin *, const char *, char) { return 0; }

// Creates nothing; *optin keeps what the host put there.
BMI_EXPORT BmiError bmiOptinInit(BmiOptin **) { return 0; }

BMI_EXPORT BmiError bmiOptinFree(BmiOptin *) { return 0; }

BMI_EXPORT BmiError bmiOptinClear(BmiOptin *) { return 0; }
