// smtp_message_check.cpp - a message handed to the plug-in as the MTA hands it over.
#include "smtp_message_check.h"

namespace bmimilter {

// Feeds one message through the plug-in and turns the outcome into a CheckResult. The constructor
// makes the opening calls, the add methods pass on each later step, and finish() ends the message
// and reads its first verdict.
MessageCheck::MessageCheck(const hostkit::PluginCalls &calls, BmiSystem *system, const std::string &client_ip,
                           const std::string &from)
    : calls_(calls), message_(calls, system)
{
    message_.connection(client_ip);
    message_.sender(from);
}

CheckResult MessageCheck::finish()
{
    message_.finish();
    CheckResult result;
    if (message_.failed()) {
        result.failure = hostkit::failure_sentence(message_.failure());
        return result;
    }
    BmiMessage *message = message_.message();
    const BmiVerdict *verdict = nullptr;
    hostkit::PluginString line = hostkit::plugin_string(calls_);
    if (calls_.bmiAccessFirstVerdict(message, &verdict) == 0 && verdict != nullptr)
        calls_.bmiCreateStrFromVerdict(verdict, bmi::out(line)); // always 0: a failed copy leaves `line` empty
    // An empty `line` covers a failed or null verdict lookup as well as a failed copy, so past
    // this check `verdict` is known not to be null.
    if (!line) {
        result.failure = "the plug-in gave no verdict";
        return result;
    }
    result.checked = true;
    result.verdict_line = hostkit::text_of(line);
    result.destination_is_default = calls_.bmiVerdictDestinationIsDefault(verdict) == BMI_TRUE;
    return result;
}

} // namespace bmimilter
