// smtp_message_check.cpp - a message handed to the plug-in as the MTA hands it over.
#include "smtp_message_check.h"

#include <string_view>

namespace bmimilter {

MessageCheck::MessageCheck(const hostkit::PluginCalls &calls, BmiSystem *system, const std::string &client_ip,
                           const std::string &from)
    : calls_(calls), message_(calls, system)
{
    message_.connection(client_ip);
    message_.sender(from);
}

namespace {

// The plug-in's fixed texts of the two steps before a daemon has the
// connection.
constexpr std::string_view kSocketFailed = "Error acquiring socket for SpamAssassin connection";
constexpr std::string_view kConnectFailed = "Error connecting to SpamAssassin server";

DaemonReach reach_of(const hostkit::CallFailure &failure)
{
    const std::string_view call = failure.call != nullptr ? failure.call : "";
    if (call == "bmiEndMessage")
        return DaemonReach::connected;
    if (call != "bmiEndBody" || failure.text == kSocketFailed)
        return DaemonReach::none;
    return failure.text == kConnectFailed ? DaemonReach::connect_failed : DaemonReach::connected;
}

} // namespace

CheckResult MessageCheck::finish()
{
    CheckResult result;
    {
        DaemonNotesScope scope(&result.daemons);
        message_.finish();
    }
    if (message_.failed()) {
        result.failure = hostkit::failure_sentence(message_.failure());
        result.reach = reach_of(message_.failure());
        return result;
    }
    result.reach = DaemonReach::connected;
    BmiMessage *message = message_.message();
    const BmiVerdict *verdict = nullptr;
    hostkit::PluginString line = hostkit::plugin_string(calls_);
    if (calls_.bmiAccessFirstVerdict(message, &verdict) == 0 && verdict != nullptr)
        calls_.bmiCreateStrFromVerdict(verdict, bmi::out(line)); // always 0: a failed copy leaves `line` empty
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
